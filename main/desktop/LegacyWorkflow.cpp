#include "desktop/LegacyWorkflow.h"

#include "platform/FileDescriptor.h"
#include "platform/System.h"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vellisto::LegacyWorkflow {

namespace {

    namespace fs = std::filesystem;

    // The files earlier versions wrote into a bundle, Info.plist first, and its folders, deepest first.
    constexpr const char* bundleFiles[]
        = { "Contents/Info.plist", "Contents/document.wflow", "Contents/Resources/ru.lproj/ServicesMenu.strings" };
    constexpr const char* bundleFolders[] = { "Contents/Resources/ru.lproj", "Contents/Resources", "Contents" };

    // Earlier versions wrote a few hundred bytes; anything larger is not theirs.
    constexpr std::size_t maximumInfoBytes = 64 * 1024;

    std::string_view skipSpace(std::string_view text)
    {
        while (!text.empty()
            && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
            text.remove_prefix(1);
        return text;
    }

    // The Info.plist of the bundle in the folder open as `folder`, reached without following a link
    // (the bundle, its Contents and the file itself alike), if it is a small regular file.
    std::optional<std::string> readInfo(int folder)
    {
        std::error_code error;
        const FileDescriptor contents = sys::openFolderBelow(folder, std::string(folderName) + "/Contents", error);
        if (error)
            return std::nullopt;
        // Without O_NONBLOCK a pipe put in the file's place would hang the reader.
        const FileDescriptor file = sys::openat(
            contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, error);
        if (error)
            return std::nullopt;
        const auto info = sys::fstat(file.get(), error);
        if (!info || !S_ISREG(info->st_mode) || static_cast<std::uintmax_t>(info->st_size) > maximumInfoBytes)
            return std::nullopt;
        std::string data(maximumInfoBytes + 1, '\0');
        data.resize(sys::readFully(file.get(), std::as_writable_bytes(std::span(data)), error));
        if (error || data.size() > maximumInfoBytes)
            return std::nullopt;
        return data;
    }

    // The bundle in the folder open as `folder`, when it is ours and reached without a link.
    FileDescriptor ourBundle(int folder)
    {
        const auto info = readInfo(folder);
        if (!info || !namesOurIdentifier(*info))
            return {};
        std::error_code error;
        FileDescriptor bundle = sys::openFolderBelow(folder, folderName, error);
        return error ? FileDescriptor() : std::move(bundle);
    }

    // Every file and folder is reached from the bundle's descriptor without following a link; a
    // link found where one of the bundle's folders belongs is unlinked, never followed.
    bool removeIn(int folder, const fs::path& folderPath)
    {
        const FileDescriptor bundle = ourBundle(folder);
        if (!bundle)
            return false;
        const fs::path target = folderPath / fs::path(std::string(folderName));
        for (const char* file : bundleFiles) {
            const fs::path relative(file);
            std::error_code error;
            const FileDescriptor parent = sys::openFolderBelow(bundle.get(), relative.parent_path().string(), error);
            if (error) // gone, or a link: nothing of ours is behind it
                continue;
            if (::unlinkat(parent.get(), relative.filename().c_str(), 0) != 0 && errno != ENOENT)
                throw fs::filesystem_error(
                    "cannot remove", target / relative, std::error_code(errno, std::generic_category()));
        }
        for (const char* name : bundleFolders) {
            const fs::path relative(name);
            std::error_code error;
            const FileDescriptor parent = sys::openFolderBelow(bundle.get(), relative.parent_path().string(), error);
            if (error)
                continue;
            const std::string leaf = relative.filename().string();
            if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTDIR) {
                struct stat info { };
                if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                    sys::unlinkatQuietly(parent.get(), leaf.c_str());
            }
        }
        sys::unlinkatQuietly(folder, std::string(folderName).c_str(), AT_REMOVEDIR);
        return true;
    }

} // namespace

fs::path productFolder(const fs::path& dataHome)
{
    return dataHome / "tarnquill-sender";
}

fs::path servicesFolder(const fs::path& home)
{
    return home / "Library" / "Services";
}

bool namesOurIdentifier(std::string_view info)
{
    constexpr std::string_view key = "<key>CFBundleIdentifier</key>";
    const std::string value = "<string>" + std::string(identifier) + "</string>";
    for (std::size_t at = info.find(key); at != std::string_view::npos; at = info.find(key, at + 1)) {
        if (skipSpace(info.substr(at + key.size())).starts_with(value))
            return true;
    }
    return false;
}

bool removeBelow(const fs::path& base, const fs::path& relative, int levels)
{
    std::error_code error;
    const FileDescriptor top = sys::open(base.string(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, error);
    if (error)
        return false;
    const FileDescriptor folder = sys::openFolderBelow(top.get(), relative.string(), error);
    if (error || !removeIn(folder.get(), base / relative))
        return false;
    sys::removeEmptyFolders((base / relative).string(), levels);
    return true;
}

} // namespace vellisto::LegacyWorkflow
