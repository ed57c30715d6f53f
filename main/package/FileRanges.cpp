/*
 * Reads, writes and copies at offsets the caller names, leaving the position of the file at that
 * offset untouched. A caller can ask readWriteRegularFile whether an output suits this, try
 * copyRange, and turn to reading and writeAllAt when it returns nothing.
 */
#include "package/FileRanges.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::file_io {

namespace {

    [[noreturn]] void throwErrno(const char* what)
    {
        throw std::system_error(errno, std::generic_category(), what);
    }

    // Checked conversion for the calls below; `what` names the call in the error.
    off_t offsetOf(std::uint64_t offset, const char* what)
    {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EINVAL;
            throwErrno(what);
        }
        return static_cast<off_t>(offset);
    }

} // namespace

std::optional<std::size_t> copyRange(int input, int output, std::uint64_t offset, std::size_t bytes)
{
    // The kernel advances this local copy instead of the output's position; the null pointer below
    // makes it advance the input's position.
    loff_t at = offsetOf(offset, "copy_file_range");
    for (;;) {
        ssize_t n = ::copy_file_range(input, nullptr, output, &at, bytes, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        // The call failed as a whole, so the input has not moved and the caller can go on from the
        // same place.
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
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offsetOf(offset, "pwrite"));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("pwrite");
        }
        if (n == 0) {
            errno = EIO;
            throwErrno("pwrite");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        // Moves along with the span: if 4 of 10 bytes land at offset 100, the other 6 go to 104.
        offset += static_cast<std::uint64_t>(n);
    }
}

std::uint64_t position(int fd)
{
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
    // O_RDWR is a value within the O_ACCMODE mask, not a flag of its own, hence the comparison.
    // Append mode is excluded because Linux then makes pwrite append whatever the offset.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0;
}

void adviseSequential(int fd) noexcept
{
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

} // namespace vellisto::file_io
