/*
 * Wraps POSIX and Linux file calls so that a failure leaves this layer as a std::system_error or a
 * filled std::error_code. The throwing forms mostly pass the raw result through `checked`, which
 * hands errno to `throwErrno`; the error_code forms take it from `lastError`. Both read errno
 * straight after the failed call, since another library call in between could overwrite it. Calls
 * that go through `retried`, or that loop by themselves, are repeated on EINTR, and the functions
 * that fill or drain a whole buffer also loop over short transfers. Apart from `DirectoryStream`,
 * which owns an open stream, the code keeps no state of its own.
 */
#include "platform/System.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::sys {

void throwErrno(std::string_view what, int fallback)
{
    // errno is copied before the message string is built, because that allocation may change
    // errno.
    const int error = errno != 0 ? errno : fallback;
    throw std::system_error(error, std::generic_category(), std::string(what));
}

void clearErrno() noexcept
{
    errno = 0;
}

namespace {

    std::error_code lastError() noexcept
    {
        // The EIO substitute keeps the code non-zero. With a plain 0 the error_code would test as
        // false, and a caller would take the failure for a success.
        return { errno != 0 ? errno : EIO, std::generic_category() };
    }

    // Retries `call` while it fails with EINTR; returns its last result.
    template<class F> auto retried(F call)
    {
        // `call` must follow the convention of a negative result plus errno. errno is looked at
        // only after a negative result, since a successful call may leave an old EINTR there. The
        // lambda runs again from scratch each time, so its arguments must still be valid for a
        // second attempt.
        for (;;) {
            auto result = call();
            if (result >= 0 || errno != EINTR)
                return result;
        }
    }

    // Throws for a failed call (result < 0), returns its result otherwise.
    template<class T> T checked(T result, const char* what)
    {
        // The result goes through unchanged, so a call can be wrapped in place and its value used
        // directly, as `open` does with the new descriptor. Nothing that might touch errno may run
        // between the system call and this test.
        if (result < 0)
            throwErrno(what);
        return result;
    }

} // namespace

struct stat stat(const std::string& path)
{
    // The word `struct` is required: inside this namespace the functions named `stat` hide the
    // type. For the same reason the system call is written with a leading `::`.
    struct stat info { };
    checked(::stat(path.c_str(), &info), "stat");
    return info;
}

struct stat lstat(const std::string& path)
{
    struct stat info { };
    checked(::lstat(path.c_str(), &info), "lstat");
    return info;
}

struct stat fstat(int fd)
{
    struct stat info { };
    checked(::fstat(fd, &info), "fstat");
    return info;
}

struct stat lstatat(int directory, const char* name)
{
    struct stat info { };
    checked(::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW), "fstatat");
    return info;
}

std::optional<struct stat> stat(const std::string& path, std::error_code& error) noexcept
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

std::optional<struct stat> lstat(const std::string& path, std::error_code& error) noexcept
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

std::optional<struct stat> fstat(int fd, std::error_code& error) noexcept
{
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return info;
}

struct statvfs statvfs(const std::string& path)
{
    struct statvfs info { };
    checked(retried([&] { return ::statvfs(path.c_str(), &info); }), "statvfs");
    return info;
}

std::string realpath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result with malloc. The unique_ptr frees it with
    // std::free, even if building the returned string throws.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        throwErrno("realpath");
    return resolved.get();
}

FileDescriptor open(const std::string& path, int flags, mode_t mode)
{
    // `mode` matters only when the flags can create a file, and the process umask is then taken
    // off it. The descriptor goes into its owner at once, so it cannot leak.
    return FileDescriptor(checked(retried([&] { return ::open(path.c_str(), flags, mode); }), "open"));
}

FileDescriptor openat(int directory, const char* name, int flags, mode_t mode)
{
    return FileDescriptor(checked(retried([&] { return ::openat(directory, name, flags, mode); }), "openat"));
}

FileDescriptor open(const std::string& path, int flags, mode_t mode, std::error_code& error) noexcept
{
    const int fd = retried([&] { return ::open(path.c_str(), flags, mode); });
    // On failure `fd` is negative and the returned FileDescriptor is built from that value, so
    // callers should test `error` before using it.
    error = fd < 0 ? lastError() : std::error_code();
    return FileDescriptor(fd);
}

FileDescriptor openat(int directory, const char* name, int flags, mode_t mode, std::error_code& error) noexcept
{
    const int fd = retried([&] { return ::openat(directory, name, flags, mode); });
    error = fd < 0 ? lastError() : std::error_code();
    return FileDescriptor(fd);
}

FileDescriptor dup(int fd)
{
    // F_DUPFD_CLOEXEC marks the copy close-on-exec, which plain dup would not do, so a program
    // started later does not inherit it. The copy shares its file position and status flags with
    // the original.
    return FileDescriptor(checked(::fcntl(fd, F_DUPFD_CLOEXEC, 0), "dup"));
}

void close(FileDescriptor fd)
{
    // `release` gives up ownership before the close, so the destructor of `fd` does not close the
    // same number again. By then another thread could have been given that number for a different
    // file.
    if (::close(fd.release()) != 0 && errno != EINTR)
        throwErrno("close");
}

void fsync(int fd)
{
    checked(retried([&] { return ::fsync(fd); }), "fsync");
}

void fchmod(int fd, mode_t mode)
{
    checked(::fchmod(fd, mode), "fchmod");
}

void chmod(const std::string& path, mode_t mode)
{
    checked(::chmod(path.c_str(), mode), "chmod");
}

void setNonBlocking(int fd, bool on)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed. The flags belong to the open file description, so duplicates of the
    // descriptor see the change too.
    const int flags = checked(::fcntl(fd, F_GETFL), "fcntl");
    checked(::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)), "fcntl");
}

void flock(int fd, int operation)
{
    checked(retried([&] { return ::flock(fd, operation); }), "flock");
}

void flock(int fd, int operation, std::error_code& error) noexcept
{
    // An flock lock belongs to the open file description: duplicates share it, while a separate
    // open of the same file competes with it.
    error = retried([&] { return ::flock(fd, operation); }) != 0 ? lastError() : std::error_code();
}

std::size_t readSome(int fd, std::span<std::uint8_t> bytes)
{
    return static_cast<std::size_t>(checked(retried([&] { return ::read(fd, bytes.data(), bytes.size()); }), "read"));
}

std::size_t readSome(int fd, std::span<std::uint8_t> bytes, std::error_code& error) noexcept
{
    const ssize_t n = retried([&] { return ::read(fd, bytes.data(), bytes.size()); });
    error = n < 0 ? lastError() : std::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t readFully(int fd, std::span<std::byte> buffer, std::error_code& error) noexcept
{
    // Cleared up front because the loop writes `error` only on failure, and an empty buffer skips
    // the loop entirely.
    error.clear();
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = retried([&] { return ::read(fd, buffer.data() + done, buffer.size() - done); });
        if (n < 0) {
            error = lastError();
            break;
        }
        // End of file is not an error. A count below the buffer size with a clear `error`
        // therefore means that the file ended early.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t readFully(int fd, std::span<std::byte> buffer)
{
    std::error_code error;
    const std::size_t done = readFully(fd, buffer, error);
    // The count is lost when this throws, although the file position has already moved past the
    // bytes read. A caller that needs the partial data must use the error_code form.
    if (error)
        throw std::system_error(error, "read");
    return done;
}

std::size_t preadFully(int fd, std::span<std::byte> buffer, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::error_code error;
        // Each round asks for the rest of the buffer at the matching offset. For 10 bytes at
        // offset 100, a first read of 4 is followed by a request for 6 bytes at 104.
        const std::size_t n = preadSome(fd, buffer.subspan(done), offset + static_cast<std::int64_t>(done), error);
        // Must come before the test for 0, because `preadSome` returns 0 both at the end of the
        // file and on failure.
        if (error)
            throw std::system_error(error, "pread");
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

std::size_t preadSome(int fd, std::span<std::byte> buffer, std::int64_t offset, std::error_code& error) noexcept
{
    const ssize_t n = retried([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
    error = n < 0 ? lastError() : std::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

void writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = checked(retried([&] { return ::write(fd, bytes.data(), bytes.size()); }), "write");
        // A write that accepts nothing would leave `bytes` unchanged and the loop would never end,
        // so it is reported as EIO.
        if (n == 0)
            throw std::system_error(EIO, std::generic_category(), "write");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, std::string_view bytes)
{
    writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::int64_t seek(int fd, std::int64_t offset, int whence)
{
    return static_cast<std::int64_t>(checked(::lseek(fd, static_cast<off_t>(offset), whence), "lseek"));
}

void seekTo(int fd, std::uint64_t offset)
{
    // Checked before the cast to a signed type, where a larger value would turn negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        throw std::system_error(EINVAL, std::generic_category(), "lseek");
    seek(fd, static_cast<std::int64_t>(offset), SEEK_SET);
}

std::uint64_t seekToEnd(int fd)
{
    return static_cast<std::uint64_t>(seek(fd, 0, SEEK_END));
}

std::size_t copyFileRange(int in, int out, std::size_t length, std::error_code& error) noexcept
{
    // Null offset pointers make the kernel use and advance the file positions of both descriptors,
    // so repeated calls carry on where the last one stopped. `copyRange` differs in that it leaves
    // the output's position alone.
    const ssize_t n = retried([&] { return ::copy_file_range(in, nullptr, out, nullptr, length, 0); });
    error = n < 0 ? lastError() : std::error_code();
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool mkdir(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    // EEXIST also comes back when the name belongs to a file or a link, so false does not prove
    // that a folder is there.
    if (errno == EEXIST)
        return false;
    throwErrno("mkdir");
}

bool mkdirat(int directory, const char* name, mode_t mode)
{
    if (::mkdirat(directory, name, mode) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    throwErrno("mkdirat");
}

std::string mkdtemp(std::string pattern)
{
    // The call writes the chosen name over the pattern's last six characters, which is why
    // `pattern` is taken by value: the function changes and returns its own copy.
    if (!::mkdtemp(pattern.data()))
        throwErrno("mkdtemp");
    return pattern;
}

void rename(const std::string& from, const std::string& to)
{
    checked(::rename(from.c_str(), to.c_str()), "rename");
}

void renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    checked(::renameat(fromDirectory, from, toDirectory, to), "renameat");
}

void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags)
{
    checked(::renameat2(fromDirectory, from, toDirectory, to, flags), "renameat2");
}

void renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags,
    std::error_code& error) noexcept
{
    error = ::renameat2(fromDirectory, from, toDirectory, to, flags) != 0 ? lastError() : std::error_code();
}

void link(const std::string& from, const std::string& to)
{
    checked(::link(from.c_str(), to.c_str()), "link");
}

void linkat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    // With flags 0 a symbolic link in the last component of `from` is not followed; the new name
    // refers to the link itself.
    checked(::linkat(fromDirectory, from, toDirectory, to, 0), "linkat");
}

void linkat(int fromDirectory, const char* from, int toDirectory, const char* to, std::error_code& error) noexcept
{
    error = ::linkat(fromDirectory, from, toDirectory, to, 0) != 0 ? lastError() : std::error_code();
}

void unlink(const std::string& path)
{
    checked(::unlink(path.c_str()), "unlink");
}

void unlinkat(int directory, const char* name, int flags)
{
    // Flags of 0 remove a file or link; a folder needs AT_REMOVEDIR and must be empty.
    checked(::unlinkat(directory, name, flags), "unlinkat");
}

void unlinkQuietly(const std::string& path) noexcept
{
    ::unlink(path.c_str());
}

void unlinkatQuietly(int directory, const char* name, int flags) noexcept
{
    ::unlinkat(directory, name, flags);
}

bool removeEmptyFolders(const std::string& folder, int levels) noexcept
{
    // rmdir takes only an empty folder, never a link to one.
    std::string current = folder;
    int removed = 0;
    // With "/a/b/c" and 2 levels this removes "/a/b/c" and "/a/b", then stops without trying "/a".
    // A failed rmdir, for example on a folder that still has entries, ends the climb as well.
    while (removed < levels && !current.empty() && ::rmdir(current.c_str()) == 0) {
        ++removed;
        const auto slash = current.find_last_of('/');
        // An empty string ends the loop. It is chosen when no parent is named in the path, as in
        // "x", or when the parent is the root, as in "/a", so "/" is never tried.
        current = slash == std::string::npos || slash == 0 ? std::string() : current.substr(0, slash);
    }
    return removed > 0;
}

DirectoryStream::DirectoryStream(FileDescriptor folder)
{
    stream_ = ::fdopendir(folder.get());
    // On failure the descriptor still belongs to `folder`, which is why it is released only after
    // the stream exists.
    if (!stream_)
        throwErrno("fdopendir");
    folder.release(); // the stream closes it now
}

// The source is left with a null stream, which its destructor skips, so closedir runs once.
DirectoryStream::DirectoryStream(DirectoryStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) { }

DirectoryStream::~DirectoryStream()
{
    if (stream_)
        ::closedir(stream_);
}

int DirectoryStream::fd() const noexcept
{
    return ::dirfd(stream_);
}

std::optional<std::string_view> DirectoryStream::next()
{
    // readdir returns null both at the end and on failure, and leaves errno untouched at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (!entry) {
        if (errno != 0)
            throwErrno("readdir");
        return std::nullopt;
    }
    return std::string_view(entry->d_name);
}

namespace {

    // Guards the conversion to the signed off_t, where an offset above its maximum would turn
    // negative.
    off_t offsetOf(std::uint64_t offset, const char* what)
    {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            throwErrno(what, EINVAL);
        return static_cast<off_t>(offset);
    }

} // namespace

std::optional<std::size_t> copyRange(int input, int output, std::uint64_t offset, std::size_t bytes)
{
    loff_t at = offsetOf(offset, "copy_file_range");
    for (;;) {
        // The input offset is null, so the input's own position advances. The output offset is
        // passed by address, so the kernel updates the local `at` and the output's position stays
        // put.
        ssize_t n = ::copy_file_range(input, nullptr, output, &at, bytes, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return std::nullopt;
        throwErrno("copy_file_range");
    }
}

std::size_t readAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset)
{
    const off_t at = offsetOf(offset, "pread");
    for (;;) {
        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), at);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throwErrno("pread");
    }
}

void writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        // The offset is checked again each round because it grows with the data. If 10 bytes at
        // offset 100 go out as 6 first, the next round writes 4 bytes at 106.
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offsetOf(offset, "pwrite"));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("pwrite");
        }
        if (n == 0)
            throw std::system_error(EIO, std::generic_category(), "pwrite");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t position(int fd)
{
    // Moving by 0 from the current position changes nothing and returns that position. It fails on
    // descriptors that cannot seek, such as pipes.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        throwErrno("lseek");
    return static_cast<std::uint64_t>(at);
}

std::uint64_t size(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        throwErrno("fstat");
    return static_cast<std::uint64_t>(info.st_size);
}

void truncateTo(int fd, std::uint64_t bytes)
{
    const off_t length = offsetOf(bytes, "ftruncate");
    // Bytes added by an extension read as zeros.
    while (::ftruncate(fd, length) != 0) {
        if (errno != EINTR)
            throwErrno("ftruncate");
    }
}

bool readWriteRegularFile(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    // The access mode is a small number under a mask, not a set of independent bits: O_RDONLY is 0
    // on Linux, so it must be compared after masking with O_ACCMODE. O_APPEND is ruled out because
    // Linux then makes pwrite append and ignore the offset, which would break `writeAllAt`.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0;
}

void adviseSequential(int fd) noexcept
{
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

} // namespace vellisto::sys
