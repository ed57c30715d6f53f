/*
 * Derives per-user folders from environment variables, with the home folder as the base when an
 * XDG variable is unset, empty or relative. Nothing is cached, so a changed environment shows at
 * the next call. temporaryFolder creates its fallback folder through createDirectories, while
 * home, dataHome and temporaryRecords only compute a path.
 */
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

} // namespace

std::filesystem::path home()
{
    if (auto path = fromEnvironment("HOME"); !path.empty())
        return path;
    // The strings that entry points to live in this buffer, so the folder must be copied into a
    // path before returning.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    // A user without an entry yields 0 with found left null, hence both checks.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    throw std::system_error(ENOENT, std::generic_category(), "no home folder");
}

std::filesystem::path dataHome()
{
    std::filesystem::path data = fromEnvironment("XDG_DATA_HOME");
    if (data.empty() || data.is_relative()) // relative values are to be ignored
        data = home() / ".local" / "share";
    return data;
}

void createDirectories(const std::filesystem::path& folder, mode_t mode)
{
    // For "/a/b" the prefix grows through "/", "/a" and "/a/b", so parents come before children;
    // the root and the empty component after a trailing slash are skipped.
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
    // Checks the finished path, since a component that already existed may be something other than
    // a folder.
    const struct stat info = sys::labelled(folder.string(), [&] { return sys::stat(folder); });
    if (!S_ISDIR(info.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), folder.string());
}

std::filesystem::path temporaryFolder()
{
    // TMPDIR is returned as it stands, neither created nor tested for being relative.
    if (auto path = fromEnvironment("TMPDIR"); !path.empty())
        return path;
    std::filesystem::path cache = fromEnvironment("XDG_CACHE_HOME");
    if (cache.empty() || cache.is_relative()) // relative values are to be ignored
        cache = home() / ".cache";
    auto folder = cache / "tarnquill-sender" / "tmp";
    // The mode also applies to parents made on the way, such as a new ~/.cache.
    createDirectories(folder, 0700);
    return folder;
}

std::filesystem::path temporaryRecords()
{
    std::filesystem::path state = fromEnvironment("XDG_STATE_HOME");
    if (state.empty() || state.is_relative()) // relative values are to be ignored
        state = home() / ".local" / "state";
    return state / "tarnquill-sender" / "temporaries";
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
