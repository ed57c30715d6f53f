#include "selection/SourceFolder.h"

#include "platform/System.h"

#include <fcntl.h>
#include <system_error>

namespace vellisto {

namespace {

    constexpr int folderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
    // Non-blocking so that a pipe put in the book's place cannot hang the open; the regular-file
    // test then refuses it.
    constexpr int bookFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

    // A component that could step out of or across folders never comes from the scan; refuse it
    // rather than let openat interpret it.
    bool plainComponent(const std::string& name)
    {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
            && name.find('\0') == std::string::npos;
    }

    bool sameTime(const timespec& a, const timespec& b)
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }

} // namespace

TransferError SourceFolder::changedFile()
{
    return TransferError("A file or the source folder changed during the transfer. Send the folder again.");
}

struct stat SourceFolder::fileInfo(const std::filesystem::path& url)
{
    try {
        return sys::lstat(url.native());
    } catch (const std::system_error&) {
        throw changedFile();
    }
}

FileDescriptor SourceFolder::openFile(const File& file) const
{
    if (file.path.empty())
        throw changedFile();
    for (const auto& component : file.path)
        if (!plainComponent(component))
            throw changedFile();
    try {
        FileDescriptor folder = sys::open(directoryURL.native(), folderFlags);
        struct stat folderInfo = sys::fstat(folder.get());
        if (folderInfo.st_dev != rootInfo.st_dev || folderInfo.st_ino != rootInfo.st_ino)
            throw changedFile();
        // Every step is a real folder reached from the verified one; a link anywhere fails.
        for (std::size_t i = 0; i + 1 < file.path.size(); ++i)
            folder = sys::openat(folder.get(), file.path[i].c_str(), folderFlags);
        FileDescriptor book = sys::openat(folder.get(), file.path.back().c_str(), bookFlags);
        verifyUnchanged(book, file);
        return book;
    } catch (const std::system_error&) {
        throw changedFile();
    }
}

void SourceFolder::verifyUnchanged(const FileDescriptor& handle, const File& file)
{
    struct stat now { };
    try {
        now = sys::fstat(handle.get());
    } catch (const std::system_error&) {
        throw changedFile();
    }
    const struct stat& then = file.info;
    if (!S_ISREG(now.st_mode) || now.st_dev != then.st_dev || now.st_ino != then.st_ino || now.st_size != then.st_size
        || !sameTime(now.st_mtim, then.st_mtim) || !sameTime(now.st_ctim, then.st_ctim))
        throw changedFile();
}

} // namespace vellisto
