#include "package/AirDropSourceKey.h"

#include "package/UserFolders.h"
#include "platform/FileDescriptor.h"
#include "platform/Localization.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/TransferError.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::AirDropSourceKey {

namespace {

    constexpr const char* keyFileName = "airdrop-source-key";

    constexpr const char* cannotSaveText = textKey("Не удалось сохранить идентификатор папок Tarnquill Sender.");

    TransferError cannotSave()
    {
        return TransferError(cannotSaveText);
    }

    bool somethingAt(const std::filesystem::path& path)
    {
        std::error_code ignored;
        return sys::stat(path, ignored).has_value();
    }

    // Writes a new key under a fresh temporary name and publishes it without replacing, which
    // creates the key file complete and only if it is absent; losing that race is as good as
    // winning it.
    void create(const std::filesystem::path& folder, const std::filesystem::path& keyFile)
    {
        Key key {};
        try {
            randomBytes(key);
        } catch (const std::exception&) {
            throw cannotSave();
        }
        publish::TemporaryFile file(
            keyFile, [](int) { return randomUUID(); }, 0600);
        const auto temporary = (folder / file.name()).string();
        sys::writeAll(file.fd(), key);
        sys::labelled(temporary, [&] { sys::fchmod(file.fd(), 0600); });
        // The key outlives any crash once its name appears: an empty key file would stay unusable.
        file.sync();
        file.close();
        try {
            file.place(keyFile.filename(), publish::Placement::withoutReplacing);
        } catch (const std::system_error&) {
            throw cannotSave();
        }
    }

} // namespace

std::filesystem::path supportFolder()
{
    return user_folders::dataHome() / "tarnquill-sender";
}

std::filesystem::path formerSupportFolder()
{
    return user_folders::home() / "Library" / "Application Support" / "Vellisto Sender";
}

Key loadOrCreate()
{
    const auto folder = supportFolder();
    std::filesystem::path former;
    try {
        former = formerSupportFolder();
    } catch (const std::system_error&) {
        // No home folder (the data folder was named directly): there is no former key either.
    }
    if (!former.empty())
        moveFormerKey(former, folder);
    return loadOrCreate(folder);
}

void moveFormerKey(const std::filesystem::path& formerFolder, const std::filesystem::path& folder)
{
    const auto keyFile = folder / keyFileName;
    if (somethingAt(keyFile))
        return;
    const auto formerKey = formerFolder / keyFileName;
    std::error_code error;
    FileDescriptor former = sys::open(formerKey, O_RDONLY | O_CLOEXEC, 0, error);
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return;
    if (error)
        throw std::system_error(error, formerKey.string());

    user_folders::createDirectories(folder, 0700);
    publish::TemporaryFile file(
        keyFile, [](int) { return randomUUID(); }, 0600);
    const auto temporary = (folder / file.name()).string();
    publish::copyAll(former.get(), file.fd(), formerKey.string(), temporary);
    sys::labelled(temporary, [&] { sys::fchmod(file.fd(), 0600); });
    file.sync();
    file.close();
    // Another process may have moved or made a key meanwhile: that one stands, as for create().
    if (!sys::labelled(keyFile.string(), [&] { return file.place(keyFileName, publish::Placement::withoutReplacing); }))
        return;
    file.syncFolder();

    sys::unlinkQuietly(formerKey);
    // "Vellisto Sender", "Application Support", "Library": each goes only if nothing else is in it.
    sys::removeEmptyFolders(formerFolder, 3);
}

Key loadOrCreate(const std::filesystem::path& folder)
{
    user_folders::createDirectories(folder, 0700);
    const auto keyFile = folder / keyFileName;
    if (!somethingAt(keyFile))
        create(folder, keyFile);

    // Always the file's bytes: a caller that lost the race returns the winner's key.
    FileDescriptor file = sys::labelled(keyFile.string(), [&] { return sys::open(keyFile, O_RDONLY | O_CLOEXEC); });
    // One byte more than a key, so that a longer file is noticed.
    std::array<std::uint8_t, 33> buffer {};
    std::size_t have = 0;
    while (have < buffer.size()) {
        std::size_t got = sys::readSome(file.get(), std::span(buffer).subspan(have));
        if (got == 0)
            break;
        have += got;
    }
    if (have != 32) // left as it is: it may be a key that another version wrote, or the user's
        throw TransferError(cannotSaveText, { FailureSubject::Kind::keyFile, keyFile.string() });
    Key key {};
    std::copy_n(buffer.begin(), key.size(), key.begin());
    return key;
}

} // namespace vellisto::AirDropSourceKey
