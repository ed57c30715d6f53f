#include "tarnquill-receive/Library.h"

#include "package/FileIO.h"
#include "platform/FileDescriptor.h"
#include "platform/Random.h"
#include "platform/Unicode.h"
#include "selection/SourceFolder.h"
#include "selection/TransferError.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarnquill::receive {

namespace {

    using vellisto::FileDescriptor;

    [[noreturn]] void throwErrno(const std::string& what)
    {
        throw std::system_error(errno, std::generic_category(), what);
    }

    vellisto::TransferError refusedPath()
    {
        return vellisto::TransferError("В подборке есть слишком глубокий или недопустимый путь.");
    }

    // A path from outside: 1 to 63 components, each one passing the name rules, so it can neither
    // climb out of the library nor name an absolute location.
    void checkPath(const std::vector<std::string>& path)
    {
        if (path.empty() || path.size() > static_cast<std::size_t>(vellisto::SourceFolder::maximumDepth))
            throw refusedPath();
        for (const auto& component : path) {
            if (!vellisto::validComponent(component))
                throw refusedPath();
        }
    }

    FileDescriptor openDirectory(const std::filesystem::path& path)
    {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            throwErrno(path.string());
        return fd;
    }

    // Walks (and creates) the folders below `base` one component at a time; a link or a file where
    // a folder should be stops the walk instead of being followed.
    FileDescriptor openFolders(int base, const std::vector<std::string>& components, std::size_t count)
    {
        FileDescriptor current(::dup(base));
        if (!current)
            throwErrno("dup");
        for (std::size_t i = 0; i < count; ++i) {
            const auto& name = components[i];
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                throwErrno(name);
            FileDescriptor next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next)
                throwErrno(name);
            current = std::move(next);
        }
        return current;
    }

    // True if the regular file `name` in `folder` holds exactly the bytes of `candidate`.
    bool sameContent(int folder, const std::string& name, int candidate, off_t size)
    {
        // Non-blocking, so that a pipe under that name cannot hang the open; it is no regular file.
        FileDescriptor existing(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!existing)
            return false;
        struct stat info { };
        if (::fstat(existing.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != size)
            return false;
        if (::lseek(candidate, 0, SEEK_SET) != 0)
            throwErrno("lseek");
        std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
        for (;;) {
            const std::size_t got = vellisto::file_io::readSome(candidate, a);
            if (got == 0)
                return vellisto::file_io::readSome(existing.get(), std::span(b).first(1)) == 0;
            std::size_t have = 0;
            while (have < got) {
                const std::size_t more = vellisto::file_io::readSome(existing.get(), std::span(b).subspan(have, got - have));
                if (more == 0)
                    return false;
                have += more;
            }
            if (!std::equal(a.begin(), a.begin() + static_cast<long>(got), b.begin()))
                return false;
        }
    }

    // "Book.epub", then "Book 2.epub", "Book 3.epub"…, each shortened so the name stays within 255
    // bytes without splitting a character.
    std::string candidateName(const std::string& name, int number)
    {
        if (number == 1)
            return name;
        const auto dot = name.rfind('.');
        const std::string extension = (dot == std::string::npos || dot == 0) ? "" : name.substr(dot);
        const std::string stem = name.substr(0, name.size() - extension.size());
        const std::string suffix = " " + std::to_string(number) + extension;
        std::string kept;
        for (const auto& character : vellisto::unicode::graphemes(stem)) {
            if (kept.size() + character.size() + suffix.size() > 255)
                break;
            kept += character;
        }
        return kept + suffix;
    }

    class FileBookWriter final : public Library::BookWriter {
    public:
        FileBookWriter(FileDescriptor folder, std::string name)
            : folder_(std::move(folder))
            , name_(std::move(name))
            , temporary_(".tarnquill-" + vellisto::randomUUID() + ".part")
        {
            file_ = FileDescriptor(
                ::openat(folder_.get(), temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!file_)
                throwErrno(temporary_);
        }

        ~FileBookWriter() override { abort(); }

        void write(std::span<const std::uint8_t> bytes) override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            vellisto::file_io::writeAll(file_.get(), bytes);
        }

        Library::Outcome commit() override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            // The book is on disk before its name appears, so a crash never leaves a short book.
            if (::fsync(file_.get()) != 0)
                throwErrno(temporary_);
            struct stat info { };
            if (::fstat(file_.get(), &info) != 0)
                throwErrno(temporary_);
            for (int number = 1; number <= 1000; ++number) {
                const std::string name = candidateName(name_, number);
                if (sameContent(folder_.get(), name, file_.get(), info.st_size)) {
                    abort();
                    return Library::Outcome::existing;
                }
                if (publish(name)) {
                    file_.reset();
                    return Library::Outcome::added;
                }
            }
            throw std::system_error(EEXIST, std::generic_category(), name_);
        }

        void abort() noexcept override
        {
            if (!file_)
                return;
            file_.reset();
            ::unlinkat(folder_.get(), temporary_.c_str(), 0);
        }

    private:
        // Gives the temporary file `name` unless something already has it; never replaces anything.
        bool publish(const std::string& name)
        {
            if (::renameat2(folder_.get(), temporary_.c_str(), folder_.get(), name.c_str(), RENAME_NOREPLACE) == 0)
                return true;
            if (errno == EEXIST)
                return false;
            if (errno != EINVAL)
                throwErrno(name);
            // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
            if (::linkat(folder_.get(), temporary_.c_str(), folder_.get(), name.c_str(), 0) == 0) {
                ::unlinkat(folder_.get(), temporary_.c_str(), 0);
                return true;
            }
            if (errno == EEXIST)
                return false;
            throwErrno(name);
        }

        FileDescriptor folder_;
        std::string name_;
        std::string temporary_;
        FileDescriptor file_;
    };

} // namespace

Library::Library(std::filesystem::path root) : root_(std::move(root))
{
    std::filesystem::create_directories(root_);
}

void Library::prepare(const vellisto::FolderTransferOffer& offer)
{
    checkPath({ offer.rootName });
    for (const auto& directory : offer.directories)
        checkPath(directory);
    for (const auto& file : offer.files) {
        checkPath(file.path);
        if (file.byteCount < 0)
            throw refusedPath();
    }
    const auto root = openDirectory(root_);
    const std::vector<std::string> rootName { offer.rootName };
    openFolders(root.get(), rootName, 1);
    for (const auto& directory : offer.directories) {
        std::vector<std::string> path { offer.rootName };
        path.insert(path.end(), directory.begin(), directory.end());
        openFolders(root.get(), path, path.size());
    }
}

std::unique_ptr<Library::BookWriter> Library::begin(const vellisto::FolderTransferOffer& offer, std::size_t index)
{
    if (index >= offer.files.size())
        throw std::out_of_range("no book " + std::to_string(index) + " in the offer");
    checkPath({ offer.rootName });
    const auto& file = offer.files[index];
    checkPath(file.path);
    std::vector<std::string> path { offer.rootName };
    path.insert(path.end(), file.path.begin(), file.path.end());
    const auto root = openDirectory(root_);
    auto folder = openFolders(root.get(), path, path.size() - 1);
    return std::make_unique<FileBookWriter>(std::move(folder), path.back());
}

} // namespace tarnquill::receive
