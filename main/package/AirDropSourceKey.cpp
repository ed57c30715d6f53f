#include "package/AirDropSourceKey.h"

#include "package/FileIO.h"
#include "package/UserFolders.h"
#include "platform/FileDescriptor.h"
#include "platform/Random.h"
#include "selection/TransferError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::AirDropSourceKey {

namespace {

    constexpr const char* keyFileName = "airdrop-source-key";

    TransferError cannotSave()
    {
        return TransferError("Не удалось сохранить идентификатор папок Tarnquill Sender.");
    }

    bool somethingAt(const std::filesystem::path& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0;
    }

    // Writes a new key under a fresh temporary name and publishes it with link(), which creates the
    // key file complete and only if it is absent; losing that race is as good as winning it.
    void create(const std::filesystem::path& folder, const std::filesystem::path& keyFile)
    {
        Key key {};
        try {
            randomBytes(key);
        } catch (const std::exception&) {
            throw cannotSave();
        }
        const auto temporary = folder / randomUUID();
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file)
            throw std::system_error(errno, std::generic_category(), temporary.string());
        struct RemoveTemporary {
            const std::filesystem::path& path;
            ~RemoveTemporary() { ::unlink(path.c_str()); }
        } removeTemporary { temporary };

        file_io::writeAll(file.get(), key);
        if (::close(file.release()) != 0)
            throw std::system_error(errno, std::generic_category(), temporary.string());
        if (::chmod(temporary.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), temporary.string());
        if (::link(temporary.c_str(), keyFile.c_str()) != 0 && errno != EEXIST)
            throw cannotSave();
    }

} // namespace

std::filesystem::path supportFolder()
{
    return user_folders::home() / "Library" / "Application Support" / "Vellisto Sender";
}

Key loadOrCreate()
{
    return loadOrCreate(supportFolder());
}

Key loadOrCreate(const std::filesystem::path& folder)
{
    user_folders::createDirectories(folder, 0700);
    const auto keyFile = folder / keyFileName;
    if (!somethingAt(keyFile))
        create(folder, keyFile);

    // Always the file's bytes: a caller that lost the race returns the winner's key.
    FileDescriptor file(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        throw std::system_error(errno, std::generic_category(), keyFile.string());
    // One byte more than a key, so that a longer file is noticed.
    std::array<std::uint8_t, 33> buffer {};
    std::size_t have = 0;
    while (have < buffer.size()) {
        std::size_t got = file_io::readSome(file.get(), std::span(buffer).subspan(have));
        if (got == 0)
            break;
        have += got;
    }
    if (have != 32)
        throw cannotSave();
    Key key {};
    std::copy_n(buffer.begin(), key.size(), key.begin());
    return key;
}

} // namespace vellisto::AirDropSourceKey
