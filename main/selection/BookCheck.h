#pragma once

// The content check of a single book (qpdf for a PDF, libzip for an EPUB) behind a C entry point,
// so that it can live in a module of its own: a scan of a folder never checks a book's content,
// and a program that loads the module only for a single book does not map and relocate qpdf (with
// GnuTLS), libzip and what they pull in at every start. matchesFormat (BookContent.h) is the one
// caller; it turns the outcome back into its result and its errors, in the caller's language.
//
// The check is linked into a program, or loaded from the module beside the command modules,
// whichever the program was linked with (selection/CMakeLists.txt); both run the same code.

#include <cstddef>

extern "C" {

struct VellistoBookCheckResult {
    enum Outcome : int {
        matches,
        differs, // the content is not what the extension says
        encrypted, // a PDF that is encrypted, whether or not it opens without a password
        systemError, // reading the book failed: `errorNumber`, `systemCategory` and `description`
        outOfMemory,
        failed, // any other error, as `description` says
    };
    int outcome;
    int errorNumber; // of the generic category, or the system one where `systemCategory` is set
    bool systemCategory;
    char description[256]; // what() of the error, cut to fit
};

// Checks the open book `fd` (positioned at 0) against `extension` ("pdf"; anything else is an
// EPUB) and fills `result`; throws nothing. The name carries the interface's version, so a module
// of another build is refused when it is looked up rather than called wrongly.
void vellisto_check_book_v1(const char* extension, int fd, VellistoBookCheckResult* result) noexcept;
using VellistoCheckBook = void (*)(const char* extension, int fd, VellistoBookCheckResult* result) noexcept;

} // extern "C"

namespace vellisto {

inline constexpr const char* bookCheckSymbol = "vellisto_check_book_v1";
inline constexpr const char* bookCheckModuleName = "tarnquill-book-check.so";

// The check this program was linked with: the function itself, or the one in the module, loaded
// on the first call. Throws LocalizedError when the module cannot be loaded (a broken install).
VellistoCheckBook bookCheck();

} // namespace vellisto
