/*
 * Resolves the per-user folders from the environment, with the password database as the last
 * resort for the home folder, and creates folders on request. An XDG variable wins when it holds
 * an absolute path; otherwise the default below home() is used, so these lookups can throw when no
 * home is found. Looking up a base folder creates nothing. The record folder for temporaries is
 * derived the same way and handed to temporaries::adopt().
 */
#include "platform/UserFolders.h"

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

    // The variable's value when it is an absolute path; empty otherwise.
    std::filesystem::path absoluteFromEnvironment(const char* name)
    {
        const char* value = std::getenv(name);
        // Unset, empty and relative values all count as absent, so a result never depends on the
        // working directory.
        if (value == nullptr || value[0] != '/')
            return {};
        return value;
    }

    std::filesystem::path baseFolder(const char* variable, const std::filesystem::path& underHome)
    {
        if (auto folder = absoluteFromEnvironment(variable); !folder.empty())
            return folder;
        return home() / underHome;
    }

} // namespace

std::filesystem::path home()
{
    if (auto path = absoluteFromEnvironment("HOME"); !path.empty())
        return path;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when it has no limit to suggest; 16384 bytes is then the starting size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    int error = 0;
    // The strings in `entry` point into `buffer`, so `pw_dir` must be copied out before the buffer
    // goes.
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    throw std::system_error(ENOENT, std::generic_category(), "no home folder");
}

std::filesystem::path dataHome()
{
    return baseFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path configHome()
{
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path cacheHome()
{
    return baseFolder("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path stateHome()
{
    return baseFolder("XDG_STATE_HOME", ".local/state");
}

std::filesystem::path runtimeFolder()
{
    // No fallback here: callers get an empty path when the variable is unusable.
    return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

void createDirectories(const std::filesystem::path& folder, mode_t mode)
{
    std::filesystem::path prefix;
    for (const auto& component : folder) {
        prefix /= component;
        // "/a/b/" yields "/", "a", "b" and an empty last component; only "a" and "b" need making.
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
    // Taken as given, even when relative, and not created here, unlike the fallback below.
    if (const char* path = std::getenv("TMPDIR"); path != nullptr && *path != '\0')
        return path;
    auto folder = cacheHome() / "tarnquill-sender" / "tmp";
    createDirectories(folder, 0700);
    return folder;
}

std::filesystem::path temporaryRecords()
{
    return stateHome() / "tarnquill-sender" / "temporaries";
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
