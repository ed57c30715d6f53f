// A single chosen book's content is checked before anything is offered: whatever the file holds,
// the PDF and EPUB checks answer (or refuse an encrypted PDF) without crashing, hanging or
// exhausting memory, and no file is both. The book is read through an open descriptor, as the
// scan hands it over.
#include "platform/FileDescriptor.h"
#include "platform/TransferError.h"
#include "selection/BookContent.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool matches(std::string_view extension, const vellisto::FileDescriptor& book)
{
    if (::lseek(book.get(), 0, SEEK_SET) != 0)
        std::abort();
    try {
        return vellisto::matchesFormat(extension, book);
    } catch (const vellisto::TransferError&) {
        if (extension != "pdf")
            std::abort(); // only a PDF is ever refused as encrypted
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const vellisto::FileDescriptor book(::memfd_create("book", MFD_CLOEXEC));
    if (!book)
        std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::write(book.get(), data + written, size - written);
        if (n <= 0)
            std::abort();
        written += static_cast<std::size_t>(n);
    }
    const bool pdf = matches("pdf", book);
    const bool epub = matches("epub", book);
    if (pdf && epub)
        std::abort();
    return 0;
}
