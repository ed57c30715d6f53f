/*
 * Wraps POSIX file calls so that a failure leaves as an exception naming the call and a success as
 * a value or an owning object. The stat, read and seek helpers borrow a raw descriptor and leave
 * it open, while DirectoryStream takes one over. The functions keep no state of their own, but
 * readFully and seek both move the descriptor's file position, so their order matters.
 */
#include "selection/System.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace vellisto::sys {

namespace {

    [[noreturn]] void fail(const char* call)
    {
        // Must come straight after the failed call, since another library call could overwrite
        // errno.
        throw std::system_error(errno, std::generic_category(), call);
    }

} // namespace

struct stat lstat(const std::string& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        fail("lstat");
    return info;
}

struct stat fstat(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        fail("fstat");
    return info;
}

struct stat lstatat(int directory, const char* name)
{
    struct stat info { };
    if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        fail("fstatat");
    return info;
}

FileDescriptor open(const std::string& path, int flags)
{
    for (;;) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0)
            return FileDescriptor(fd);
        if (errno != EINTR)
            fail("open");
    }
}

FileDescriptor openat(int directory, const char* name, int flags)
{
    for (;;) {
        int fd = ::openat(directory, name, flags);
        if (fd >= 0)
            return FileDescriptor(fd);
        if (errno != EINTR)
            fail("openat");
    }
}

std::string realpath(const std::string& path)
{
    // With a null buffer, realpath allocates the result; the holder frees it even if copying into
    // the string throws.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        fail("realpath");
    return resolved.get();
}

std::size_t readFully(int fd, std::span<std::byte> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        // A read may return fewer bytes than asked, so each pass continues after those already
        // stored: with 10 wanted and 4 done, it asks for 6.
        ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("read");
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t preadFully(int fd, std::span<std::byte> buffer, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::pread(
            fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("pread");
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t seek(int fd, std::int64_t offset, int whence)
{
    off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0)
        fail("lseek");
    return static_cast<std::int64_t>(at);
}

DirectoryStream::DirectoryStream(FileDescriptor folder)
{
    stream_ = ::fdopendir(folder.get());
    if (!stream_)
        fail("fdopendir");
    // Given up only after fdopendir succeeds; on failure the descriptor still belongs to folder.
    folder.release(); // the stream closes it now
}

// The moved-from stream is left null, so its destructor closes nothing; fd and next must not be
// called on it.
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
    // readdir returns null both at the end and on failure, and leaves errno unchanged at the end,
    // so only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (!entry) {
        if (errno != 0)
            fail("readdir");
        return std::nullopt;
    }
    return std::string_view(entry->d_name);
}

} // namespace vellisto::sys
