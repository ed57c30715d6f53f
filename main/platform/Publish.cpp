#include "platform/Publish.h"

#include "platform/System.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellisto::publish {

namespace {

    // The answers of a file system that cannot do what was asked, rather than of a failure.
    bool unsupported(const std::error_code& error)
    {
        return error == std::errc::invalid_argument || error == std::errc::function_not_supported
            || error == std::errc::operation_not_supported;
    }

} // namespace

bool place(int fromFolder, const char* from, int toFolder, const char* to, Placement how, std::string_view what)
{
    switch (how) {
    case Placement::replacing:
        sys::labelled(what, [&] { sys::renameat(fromFolder, from, toFolder, to); });
        return true;
    case Placement::exchanging:
        sys::labelled(what, [&] { sys::renameat2(fromFolder, from, toFolder, to, RENAME_EXCHANGE); });
        return true;
    case Placement::withoutReplacing:
        break;
    }
    // Only this case needs the error as a value: a taken name is an ordinary answer, and an
    // unsupported flag leads to the hard link below.
    std::error_code error;
    sys::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE, error);
    if (!error)
        return true;
    if (error == std::errc::file_exists)
        return false;
    if (!unsupported(error))
        throw std::system_error(error, std::string(what));
    std::error_code linkError;
    sys::linkat(fromFolder, from, toFolder, to, linkError);
    if (!linkError) {
        // Until this removal the file has both names; the new one is already complete, so the
        // result is true either way.
        sys::unlinkatQuietly(fromFolder, from);
        return true;
    }
    if (linkError == std::errc::file_exists)
        return false;
    // A folder cannot be linked, nor can anything on some file systems: the rename's answer says
    // more than the link's.
    if (linkError == std::errc::operation_not_permitted)
        throw std::system_error(error, std::string(what));
    throw std::system_error(linkError, std::string(what));
}

bool place(const std::filesystem::path& from, const std::filesystem::path& to, Placement how, std::string_view what)
{
    return place(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), how, what);
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replacing)
{
    const std::string what = "cannot publish " + to.string();
    // place() returns false only for withoutReplacing with a taken name, which becomes EEXIST
    // here.
    if (!place(from, to, replacing ? Placement::exchanging : Placement::withoutReplacing, what))
        throw std::system_error(EEXIST, std::generic_category(), what);
}

TemporaryFile::TemporaryFile(FileDescriptor folder, const Name& name, mode_t mode, int attempts)
    : folder_(std::move(folder))
{
    // Where the file is, for the record of temporaries: known from the folder's descriptor, which
    // stays right even when the path given has changed meanwhile.
    create(temporaries::recording() ? temporaries::folderPath(folder_.get()) : "", name, mode, attempts);
}

TemporaryFile::TemporaryFile(
    FileDescriptor folder, const std::filesystem::path& folderPath, const Name& name, mode_t mode, int attempts)
    : folder_(std::move(folder))
{
    create(temporaries::recording() ? folderPath : "", name, mode, attempts);
}

TemporaryFile::TemporaryFile(const std::filesystem::path& target, const Name& name, mode_t mode, int attempts)
    : folderPath_(target.parent_path())
{
    const std::filesystem::path folder = folderPath_.empty() ? std::filesystem::path(".") : folderPath_;
    folder_ = sys::labelled(folder.string(), [&] { return sys::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    create(temporaries::recording() ? temporaries::folderPath(folder_.get()) : "", name, mode, attempts);
}

TemporaryFile::~TemporaryFile()
{
    discard();
}

void TemporaryFile::create(const std::filesystem::path& folder, const Name& name, mode_t mode, int attempts)
{
    for (int attempt = 0;; ++attempt) {
        std::string candidate = name(attempt);
        const std::filesystem::path owned = folder.empty() ? folder : folder / candidate;
        temporaries::enterResolved(owned, temporaries::Kind::file);
        std::error_code error;
        FileDescriptor file = sys::openat(
            folder_.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode, error);
        if (!error) {
            name_ = std::move(candidate);
            file_ = std::move(file);
            owned_ = owned;
            return;
        }
        temporaries::leave(owned);
        if (error != std::errc::file_exists || attempt + 1 >= attempts)
            throw std::system_error(error, label(candidate));
    }
}

std::string TemporaryFile::label(const std::string& leaf) const
{
    return folderPath_.empty() ? leaf : (folderPath_ / leaf).string();
}

void TemporaryFile::sync()
{
    sys::labelled(label(name_), [&] { sys::fsync(file_.get()); });
}

void TemporaryFile::close()
{
    sys::labelled(label(name_), [&] { sys::close(std::move(file_)); });
}

bool TemporaryFile::place(const std::string& target, Placement how)
{
    if (placed_)
        throw std::logic_error("TemporaryFile::place: already placed");
    const bool done = publish::place(folder_.get(), name_.c_str(), folder_.get(), target.c_str(), how, label(target));
    // After an exchange the temporary name belongs to the old item, so the file does not count as
    // placed and discard() still removes that item and its record.
    if (done && how != Placement::exchanging) {
        placed_ = true;
        temporaries::leave(owned_);
    }
    return done;
}

void TemporaryFile::syncFolder() noexcept
{
    try {
        sys::fsync(folder_.get());
    } catch (const std::exception&) {
        // The file has its name already; only its lasting through a crash is less certain.
    }
}

void TemporaryFile::discard() noexcept
{
    file_.reset();
    // Nothing is left to remove once the file was placed, when no file was created, or after an
    // earlier discard(), which clears the name.
    if (placed_ || name_.empty() || !folder_)
        return;
    sys::unlinkatQuietly(folder_.get(), name_.c_str());
    name_.clear();
    temporaries::leave(owned_);
}

void copyAll(int in, int out, std::string_view source, std::string_view destination, const CancellationCheck& check)
{
    // copy_file_range lets the kernel copy without a round trip through this process, but many
    // kernels refuse it between file systems; then the bytes pass through a buffer.
    constexpr std::size_t piece = std::size_t { 16 } << 20;
    for (;;) {
        checkCancellation(check);
        std::error_code error;
        const std::size_t copied = sys::copyFileRange(in, out, piece, error);
        if (!error) {
            // Zero bytes copied means the end of the input, so the buffer loop is not entered.
            if (copied == 0)
                return;
            continue;
        }
        // Only a refusal by the kernel falls through to the buffer; other errors, a full disk for
        // instance, end the copy.
        if (error != std::errc::cross_device_link && !unsupported(error))
            throw std::system_error(error, std::string(destination));
        break;
    }
    std::vector<std::uint8_t> buffer(std::size_t { 1 } << 20);
    for (;;) {
        checkCancellation(check);
        const std::size_t got = sys::labelled(source, [&] { return sys::readSome(in, buffer); });
        if (got == 0)
            return;
        // The last read may fill only part of the buffer, so just the bytes received are written.
        sys::labelled(destination, [&] { sys::writeAll(out, std::span(buffer).first(got)); });
    }
}

namespace {

    // Makes the names in `folder` survive a crash. Failures are ignored: the file is in place.
    void syncFolder(const std::filesystem::path& folder) noexcept
    {
        std::error_code error;
        FileDescriptor fd = sys::open(
            folder.empty() ? std::string(".") : folder.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, error);
        if (error)
            return;
        try {
            sys::fsync(fd.get());
        } catch (const std::exception&) {
            // As TemporaryFile::syncFolder: the name stands, only its lasting is less certain.
        }
    }

    // Renames `from` to `to` after flushing it; nothing when the two are on different file systems.
    std::optional<bool> moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, Placement how)
    {
        {
            const FileDescriptor file
                = sys::labelled(from.string(), [&] { return sys::open(from, O_RDONLY | O_CLOEXEC); });
            sys::labelled(from.string(), [&] { sys::fsync(file.get()); });
        }
        try {
            return place(from, to, how, to.string());
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::cross_device_link)
                return std::nullopt;
            throw;
        }
    }

} // namespace

bool saveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, const Saving& saving,
    const CopyProgress& progress)
{
    if (saving.moving) {
        if (const auto moved = moveIntoPlace(from, to, saving.how)) {
            if (*moved)
                syncFolder(to.parent_path());
            return *moved;
        }
    }
    const FileDescriptor in = sys::labelled(from.string(), [&] { return sys::open(from, O_RDONLY | O_CLOEXEC); });
    const auto status = sys::fstat(in.get());
    if (!S_ISREG(status.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
    const std::int64_t total = status.st_size;

    TemporaryFile part(to, saving.partName, saving.mode, saving.attempts);
    // Before each piece, the part's length is what was copied.
    const auto report = [&] {
        if (progress)
            progress(std::min<std::int64_t>(::lseek(part.fd(), 0, SEEK_CUR), total), total);
    };
    copyAll(in.get(), part.fd(), from.string(), (to.parent_path() / part.name()).string(), report);
    part.sync();
    part.close();
    if (!part.place(to.filename(), saving.how))
        return false;
    part.syncFolder(); // the new name lasts; a failure here no longer loses the file
    return true;
}

void writeNewFile(const std::filesystem::path& path, std::string_view data, unsigned mode)
{
    writeNewFileAt(AT_FDCWD, path.string(), data, mode, path);
}

void writeNewFileAt(
    int folder, const std::string& name, std::string_view data, unsigned mode, const std::filesystem::path& shown)
{
    std::error_code error;
    FileDescriptor fd
        = sys::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode, error);
    if (error)
        throw std::filesystem::filesystem_error("cannot write", shown, error);
    try {
        // The mode is the file's whole point for scripts; the umask must not take it away.
        sys::fchmod(fd.get(), mode);
        sys::writeAll(fd.get(), data);
        sys::fsync(fd.get());
        sys::close(std::move(fd));
    } catch (const std::system_error& failure) {
        sys::unlinkatQuietly(folder, name.c_str());
        throw std::filesystem::filesystem_error("cannot write", shown, failure.code());
    }
}

} // namespace vellisto::publish
