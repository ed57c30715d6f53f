#pragma once

#include <filesystem>
#include <string_view>

// Who owns a temporary file or folder, so that what a killed program left behind is removed at the
// next start of any of the product's programs, and nothing of a program that still runs is.
//
// Each program that makes temporaries keeps a record in a folder of the user's: a file named
// "<host>@<pid>-<random>.owner" that it holds locked (flock) for as long as it runs, listing every
// temporary it makes before making it, and each one's end once it has its final name or is gone.
// The kernel drops the lock when the process ends, however it ends; so a record that can be locked
// belongs to a program that no longer runs, whatever process now has its id, and one that is
// locked belongs to a live one, even in another process namespace. The process id in the name only
// tells a person whose record it is. Records of other hosts are left to those hosts: a file system
// shared between machines may not carry locks between them.
//
// The temporaries keep their own names; only the records know their owners.
namespace vellisto::temporaries {

enum class Kind : char {
    file = 'F', // removed by unlinking; never a folder
    folder = 'D', // removed with everything in it; links inside are not followed
};

// For the start of a program: removes what dead owners left behind in `records`, then makes
// `records` the folder of this process's own record, which is written once the first temporary is
// entered. Never fails: where there is no usable folder or no lock, temporaries go unrecorded.
void adopt(const std::filesystem::path& records) noexcept;

// Removes every temporary that the records in `records` of owners that no longer run still list,
// then those records. A record that is locked is left alone. Returns the number of records removed.
// Never fails; what cannot be removed stays.
//
// A record is believed only when it, `records` and the folder that holds `records` belong to the
// effective user and nobody else may write to them; otherwise they are left alone, and said so
// once on standard error. Even then a record names for removal only what has the name of one of
// the programs' temporaries (a key being written, "<UUID>"; a file manager's entry,
// ".<entry>-<UUID>"; a package being copied, ".<package>.<UUID>.part", or saved,
// ".<package>.<process>-<attempt>.part"; a book arriving, ".tarnquill-<UUID>.part"; the folders
// "VellistoAirDrop-<UUID>" and ".vellisto-workflow-<UUID>"), reached from "/" without following a
// link; a folder is removed below its descriptor, never through a link inside it.
std::size_t sweep(const std::filesystem::path& records) noexcept;

// Whether this process records its temporaries (adopt() was called and has not given up).
bool recording() noexcept;

// Lists `path` (made absolute, its folder's links resolved) in this process's record: called before
// the temporary is made, so that no moment passes in which it exists unlisted. Nothing happens
// before adopt(). Only names of the shapes sweep() knows are ever removed after a crash.
void enter(const std::filesystem::path& path, Kind kind) noexcept;
// The same for a path that is absolute and normal already, in a folder free of links as
// folderPath() tells it: listed as it is, without looking at its folders again.
void enterResolved(const std::filesystem::path& path, Kind kind) noexcept;
// Notes that `path` is no longer a temporary: it was placed under its final name or removed.
void leave(const std::filesystem::path& path) noexcept;

// The path of the folder open as `folder` ("/proc/self/fd"), for entering a temporary made by
// descriptor; empty when it cannot be told.
std::filesystem::path folderPath(int folder) noexcept;

// enter() on construction, leave() on destruction: for a temporary that lives in one scope.
class Claim {
public:
    Claim(std::filesystem::path path, Kind kind) noexcept;
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    std::filesystem::path path_;
};

} // namespace vellisto::temporaries
