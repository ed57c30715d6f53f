#include "package/SourceKey.h"

#include "platform/FileDescriptor.h"
#include "platform/KeyFile.h"
#include "platform/Localization.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/TransferError.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto::SourceKey {

namespace {

    constexpr const char* keyFileName = "airdrop-source-key";

    constexpr const char* cannotSaveText = textKey("Couldn’t save the Tarnquill Sender folder identifier.");

    TransferError cannotSave()
    {
        return TransferError(cannotSaveText);
    }

    // Something that is not a key: left as it is, named so that the user can find it.
    [[noreturn]] void notAKey(const std::filesystem::path& keyFile)
    {
        throw TransferError(cannotSaveText, { FailureSubject::Kind::keyFile, keyFile.string() });
    }

    bool somethingAt(const std::filesystem::path& path)
    {
        std::error_code ignored;
        return sys::lstat(path, ignored).has_value();
    }

    bool missing(const std::error_code& error)
    {
        return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    }

    // Whoever may change the folder of a key, or its parent (and so swap the folder itself), may
    // put a key of their own in the place of ours or take ours away: such a folder is refused,
    // naming it. `opened` is the folder open as `folder`.
    void refuseSharedFolder(int opened, const std::filesystem::path& folder)
    {
        if (key_file::othersMayChange(sys::labelled(folder.string(), [&] { return sys::fstat(opened); })))
            throw TransferError(cannotSaveText, { FailureSubject::Kind::keyFolder, folder.string() });
        const auto parentPath = [&] {
            std::error_code ignored;
            // The real parent, as ".." is, when links led to the folder.
            auto real = std::filesystem::weakly_canonical(folder, ignored);
            return (ignored ? folder : real).parent_path().string();
        };
        const struct stat parent = sys::labelled(parentPath(), [&] {
            FileDescriptor fd = key_file::openParent(opened);
            return sys::fstat(fd.get());
        });
        if (key_file::othersMayChange(parent))
            throw TransferError(cannotSaveText, { FailureSubject::Kind::keyFolder, parentPath() });
    }

    FileDescriptor openPrivateFolder(const std::filesystem::path& folder)
    {
        FileDescriptor opened = key_file::openFolder(folder.string());
        refuseSharedFolder(opened.get(), folder);
        return opened;
    }

    // The key in `folder` (open), if there is one: only a regular file of exactly 32 bytes, opened
    // without following a link and without waiting on a pipe, is a key; anything else is refused
    // by notAKey. Nothing when no file has the name.
    std::optional<Key> readKey(int folder, const std::filesystem::path& keyFile)
    {
        Key key {};
        key_file::Contents contents;
        try {
            contents = key_file::read(folder, keyFileName, key);
        } catch (const std::system_error& error) {
            if (missing(error.code()))
                return std::nullopt;
            throw std::system_error(error.code(), keyFile.string());
        }
        if (contents.found != key_file::Found::file || contents.size != key.size())
            notAKey(keyFile);
        return key;
    }

    enum class Origin { created, moved };

    // Writes `key` under a fresh temporary name in `folder` and gives it the key file's name
    // without replacing, which creates the key file complete and only if it is absent. False when
    // something had the name already. A failure to name it is, for a new key, the failure to save
    // one; a moved key's names the file.
    bool publishKey(const std::filesystem::path& folder, const Key& key, Origin origin)
    {
        const auto keyFile = folder / keyFileName;
        publish::TemporaryFile file(
            keyFile, [](int) { return randomUUID(); }, 0600);
        const auto temporary = (folder / file.name()).string();
        sys::labelled(temporary, [&] { sys::writeAll(file.fd(), key); });
        sys::labelled(temporary, [&] { sys::fchmod(file.fd(), 0600); });
        // The key outlives any crash once its name appears: an empty key file would stay unusable.
        file.sync();
        file.close();
        bool placed = false;
        try {
            placed = file.place(keyFileName, publish::Placement::withoutReplacing);
        } catch (const std::system_error& error) {
            if (origin == Origin::created)
                throw cannotSave();
            throw std::system_error(error.code(), keyFile.string());
        }
        if (!placed)
            return false;
        file.syncFolder();
        return true;
    }

    // A new key; losing the race to publish it is as good as winning it.
    void create(const std::filesystem::path& folder)
    {
        Key key {};
        try {
            randomBytes(key);
        } catch (const std::exception&) {
            throw cannotSave();
        }
        publishKey(folder, key, Origin::created);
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
    FileDescriptor former = sys::open(formerFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, error);
    if (missing(error))
        return;
    if (error)
        throw std::system_error(error, formerFolder.string());
    // Only a key is moved: a former "key" that is anything else stays where it is and is
    // reported there, so that nothing broken ever takes the new place.
    const auto key = readKey(former.get(), formerKey);
    if (!key)
        return;
    refuseSharedFolder(former.get(), formerFolder);

    user_folders::createDirectories(folder, 0700);
    openPrivateFolder(folder);
    // Another process may have moved or made a key meanwhile: that one stands, as for create().
    if (!publishKey(folder, *key, Origin::moved))
        return;

    sys::unlinkatQuietly(former.get(), keyFileName);
    // "Vellisto Sender", "Application Support", "Library": each goes only if nothing else is in it.
    sys::removeEmptyFolders(formerFolder, 3);
}

Key loadOrCreate(const std::filesystem::path& folder)
{
    user_folders::createDirectories(folder, 0700);
    const auto keyFile = folder / keyFileName;
    FileDescriptor opened = openPrivateFolder(folder);
    if (!somethingAt(keyFile))
        create(folder);

    // Always the file's bytes: a caller that lost the race returns the winner's key.
    if (auto key = readKey(opened.get(), keyFile))
        return *key;
    // Published a moment ago and gone already: removed by hand, as a missing file is reported.
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), keyFile.string());
}

} // namespace vellisto::SourceKey
