#pragma once

#include "platform/Cancellation.h"
#include "platform/FileDescriptor.h"
#include "platform/Temporaries.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Putting a file into place: whoever looks at the final name sees the old item or the whole new
// one, never a part. The data goes into a new file beside its final place, is flushed to disk
// where it must survive a crash, and only then gets its name in one atomic step.
namespace vellisto::publish {

enum class Placement {
    withoutReplacing, // only where nothing has the name yet
    replacing, // whatever had the name goes
    exchanging, // the two swap: both must exist, and the old item is left under the source's name
};

// Gives `from` (in the folder open as `fromFolder`, or AT_FDCWD) the name `to` (in `toFolder`)
// as `how` says. withoutReplacing returns false when something already has the name, leaving
// both as they were. Where the file system has no RENAME_NOREPLACE (EINVAL, ENOSYS, EOPNOTSUPP)
// a hard link makes the new name instead, which refuses an existing name just as well, and the
// old name is then removed; a folder cannot be linked, so there the rename's own error stands.
// Throws std::system_error (generic category) with `what` as its text.
bool place(int fromFolder, const char* from, int toFolder, const char* to, Placement how, std::string_view what);
bool place(const std::filesystem::path& from, const std::filesystem::path& to, Placement how, std::string_view what);

// Moves `from` to `to` in one atomic step: exchanges the two when `replacing` (both must exist;
// the old item is left at `from`), otherwise renames only if nothing is at `to`. Throws
// std::system_error with errno (EIO if the call left none), EEXIST when `to` is taken.
void rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replacing);

// A new file beside its final place, made under a name nobody has (O_EXCL) and removed on every
// way out until it has been placed. Until then it is listed as this process's temporary (see
// Temporaries.h), so a crash does not leave it behind for good.
class TemporaryFile {
public:
    // Names a candidate; `attempt` counts the names already found taken.
    using Name = std::function<std::string(int attempt)>;

    // Makes the file in the folder open as `folder` (the handle is kept), under the first free
    // name of `name(0)`, `name(1)`, … within `attempts` tries, with `mode` (the umask applies).
    // It is open for reading and writing. Errors are named after the file's name.
    TemporaryFile(FileDescriptor folder, const Name& name, mode_t mode = 0666, int attempts = 1);
    // The same, for a folder whose path temporaries::folderPath() has told already (empty: none
    // known), so that many files made in one folder do not each ask for it again.
    TemporaryFile(FileDescriptor folder, const std::filesystem::path& folderPath, const Name& name, mode_t mode = 0666,
        int attempts = 1);
    // The same in the folder of `target` ("." when it names none); errors are named after the
    // full path.
    TemporaryFile(const std::filesystem::path& target, const Name& name, mode_t mode = 0666, int attempts = 1);
    ~TemporaryFile(); // discard()

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return file_.get(); }
    int folder() const noexcept { return folder_.get(); }
    const std::string& name() const noexcept { return name_; }

    // Flushes the data to disk: what must survive a crash once the final name appears.
    void sync();
    // Closes the file and reports what the close says.
    void close();

    // Gives the file the name `target` in its folder (see place()). Without replacing, returns
    // false when the name is taken: the file stays under its temporary name for another try.
    // After an exchange the old item has the temporary name, and goes with it.
    bool place(const std::string& target, Placement how);

    // Makes the new name itself survive a crash (fsync of the folder). Failures are ignored: the
    // file is in place by then.
    void syncFolder() noexcept;

    // Removes whatever has the temporary name, unless the file was placed. Never fails.
    void discard() noexcept;

private:
    void create(const std::filesystem::path& folder, const Name& name, mode_t mode, int attempts);
    std::string label(const std::string& leaf) const;

    FileDescriptor folder_;
    std::filesystem::path folderPath_; // only for the texts of errors; empty: bare names
    std::string name_;
    FileDescriptor file_;
    bool placed_ = false;
    std::filesystem::path owned_; // as entered in this process's record of temporaries
};

// Copies everything from `in` (from its position) to `out`, inside the kernel where it can, and
// through a buffer where the kernel refuses (between file systems, say). `check` runs before each
// piece. Errors of reading are named `source`, errors of writing `destination`.
void copyAll(
    int in, int out, std::string_view source, std::string_view destination, const CancellationCheck& check = {});

// How saveIntoPlace puts a file where the user wants it.
struct Saving {
    Placement how = Placement::withoutReplacing; // replacing: the user agreed to replace
    // `from` may be moved into place, where it is on the same file system; otherwise (and
    // always when false) it is copied and stays where it is.
    bool moving = false;
    // The copy while it is written: a hidden name beside the target, the first free one of
    // `partName(0)`, `partName(1)`, … within `attempts` tries, with `mode` (the umask applies).
    TemporaryFile::Name partName;
    mode_t mode = 0666;
    int attempts = 1;
};

// Bytes copied so far, of all there are to copy.
using CopyProgress = std::function<void(std::int64_t copied, std::int64_t total)>;

// Saves the regular file `from` as `to` so that `to` appears whole or not at all, and lasts: the
// data is flushed to disk before it gets the name, and the folder after, so that neither a part
// nor a lost name is left by a crash. A copy hears of `progress` before each piece; what it
// throws (a cancellation, say) stops the copy. Returns false, leaving both names as they were,
// when withoutReplacing finds `to` taken. Any failure removes the partial copy and leaves `to` as
// it was; errors are std::system_error named after the file concerned (EINVAL, unnamed, for a
// `from` that is not a regular file).
bool saveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, const Saving& saving,
    const CopyProgress& progress = {});

// Removes a folder and everything in it when it goes out of scope, whatever the way out.
// Links inside are removed, never followed; errors of the removal are ignored. Made before the
// folder is created, it lists the folder as this process's temporary meanwhile.
class ScopedRemoval {
public:
    explicit ScopedRemoval(std::filesystem::path path) : path_(std::move(path))
    {
        temporaries::enter(path_, temporaries::Kind::folder);
    }
    ScopedRemoval(const ScopedRemoval&) = delete;
    ScopedRemoval& operator=(const ScopedRemoval&) = delete;
    ~ScopedRemoval()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (!error)
            temporaries::leave(path_);
    }

private:
    std::filesystem::path path_;
};

// Writes `data` to a new file at `path` (which must not exist), with `mode`, and flushes it to
// disk. Throws std::filesystem::filesystem_error; a partly written file is removed.
void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode);
// The same for the new file `name` in the folder open as `folder` (never through a link there);
// errors name `shown`.
void writeNewFileAt(
    int folder, const std::string& name, std::string_view data, unsigned mode, const std::filesystem::path& shown);

} // namespace vellisto::publish
