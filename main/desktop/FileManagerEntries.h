#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The file managers' context-menu entries that offer "Send to Tarnquill" for folders, EPUB and
// PDF files: a Dolphin service menu, a Nautilus script and a Nemo action. Each starts a new
// instance of the program with the selected items as its arguments, one absolute path each.
namespace vellisto::FileManagerEntries {

// The line every entry carries; only a file with it is ever replaced.
inline constexpr std::string_view mark = "X-Tarnquill-Sender-Entry=com.quenmoor.vellisto.finder-transfer";

struct Entry {
    std::filesystem::path path; // absolute
    std::string content;
    unsigned mode;
};

// The three entries for `executable`, under the data folder `dataHome` (~/.local/share).
// An executable path that an entry's format cannot express leaves that entry out.
std::vector<Entry> entries(const std::filesystem::path& executable, const std::filesystem::path& dataHome);

enum class Outcome {
    written, // nothing was there
    replaced, // an earlier entry of ours was replaced
    foreign, // something else is there and was left alone
};

struct Result {
    std::filesystem::path path;
    Outcome outcome;
};

// Where the three entries live under `dataHome`, whatever the executable.
std::vector<std::filesystem::path> paths(const std::filesystem::path& dataHome);

// Removes every entry under `dataHome` that carries the mark, and the folders that became empty
// by it up to `dataHome` (which stays). Files without the mark stay. Tries every entry; then
// throws the first error met, if any (std::filesystem::filesystem_error). Returns what it removed.
std::vector<std::filesystem::path> remove(const std::filesystem::path& dataHome);

// Writes every entry atomically (a new file renamed into place), replacing only files that
// carry the mark. Tries every entry; then throws the first error met, if any
// (std::filesystem::filesystem_error or std::system_error).
std::vector<Result> write(const std::filesystem::path& executable, const std::filesystem::path& dataHome);

// True if `path` is a regular file (not a link) that carries the mark on a line of its own,
// alone or after "# ".
bool carriesMark(const std::filesystem::path& path);

// `argument` quoted for a desktop entry's Exec key, escapes for the key file included.
std::string desktopExecArgument(std::string_view argument);

} // namespace vellisto::FileManagerEntries
