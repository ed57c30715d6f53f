/*
 * Turns raw descriptor calls into functions that deliver a result or throw. A read may come back
 * short, so its callers loop, while writing loops here; both act on the descriptor's own position.
 */
#include "package/FileIO.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace vellisto::file_io {

// Must come straight after the failed call, before anything else can change errno.
void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::size_t readSome(int fd, std::span<std::uint8_t> bytes)
{
    for (;;) {
        ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throwErrno("read");
    }
}

void writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("write");
        }
        // A zero result sets no errno and would loop forever, so it counts as EIO.
        if (n == 0) {
            errno = EIO;
            throwErrno("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void seekTo(int fd, std::uint64_t offset)
{
    // Beyond this limit the cast below could give a negative offset.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        throwErrno("lseek");
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        throwErrno("lseek");
}

std::uint64_t seekToEnd(int fd)
{
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        throwErrno("lseek");
    return static_cast<std::uint64_t>(end);
}

} // namespace vellisto::file_io
