/*
 * Writes new files durably and moves finished items to their final name in one step. Both
 * functions report failure by throwing with errno, and neither overwrites an existing file.
 */
#include "finder_action/Publish.h"

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::publish {

void rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replacing)
{
    // Cleared so that an error left by an earlier call is not reported as this one's.
    errno = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
        return;
    int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(), "cannot publish " + to.string());
}

void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode)
{
    auto fail = [&](int error, bool created) {
        if (created)
            ::unlink(path.c_str());
        throw std::filesystem::filesystem_error("cannot write", path, std::error_code(error, std::generic_category()));
    };
    // O_EXCL refuses an existing file, and `created` is false then, so that file is not unlinked.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd)
        fail(errno, false);
    // The mode is the file's whole point for scripts; the umask must not take it away.
    if (::fchmod(fd.get(), mode) != 0)
        fail(errno, true);
    const char* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), next, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno, true);
        }
        // write() may take only part: of 10 bytes with n = 4, the next round sends the remaining
        // 6.
        next += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        fail(errno, true);
    // Released first, so FileDescriptor does not close the same number again.
    int descriptor = fd.release();
    if (::close(descriptor) != 0 && errno != EINTR)
        fail(errno, true);
}

} // namespace vellisto::publish
