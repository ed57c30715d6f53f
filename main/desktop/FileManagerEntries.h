#pragma once

#include "desktop/EntriesStatus.h"
#include "platform/Localization.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The file managers' context-menu entries that offer "Send to Tarnquill" for folders, EPUB and
// PDF files: a Dolphin service menu, a Nautilus script and a Nemo action, under the user's data
// folder. Each starts a new instance of the program with the selected items as its arguments, one
// absolute path each. The entries are the whole of the installed action: their status is read
// from them, and installing writes them.
namespace vellisto::FileManagerEntries {

// The line every entry carries; only a file with it is ever replaced or removed.
inline constexpr std::string_view mark = "X-Tarnquill-Sender-Entry=com.quenmoor.vellisto.finder-transfer";

// The entries' menu title (also the Nautilus script's file name).
inline constexpr std::string_view title = textKey("Send to Tarnquill");

// The menu title, localised.
std::string localizedTitle();

struct Entry {
    std::filesystem::path path; // absolute
    std::string content;
    unsigned mode;
};

// The entries for `executable`, under the data folder `dataHome` (~/.local/share). Each names the
// program to start and, where the file manager can check one, a program that must exist for the
// entry to show (TryExec, Nemo's Dependencies): the same path, so entries left behind once the
// program is gone hide themselves. An executable path that an entry's format cannot express leaves
// that entry out.
std::vector<Entry> entries(const std::filesystem::path& executable, const std::filesystem::path& dataHome);

// Where the three entries live under `dataHome`, whatever the executable.
std::vector<std::filesystem::path> paths(const std::filesystem::path& dataHome);

enum class Outcome {
    written, // nothing was there
    replaced, // an earlier entry of ours was replaced
    foreign, // something else is there and was left alone
};

struct Result {
    std::filesystem::path path;
    Outcome outcome;
};

// Writes every entry atomically (a new file renamed into place), replacing only files that
// carry the mark; an entry of ours that `entries` no longer lists goes. Tries every entry; then
// throws the first error met, if any (std::filesystem::filesystem_error or std::system_error).
std::vector<Result> write(const std::filesystem::path& executable, const std::filesystem::path& dataHome);

// Removes every entry under `dataHome` that carries the mark, and the folders that became empty
// by it up to `dataHome` (which stays). Files without the mark stay. Tries every entry; then
// throws the first error met, if any (std::filesystem::filesystem_error). Returns what it removed.
std::vector<std::filesystem::path> remove(const std::filesystem::path& dataHome);

// What the entries under `dataHome` are for `executable`: none of ours is notInstalled; each place
// holding exactly what write() would put there (byte for byte, and with its mode), or something
// not ours that write() leaves alone, is current; anything else of ours (another program's path,
// older content, an entry missing) is needsUpdate. Every file and folder is reached without
// following a link below `dataHome`; never throws and never writes.
EntriesStatus status(const std::filesystem::path& executable, const std::filesystem::path& dataHome) noexcept;

// True if `path` is a regular file (not a link) that carries the mark on a line of its own,
// alone or after "# ".
bool carriesMark(const std::filesystem::path& path);

// `argument` quoted for a desktop entry's Exec key, escapes for the key file included.
std::string desktopExecArgument(std::string_view argument);

// `text` in single quotes for the POSIX shell, each single quote in it written as '\''.
std::string shellQuoted(std::string_view text);

// What install() and uninstall() work with; the running program's values by default.
struct Installation {
    std::filesystem::path executable; // the program the entries start
    std::filesystem::path home; // an earlier version's workflow in Library/Services lives here
    std::filesystem::path dataHome; // the entries and the product's folder live here
};
// The running program (see RunningProgram.h), the user's home and data folders. Throws
// std::filesystem::filesystem_error or std::system_error when one of them cannot be found.
Installation runningInstallation();

// status(executable, dataHome) for the running installation; notInstalled without a data folder.
EntriesStatus status() noexcept;

// Writes the entries (see write()), then removes a workflow bundle of ours that an earlier version
// left (LegacyWorkflow.h); one that cannot be removed does no harm and stays. Throws what write()
// throws.
void install(const Installation& installation);
void install(); // for the running installation

// Removes the entries that carry the mark, with the folders that only they filled, and a workflow
// bundle of ours that an earlier version left, with the folders it alone filled (never the data
// folder or the home folder themselves, and never the source key beside it). Returns whether
// anything was removed. Throws the platform's errors when something of ours cannot be removed.
bool uninstall(const Installation& installation);
bool uninstall(); // for the running installation

} // namespace vellisto::FileManagerEntries
