#include "PackageSaver.h"

#include "platform/FileDescriptor.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto {

namespace {

    [[noreturn]] void throwErrno(const char* what)
    {
        throw std::system_error(errno, std::generic_category(), what);
    }

    // Copies everything from `in` to `out`, in the kernel where it can.
    void copyAll(int in, int out)
    {
        bool kernelCopy = true;
        std::array<char, 1 << 16> buffer {};
        for (;;) {
            if (kernelCopy) {
                const auto copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t { 1 } << 30, 0);
                if (copied > 0)
                    continue;
                if (copied == 0)
                    return;
                if (errno == EINTR)
                    continue;
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                    throwErrno("copy_file_range");
                kernelCopy = false;
            }
            const auto got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("read");
            }
            if (got == 0)
                return;
            for (ssize_t done = 0; done < got;) {
                const auto put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
                if (put < 0) {
                    if (errno == EINTR)
                        continue;
                    throwErrno("write");
                }
                done += put;
            }
        }
    }

    // A hidden name beside `to` for the copy while it is written; `attempt` makes it unique.
    std::string partName(const std::filesystem::path& to, int attempt)
    {
        return "." + to.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt)
            + ".part";
    }

} // namespace

void saveCopy(const std::filesystem::path& from, const std::filesystem::path& to)
{
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        throwErrno("open");
    struct stat status { };
    if (::fstat(in.get(), &status) != 0)
        throwErrno("fstat");
    if (!S_ISREG(status.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");

    const auto folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        throwErrno("open");
    const auto finalName = to.filename().string();
    // The mode a new document gets (the umask applies), like any file the user saves. O_EXCL
    // never takes over a file that is already there.
    std::string part;
    FileDescriptor out;
    for (int attempt = 0; !out; ++attempt) {
        part = partName(to, attempt);
        out.reset(::openat(directory.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out && (errno != EEXIST || attempt == 100))
            throwErrno("openat");
    }
    try {
        copyAll(in.get(), out.get());
        if (::fsync(out.get()) != 0)
            throwErrno("fsync");
        if (::close(out.release()) != 0)
            throwErrno("close");
        if (::renameat(directory.get(), part.c_str(), directory.get(), finalName.c_str()) != 0)
            throwErrno("renameat");
    } catch (...) {
        ::unlinkat(directory.get(), part.c_str(), 0);
        throw;
    }
    ::fsync(directory.get()); // the new name lasts; a failure here no longer loses the file
}

} // namespace vellisto
