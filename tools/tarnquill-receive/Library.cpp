#include "tarnquill-receive/Library.h"

#include "platform/FileDescriptor.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/TransferError.h"
#include "platform/Unicode.h"
#include "selection/SourceFolder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarnquill::receive {

namespace {

    using vellisto::FileDescriptor;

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
        return vellisto::sys::labelled(
            path.string(), [&] { return vellisto::sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    }

    // Walks (and creates) the folders below `base` one component at a time; a link or a file where
    // a folder should be stops the walk instead of being followed.
    FileDescriptor openFolders(int base, const std::vector<std::string>& components, std::size_t count)
    {
        FileDescriptor current = vellisto::sys::dup(base);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& name = components[i];
            current = vellisto::sys::labelled(name, [&] {
                vellisto::sys::mkdirat(current.get(), name.c_str(), 0755);
                return vellisto::sys::openat(
                    current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
        }
        return current;
    }

    // True if the regular file `name` in `folder` holds exactly the bytes of `candidate`.
    bool sameContent(int folder, const std::string& name, int candidate, off_t size)
    {
        // Non-blocking, so that a pipe under that name cannot hang the open; it is no regular file.
        std::error_code error;
        FileDescriptor existing
            = vellisto::sys::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return false;
        const auto info = vellisto::sys::fstat(existing.get(), error);
        if (!info || !S_ISREG(info->st_mode) || info->st_size != size)
            return false;
        vellisto::sys::seekTo(candidate, 0);
        std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
        for (;;) {
            const std::size_t got = vellisto::sys::readSome(candidate, a);
            if (got == 0)
                return vellisto::sys::readSome(existing.get(), std::span(b).first(1)) == 0;
            std::size_t have = 0;
            while (have < got) {
                const std::size_t more
                    = vellisto::sys::readSome(existing.get(), std::span(b).subspan(have, got - have));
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
        FileBookWriter(FileDescriptor folder, std::string name) : name_(std::move(name))
        {
            file_.emplace(
                std::move(folder), [](int) { return ".tarnquill-" + vellisto::randomUUID() + ".part"; }, 0644);
        }

        ~FileBookWriter() override { abort(); }

        void write(std::span<const std::uint8_t> bytes) override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            vellisto::sys::writeAll(file_->fd(), bytes);
        }

        Library::Outcome commit() override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            // The book is on disk before its name appears, so a crash never leaves a short book.
            file_->sync();
            const off_t size
                = vellisto::sys::labelled(file_->name(), [&] { return vellisto::sys::fstat(file_->fd()); }).st_size;
            for (int number = 1; number <= 1000; ++number) {
                const std::string name = candidateName(name_, number);
                if (sameContent(file_->folder(), name, file_->fd(), size)) {
                    abort();
                    return Library::Outcome::existing;
                }
                // Never replaces anything: a name that is taken moves on to the next one.
                if (file_->place(name, vellisto::publish::Placement::withoutReplacing)) {
                    file_.reset();
                    return Library::Outcome::added;
                }
            }
            throw std::system_error(EEXIST, std::generic_category(), name_);
        }

        void abort() noexcept override { file_.reset(); }

    private:
        std::string name_;
        std::optional<vellisto::publish::TemporaryFile> file_; // none once finished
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
