#pragma once

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <utility>

// The system calls the product makes, in one place: each one either returns its result or throws
// std::system_error (generic category) with the errno of the failure, so nothing above this layer
// reads errno itself. Interrupted calls are retried here.
//
// Where a caller must not throw (a C library's callback) or a failure is an answer rather than an
// error ("is anything there?"), a form taking a std::error_code& reports the failure there instead
// and never throws; on success the code is cleared.
namespace vellisto::sys {

// The one place errno becomes an error: std::system_error (generic category) with the current
// errno, or `fallback` when the failed call left none (some libraries do not set it).
[[noreturn]] void throwErrno(std::string_view what, int fallback = EIO);

// For C libraries that report through errno: clears it before such a call, so that throwErrno
// sees only what the call itself set.
void clearErrno() noexcept;

// Runs `call`; a std::system_error it throws comes out with the same code and `what` as its text,
// for callers whose errors name the file rather than the call.
template<class F> decltype(auto) labelled(std::string_view what, F&& call)
{
    try {
        return std::forward<F>(call)();
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), std::string(what));
    }
}

// Status

struct stat stat(const std::string& path);
struct stat lstat(const std::string& path);
struct stat fstat(int fd);
// fstatat without following a link in the last component.
struct stat lstatat(int directory, const char* name);

std::optional<struct stat> stat(const std::string& path, std::error_code& error) noexcept;
std::optional<struct stat> lstat(const std::string& path, std::error_code& error) noexcept;
std::optional<struct stat> fstat(int fd, std::error_code& error) noexcept;

struct statvfs statvfs(const std::string& path);

// The canonical absolute path: every link resolved, "." and ".." removed.
std::string realpath(const std::string& path);

// Descriptors

FileDescriptor open(const std::string& path, int flags, mode_t mode = 0);
FileDescriptor openat(int directory, const char* name, int flags, mode_t mode = 0);
FileDescriptor open(const std::string& path, int flags, mode_t mode, std::error_code& error) noexcept;
FileDescriptor openat(int directory, const char* name, int flags, mode_t mode, std::error_code& error) noexcept;

FileDescriptor dup(int fd);

// Closes the descriptor and reports what the close says (a network file system may tell of a
// failed write only now). EINTR counts as closed: Linux has released the descriptor by then.
void close(FileDescriptor fd);

void fsync(int fd);
void fchmod(int fd, mode_t mode);
void chmod(const std::string& path, mode_t mode);
void flock(int fd, int operation);
// Turns O_NONBLOCK on or off for an open descriptor.
void setNonBlocking(int fd, bool on);
// With LOCK_NB, a lock someone else holds is reported as EWOULDBLOCK.
void flock(int fd, int operation, std::error_code& error) noexcept;

// Watching folders (inotify)

// A new inotify instance, non-blocking and closed on exec.
FileDescriptor inotifyInit();
// Adds or updates the watch of `path` and returns its descriptor; the error form returns -1.
int inotifyAddWatch(int fd, const std::string& path, std::uint32_t mask, std::error_code& error) noexcept;

// Reading and writing

// Up to bytes.size() bytes; 0 only at the end of the file.
std::size_t readSome(int fd, std::span<std::uint8_t> bytes);
std::size_t readSome(int fd, std::span<std::uint8_t> bytes, std::error_code& error) noexcept;

// Reads until `buffer` is full or the file ends; returns the bytes read. The non-throwing form
// returns what was read before a failure.
std::size_t readFully(int fd, std::span<std::byte> buffer);
std::size_t readFully(int fd, std::span<std::byte> buffer, std::error_code& error) noexcept;

// The same at `offset`, leaving the file position alone.
std::size_t preadFully(int fd, std::span<std::byte> buffer, std::int64_t offset);
// One pread at `offset`: up to buffer.size() bytes, 0 at the end of the file (or on failure).
std::size_t preadSome(int fd, std::span<std::byte> buffer, std::int64_t offset, std::error_code& error) noexcept;

// All of `bytes`, or throws.
void writeAll(int fd, std::span<const std::uint8_t> bytes);
void writeAll(int fd, std::string_view bytes);

std::int64_t seek(int fd, std::int64_t offset, int whence);
// Absolute position; throws if it fails or does not fit the platform's offset.
void seekTo(int fd, std::uint64_t offset);
// Moves to the end and returns the size.
std::uint64_t seekToEnd(int fd);

// Copies up to `length` bytes from `in` to `out` inside the kernel (copy_file_range); returns the
// bytes copied, 0 at the end of `in` or on failure. Many kernels refuse it between file systems
// (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP), so callers fall back to reading and writing.
std::size_t copyFileRange(int in, int out, std::size_t length, std::error_code& error) noexcept;

// Names

// False when something already has the name (EEXIST).
bool mkdir(const std::string& path, mode_t mode);
bool mkdirat(int directory, const char* name, mode_t mode);

// Creates a new folder named `pattern`, whose last six characters are "XXXXXX" (replaced), with
// mode 0700; returns its name.
std::string mkdtemp(std::string pattern);

void rename(const std::string& from, const std::string& to);
void renameat(int fromDirectory, const char* from, int toDirectory, const char* to);
// renameat2 with RENAME_NOREPLACE, RENAME_EXCHANGE or no flags.
void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags);
void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags,
    std::error_code& error) noexcept;

void link(const std::string& from, const std::string& to);
void linkat(int fromDirectory, const char* from, int toDirectory, const char* to);
void linkat(int fromDirectory, const char* from, int toDirectory, const char* to, std::error_code& error) noexcept;

void unlink(const std::string& path);
void unlinkat(int directory, const char* name, int flags = 0);
// For clean-up on the way out of a failure: errors are ignored.
void unlinkQuietly(const std::string& path) noexcept;
void unlinkatQuietly(int directory, const char* name, int flags = 0) noexcept;
// Removes `folder` if it is an empty folder, then its parent on the same terms, up to `levels`
// folders in all; stops at the first that stays. The folder `levels` above `folder` is opened by its
// path; the folders below it are reached one at a time without following a link, so a link among
// them (or in the place of `folder`) removes nothing. True if `folder` itself went.
bool removeEmptyFolders(const std::string& folder, int levels = 1) noexcept;

// Reaching and removing without links: nothing below the folder a caller starts from is reached by
// path or through a symbolic link.

// Opens the folder `relative` ("a/b/c"; "" or "." is `base` itself) below the folder open as
// `base`, one component at a time, never following a link: a link or anything but a folder on the
// way fails (ELOOP or ENOTDIR), as does "..". The descriptor is O_PATH: good for the *at calls and
// fstat, not for listing.
FileDescriptor openFolderBelow(int base, std::string_view relative, std::error_code& error) noexcept;
// The same for an absolute path, from "/": no component of `path` may be a link.
FileDescriptor openFolderWithoutLinks(std::string_view path, std::error_code& error) noexcept;
// Removes the entry `name` of the folder open as `folder`: a folder with everything in it, anything
// else (a link included) by unlinking its name; a link is never followed. A tree deeper than
// `maximumDepth` folders is left (ELOOP). Stops at the first failure, which it reports; what was
// removed by then stays removed.
bool removeTreeAt(int folder, const char* name, std::error_code& error, int maximumDepth = 256) noexcept;

// Folders

// One open folder being listed, read straight from the kernel with getdents64 (a C library's
// directory stream asks fstat and fcntl of every folder it opens first). Owns its descriptor.
class DirectoryStream {
public:
    // Takes over `folder`, a descriptor opened with O_DIRECTORY.
    explicit DirectoryStream(FileDescriptor folder);
    DirectoryStream(DirectoryStream&& other) noexcept;
    DirectoryStream& operator=(DirectoryStream&&) = delete;
    DirectoryStream(const DirectoryStream&) = delete;
    ~DirectoryStream();

    int fd() const noexcept;
    // The next entry's name ("." and ".." included), or nothing at the end. The view is valid
    // until the next call.
    std::optional<std::string_view> next();

    // The next entry with the type the listing gives it (DT_REG, DT_DIR…; DT_UNKNOWN where the file
    // system does not say), which costs no call of its own; nothing at the end.
    struct Entry {
        std::string_view name;
        unsigned char type;
    };
    std::optional<Entry> nextEntry();

private:
    FileDescriptor folder_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t offset_ = 0;
    std::size_t filled_ = 0;
};

// Positioned reads and writes and the kernel's file-to-file copy, for writing records at
// offsets known in advance.
// Copies up to `bytes` from the input's position (which advances) to `offset` of `output`
// without passing them through this process. Returns the bytes copied, 0 only at the end of the
// input (or on a file system that copies nothing: read to tell), or nothing when the kernel cannot
// copy between these two files (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP); then read and write instead.
std::optional<std::size_t> copyRange(int input, int output, std::uint64_t offset, std::size_t bytes);

// Up to bytes.size() bytes from `offset`; 0 only at the end of the file. The position stays.
std::size_t readAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);

// All of `bytes` at `offset`, or throws. The position stays.
void writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The current position.
std::uint64_t position(int fd);

// The size of an open file.
std::uint64_t size(int fd);

// Cuts or extends the file to `bytes`.
void truncateTo(int fd, std::uint64_t bytes);

// True for a regular file open for reading and writing, not in append mode: one that records can
// be written into at any offset and read back from.
bool readWriteRegularFile(int fd);

// Tells the kernel the file will be read from start to end (a larger read-ahead). A hint only:
// failures are ignored.
void adviseSequential(int fd) noexcept;

} // namespace vellisto::sys
