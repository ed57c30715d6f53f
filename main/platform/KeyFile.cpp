#include "platform/KeyFile.h"

#include "platform/System.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <system_error>
#include <vector>

namespace vellisto::key_file {

namespace {

    // Whether `group` is the private group of the user `owner`: named after the user, the user's
    // primary group, and with no member but the user. Such a group is the user alone, so a folder
    // writable by it (the umask 002 that comes with these groups) is the user's alone too.
    bool privateGroup(uid_t owner, gid_t group)
    {
        std::vector<char> buffer(16384);
        passwd user {};
        passwd* foundUser = nullptr;
        if (getpwuid_r(owner, &user, buffer.data(), buffer.size(), &foundUser) != 0 || foundUser == nullptr)
            return false;
        if (user.pw_gid != group || user.pw_name == nullptr)
            return false;
        const std::string name = user.pw_name;
        ::group entry {};
        ::group* foundGroup = nullptr;
        if (getgrgid_r(group, &entry, buffer.data(), buffer.size(), &foundGroup) != 0 || foundGroup == nullptr)
            return false;
        if (entry.gr_name == nullptr || name != entry.gr_name)
            return false;
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            if (name != *member)
                return false;
        return true;
    }

} // namespace

Contents read(int folder, const char* name, std::span<std::uint8_t> buffer)
{
    std::error_code error;
    FileDescriptor file
        = sys::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, error);
    // ELOOP is O_NOFOLLOW's answer for a link; ENXIO a socket's (or a device's without its driver).
    if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::no_such_device_or_address)
        return { Found::notAFile };
    if (error)
        throw std::system_error(error, "open");
    const struct stat info = sys::fstat(file.get());
    if (!S_ISREG(info.st_mode))
        return { Found::notAFile };
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > buffer.size())
        return { Found::tooLong };
    const std::size_t size = sys::readFully(file.get(), std::as_writable_bytes(buffer));
    std::byte more[1];
    if (size == buffer.size() && sys::readFully(file.get(), more) != 0)
        return { Found::tooLong };
    return { Found::file, size };
}

FileDescriptor openFolder(const std::string& path)
{
    return sys::labelled(path, [&] { return sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

FileDescriptor openParent(int folder)
{
    return sys::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool othersMayChange(const struct stat& folder)
{
    if ((folder.st_mode & S_ISVTX) != 0)
        return false;
    if ((folder.st_mode & S_IWOTH) != 0)
        return true;
    return (folder.st_mode & S_IWGRP) != 0 && !privateGroup(folder.st_uid, folder.st_gid);
}

} // namespace vellisto::key_file
