/*
 * Finds the folders the program works from: its own bundle, worked out from the path of the
 * running executable, and the user's home and data folders, taken from the environment or the
 * password database. Nothing is cached, so a later call asks the system again. Results feed the
 * next step: the executable gives the bundle, and the home folder gives the fallback for the data
 * folder.
 */
#include "desktop/ApplicationBundle.h"

#include "desktop/PropertyList.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellisto::ApplicationBundle {

std::filesystem::path bundleForExecutable(const std::filesystem::path& executable)
{
    std::filesystem::path folder = executable.parent_path();
    // Only the two folder names are compared: /opt/S.app/Contents/MacOS/s gives /opt/S.app, while
    // /opt/bin/s gives /opt/bin.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path();
    return folder;
}

std::filesystem::path runningExecutable()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::filesystem::path running()
{
    return bundleForExecutable(runningExecutable());
}

std::filesystem::path resources(const std::filesystem::path& bundle)
{
    return bundle / "Contents" / "Resources";
}

std::optional<std::string> identifier(const std::filesystem::path& bundle)
{
    try {
        PropertyList info = PropertyList::readDictionary(bundle / "Contents" / "Info.plist");
        auto value = plist::string(plist::item(info.get(), "CFBundleIdentifier"));
        if (value && !value->empty())
            return value;
    } catch (const std::exception&) {
        // No readable description: the bundle has no identifier.
    }
    return std::nullopt;
}

std::filesystem::path homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry { };
    struct passwd* result = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit, so the buffer doubles, say from 16384 to 32768 bytes,
    // and the lookup runs again.
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "no home folder");
    // A lookup can succeed without finding an entry; error is then 0 and result null.
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/')
        throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    return result->pw_dir;
}

std::filesystem::path dataHome(const std::filesystem::path& home)
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/')
        return data;
    return home / ".local" / "share";
}

} // namespace vellisto::ApplicationBundle
