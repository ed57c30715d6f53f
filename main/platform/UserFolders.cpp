#include "package/UserFolders.h"

#include "platform/System.h"
#include "platform/Temporaries.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellisto::user_folders {

namespace {

    std::filesystem::path fromEnvironment(const char* name)
    {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            return {};
        return value;
    }

    // An XDG base folder: the variable's value when it is an absolute path (an empty or relative
    // value is ignored, as the base-directory rules ask), else `underHome` in the home folder.
    std::filesystem::path baseFolder(const char* variable, const std::filesystem::path& underHome)
    {
        std::filesystem::path folder = fromEnvironment(variable);
        if (folder.empty() || folder.is_relative())
            folder = home() / underHome;
        return folder;
    }

} // namespace

std::filesystem::path home()
{
    if (auto path = fromEnvironment("HOME"); !path.empty())
        return path;
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    throw std::system_error(ENOENT, std::generic_category(), "no home folder");
}

std::filesystem::path dataHome()
{
    return baseFolder("XDG_DATA_HOME", ".local/share");
}

void createDirectories(const std::filesystem::path& folder, mode_t mode)
{
    std::filesystem::path prefix;
    for (const auto& component : folder) {
        prefix /= component;
        if (component.empty() || component == "/")
            continue;
        sys::labelled(prefix.string(), [&] {
            // mkdir applies the umask; the folder must have exactly the asked permissions.
            if (sys::mkdir(prefix, mode))
                sys::chmod(prefix, mode);
        });
    }
    const struct stat info = sys::labelled(folder.string(), [&] { return sys::stat(folder); });
    if (!S_ISDIR(info.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
}

std::filesystem::path temporaryFolder()
{
    if (auto path = fromEnvironment("TMPDIR"); !path.empty())
        return path;
    auto folder = baseFolder("XDG_CACHE_HOME", ".cache") / "tarnquill-sender" / "tmp";
    createDirectories(folder, 0700);
    return folder;
}

std::filesystem::path temporaryRecords()
{
    return baseFolder("XDG_STATE_HOME", ".local/state") / "tarnquill-sender" / "temporaries";
}

void adoptTemporaries() noexcept
{
    try {
        temporaries::adopt(temporaryRecords());
    } catch (const std::exception&) {
        // No home folder: temporaries go unrecorded, as before there were records.
    }
}

} // namespace vellisto::user_folders
