#include "tarnquill-receive/Library.h"

#include "package/Sha256.h"
#include "platform/FileDescriptor.h"
#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "platform/Temporaries.h"
#include "platform/TransferError.h"
#include "platform/Unicode.h"
#include "selection/SourceFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tarnquill::receive {

namespace {

    using vellisto::FileDescriptor;
    using vellisto::SourceFolder;
    using Digest = vellisto::Sha256::Digest;

    // Most numbered names tried for one book: "Book.epub", "Book 2.epub" … "Book 1000.epub".
    constexpr int maximumCopies = 1000;

    // Comparing and hashing books already on disk goes this many bytes at a time.
    constexpr std::size_t readPiece = 256 * 1024;

    // A path from outside: 1 to 63 components, each one passing the name rules, so it can neither
    // climb out of the library nor name an absolute location.
    void checkPath(const std::vector<std::string>& path)
    {
        if (path.empty() || path.size() > static_cast<std::size_t>(SourceFolder::maximumDepth))
            throw SourceFolder::pathError();
        for (const auto& component : path) {
            if (!vellisto::validComponent(component))
                throw SourceFolder::pathError();
        }
    }

    // The length a selection gives the path: the root's name and every component, each with one
    // byte for its separator.
    void checkLength(const std::string& rootName, const std::vector<std::string>& path)
    {
        std::size_t length = rootName.size() + 1;
        for (const auto& component : path)
            length += component.size() + 1;
        if (length > SourceFolder::maximumPathBytes)
            throw SourceFolder::pathError();
    }

    // The folders and books of an offer as one tree below its root, built without touching the
    // disk: the folders it makes, whether listed or only above a book, each once.
    class OfferTree {
    public:
        struct Folder {
            std::size_t parent; // the root is its own parent
            std::string_view name;
            std::vector<std::size_t> children;
        };

        // Throws TransferError for an offer no selection can produce (see Library::check).
        explicit OfferTree(const vellisto::FolderTransferOffer& offer)
        {
            checkPath({ offer.rootName });
            if (offer.files.size() > static_cast<std::size_t>(SourceFolder::maximumEntries)
                || offer.directories.size() > static_cast<std::size_t>(SourceFolder::maximumEntries))
                throw SourceFolder::limitError();
            if (offer.unsupportedCount < 0 || offer.unsupportedCount > SourceFolder::maximumUnsupportedCount)
                throw SourceFolder::limitError();
            std::int64_t total = 0; // cannot overflow: at most 2000 books of at most 250 MiB
            for (const auto& file : offer.files) {
                checkPath(file.path);
                checkLength(offer.rootName, file.path);
                if (file.byteCount < 0)
                    throw SourceFolder::pathError();
                if (file.byteCount > SourceFolder::maximumBookBytes)
                    throw SourceFolder::limitError();
                total += file.byteCount;
                if (total > SourceFolder::maximumFolderBytes)
                    throw SourceFolder::limitError();
            }
            for (const auto& directory : offer.directories) {
                checkPath(directory);
                checkLength(offer.rootName, directory);
            }

            folders_.push_back({ .parent = 0, .name = offer.rootName, .children = {} });
            for (const auto& directory : offer.directories) {
                std::size_t at = 0;
                for (const auto& component : directory)
                    at = folder(at, component);
            }
            for (const auto& file : offer.files) {
                std::size_t at = 0;
                for (std::size_t i = 0; i + 1 < file.path.size(); ++i)
                    at = folder(at, file.path[i]);
                book(at, file.path.back());
            }
        }

        const std::vector<Folder>& folders() const noexcept { return folders_; }

        // rootName/…/name of folder `id`, for texts.
        std::string pathOf(std::size_t id) const
        {
            std::string path(folders_[id].name);
            for (std::size_t at = id; at != 0;) {
                at = folders_[at].parent;
                path = std::string(folders_[at].name) + "/" + path;
            }
            return path;
        }

    private:
        struct Entry {
            std::size_t parent;
            std::string_view name;
            bool operator==(const Entry&) const = default;
        };
        struct EntryHash {
            std::size_t operator()(const Entry& entry) const noexcept
            {
                return std::hash<std::string_view> {}(entry.name) ^ (entry.parent * 0x9E3779B97F4A7C15ULL);
            }
        };
        static constexpr std::size_t isBook = SIZE_MAX;

        std::size_t folder(std::size_t parent, std::string_view name)
        {
            const auto [entry, added] = entries_.try_emplace({ parent, name }, folders_.size());
            if (!added) {
                if (entry->second == isBook)
                    throw SourceFolder::pathError(); // a book of that name in the same place
                return entry->second;
            }
            if (folders_.size() > static_cast<std::size_t>(SourceFolder::maximumEntries))
                throw SourceFolder::limitError(); // the root is not counted
            folders_.push_back({ .parent = parent, .name = name, .children = {} });
            folders_[parent].children.push_back(entry->second);
            return entry->second;
        }

        // Several books may share a name (each gets a numbered name of its own); a folder may not.
        void book(std::size_t parent, std::string_view name)
        {
            const auto [entry, added] = entries_.try_emplace({ parent, name }, isBook);
            if (!added && entry->second != isBook)
                throw SourceFolder::pathError();
        }

        std::vector<Folder> folders_; // [0] is the root; a parent comes before its children
        std::unordered_map<Entry, std::size_t, EntryHash> entries_; // folder index, or isBook
    };

    FileDescriptor openDirectory(const std::filesystem::path& path)
    {
        return vellisto::sys::labelled(
            path.string(), [&] { return vellisto::sys::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    }

    FileDescriptor openSubfolder(int parent, std::string_view name)
    {
        const std::string text(name);
        return vellisto::sys::openat(parent, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // Looks, without changing anything, whether something other than a folder stands where a
    // folder of the offer goes; throws ENOTDIR naming the first such place.
    void lookForObstacles(int parent, const OfferTree& tree, std::size_t id)
    {
        const std::string name(tree.folders()[id].name);
        struct stat info { };
        try {
            info = vellisto::sys::lstatat(parent, name.c_str());
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory)
                return; // made, with everything below it, when the offer is taken
            throw std::system_error(error.code(), tree.pathOf(id));
        }
        if (!S_ISDIR(info.st_mode))
            throw std::system_error(ENOTDIR, std::generic_category(), tree.pathOf(id));
        FileDescriptor folder;
        try {
            folder = openSubfolder(parent, name);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), tree.pathOf(id));
        }
        for (const auto child : tree.folders()[id].children)
            lookForObstacles(folder.get(), tree, child);
    }

} // namespace

// The folders of one offer, each noted with whether this preparation made it, and as which folder.
struct Library::Preparation::Made {
    struct Folder {
        std::string name;
        std::vector<std::size_t> children;
        bool made = false;
        dev_t device = 0;
        ino_t inode = 0;
        bool leadsToMade = false; // made, or above one that was
    };

    FileDescriptor library; // the folder that holds the offer's root
    std::vector<Folder> folders; // [0] is the root; a parent comes before its children

    Made(FileDescriptor root, const OfferTree& tree) : library(std::move(root))
    {
        folders.reserve(tree.folders().size());
        for (const auto& folder : tree.folders())
            folders.push_back({ .name = std::string(folder.name), .children = folder.children });
    }

    void noteMade(std::size_t id, int folder, const OfferTree& tree)
    {
        const auto info = vellisto::sys::fstat(folder);
        folders[id].made = true;
        folders[id].device = info.st_dev;
        folders[id].inode = info.st_ino;
        for (std::size_t at = id; !folders[at].leadsToMade; at = tree.folders()[at].parent)
            folders[at].leadsToMade = true;
    }

    // Children first, so that a folder emptied of made folders goes too. rmdir takes only an
    // empty folder, and a link in a folder's place is neither opened nor removed.
    void removeEmpty(int parent, std::size_t id) const noexcept
    {
        const auto& folder = folders[id];
        if (!folder.leadsToMade)
            return;
        std::error_code error;
        FileDescriptor here = vellisto::sys::openat(
            parent, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return;
        for (const auto child : folder.children)
            removeEmpty(here.get(), child);
        if (!folder.made)
            return;
        const auto info = vellisto::sys::fstat(here.get(), error);
        if (!info || info->st_dev != folder.device || info->st_ino != folder.inode)
            return;
        here.reset();
        vellisto::sys::unlinkatQuietly(parent, folder.name.c_str(), AT_REMOVEDIR);
    }
};

namespace {

    // Creates folder `id` below `parent` and everything below it, noting each folder it made.
    void createFolders(int parent, const OfferTree& tree, std::size_t id, Library::Preparation::Made& made)
    {
        const std::string name(tree.folders()[id].name);
        FileDescriptor folder;
        try {
            const bool created = vellisto::sys::mkdirat(parent, name.c_str(), 0755);
            folder = openSubfolder(parent, name);
            if (created)
                made.noteMade(id, folder.get(), tree);
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), tree.pathOf(id));
        }
        for (const auto child : tree.folders()[id].children)
            createFolders(folder.get(), tree, child, made);
    }

    // Walks (and creates) the folders below `base` one component at a time; a link or a file where
    // a folder should be stops the walk instead of being followed.
    FileDescriptor openFolders(int base, const std::vector<std::string>& components, std::size_t count)
    {
        FileDescriptor current = vellisto::sys::dup(base);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& name = components[i];
            current = vellisto::sys::labelled(name, [&] {
                // Made by prepare() already, as a rule: created only where it has gone since.
                constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
                std::error_code error;
                FileDescriptor next = vellisto::sys::openat(current.get(), name.c_str(), flags, 0, error);
                if (!error)
                    return next;
                if (error != std::errc::no_such_file_or_directory)
                    throw std::system_error(error);
                vellisto::sys::mkdirat(current.get(), name.c_str(), 0755);
                return vellisto::sys::openat(current.get(), name.c_str(), flags);
            });
        }
        return current;
    }

    // The regular file `name` in `folder`, if it is one of `size` bytes; opened without blocking,
    // so that a pipe under that name cannot hang the open.
    std::optional<FileDescriptor> openCopy(int folder, const std::string& name, off_t size)
    {
        std::error_code error;
        FileDescriptor file
            = vellisto::sys::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, error);
        if (error)
            return std::nullopt;
        const auto info = vellisto::sys::fstat(file.get(), error);
        if (!info || !S_ISREG(info->st_mode) || info->st_size != size)
            return std::nullopt;
        return file;
    }

    Digest digestOf(int file)
    {
        vellisto::Sha256 digest;
        std::vector<std::uint8_t> piece(readPiece);
        for (std::uint64_t at = 0;;) {
            const std::size_t got = vellisto::sys::readAt(file, piece, at);
            if (got == 0)
                return digest.finalize();
            digest.update(std::span(piece).first(got));
            at += got;
        }
    }

    // True if the regular file `name` in `folder` holds exactly the `size` bytes of `candidate`:
    // one pass over both, stopping at the first difference.
    bool sameContent(int folder, const std::string& name, int candidate, off_t size)
    {
        const auto existing = openCopy(folder, name, size);
        if (!existing)
            return false;
        std::vector<std::uint8_t> a(readPiece), b(readPiece);
        for (std::uint64_t at = 0;;) {
            const std::size_t got = vellisto::sys::readAt(candidate, a, at);
            if (got == 0)
                return vellisto::sys::readSome(existing->get(), std::span(b).first(1)) == 0;
            std::size_t have = 0;
            while (have < got) {
                const std::size_t more
                    = vellisto::sys::readSome(existing->get(), std::span(b).subspan(have, got - have));
                if (more == 0)
                    return false;
                have += more;
            }
            if (!std::equal(a.begin(), a.begin() + static_cast<long>(got), b.begin()))
                return false;
            at += got;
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

} // namespace

// A book's numbered names in one folder ("Book.epub", "Book 2.epub"…): how many are known to be
// taken, and the regular files among them by size, each read for its digest at most once. So a
// book is compared with a copy only when the sizes are equal and the digests too, and storing
// the n-th book of one name costs no more than storing the first.
class Library::Names {
public:
    struct SameSize {
        std::vector<std::string> unread; // copies whose digest was never needed
        std::map<Digest, std::string> read; // the others, by digest
    };
    struct Family {
        int taken = 0; // the names numbered 1 … taken are known to be taken
        std::unordered_map<off_t, SameSize> copies;
    };

    std::mutex mutex;

    Family& family(dev_t device, ino_t inode, const std::string& name) { return families_[{ device, inode, name }]; }

private:
    std::map<std::tuple<dev_t, ino_t, std::string>, Family> families_;
};

// A folder books are stored in, opened once for all the books of an offer that go there.
struct Library::Folder {
    std::vector<std::string> path; // below the library, the offer's root first
    FileDescriptor fd;
    dev_t device = 0;
    ino_t inode = 0;
    std::filesystem::path resolved; // as the record of temporaries has it; empty: none
};

struct Library::State {
    std::mutex mutex;
    std::shared_ptr<Names> names = std::make_shared<Names>();
    FileDescriptor root; // the library, as the current offer was prepared in it
    std::optional<Folder> last; // the folder of the book begun last
};

namespace {

    class FileBookWriter final : public Library::BookWriter {
    public:
        FileBookWriter(const Library::Folder& folder, std::string name, std::shared_ptr<Library::Names> names)
            : name_(std::move(name))
            , device_(folder.device)
            , inode_(folder.inode)
            , names_(std::move(names))
        {
            file_.emplace(
                vellisto::sys::dup(folder.fd.get()), folder.resolved,
                [](int) { return ".tarnquill-" + vellisto::randomUUID() + ".part"; }, 0644);
        }

        ~FileBookWriter() override { abort(); }

        void write(std::span<const std::uint8_t> bytes) override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            vellisto::sys::writeAll(file_->fd(), bytes);
            size_ += static_cast<off_t>(bytes.size());
            synced_ = false;
        }

        void sync() override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            file_->sync();
            synced_ = true;
        }

        Library::Outcome commit() override
        {
            if (!file_)
                throw std::logic_error("book already finished");
            // The book is on disk before its name appears, so a crash never leaves a short book.
            if (!synced_)
                file_->sync();
            const off_t size = size_; // a new file, written from its start and nowhere else
            const std::lock_guard lock(names_->mutex);
            auto& family = names_->family(device_, inode_, name_);
            std::optional<Digest> digest; // of this book, once a copy of its size is met
            // Each turn either stores the book, finds it there, or learns one more taken name; a
            // name that was taken and is free again when looked at only costs a turn.
            for (int attempt = 0; attempt < 2 * maximumCopies && family.taken < maximumCopies; ++attempt) {
                if (const auto copies = family.copies.find(size); copies != family.copies.end()) {
                    if (!digest)
                        digest = vellisto::sys::labelled(file_->name(), [&] { return digestOf(file_->fd()); });
                    if (holdsCopy(copies->second, *digest, size)) {
                        abort();
                        return Library::Outcome::existing;
                    }
                }
                // The first name not known to be taken, asked of the rename itself, which never
                // replaces anything: a name it finds taken is looked at, and the next one tried.
                const std::string name = candidateName(name_, family.taken + 1);
                if (file_->place(name, vellisto::publish::Placement::withoutReplacing)) {
                    file_.reset();
                    ++family.taken;
                    auto& copies = family.copies[size];
                    if (digest)
                        copies.read.emplace(*digest, name);
                    else
                        copies.unread.push_back(name);
                    return Library::Outcome::added;
                }
                learnTakenName(family, name);
            }
            throw std::system_error(EEXIST, std::generic_category(), name_);
        }

        void abort() noexcept override { file_.reset(); }

    private:
        // Takes note of `name`, the next of the book's names, found taken: a regular file there may
        // be a copy of the book. Gone again meanwhile, it is tried once more.
        void learnTakenName(Library::Names::Family& family, const std::string& name) const
        {
            struct stat info { };
            try {
                info = vellisto::sys::lstatat(file_->folder(), name.c_str());
            } catch (const std::system_error& error) {
                if (error.code() == std::errc::no_such_file_or_directory)
                    return;
                throw std::system_error(error.code(), name);
            }
            ++family.taken;
            if (S_ISREG(info.st_mode))
                family.copies[info.st_size].unread.push_back(name);
        }

        // Whether one of the copies of this book's size holds its bytes: their digests first (each
        // copy read once), then the one with the same digest byte for byte.
        bool holdsCopy(Library::Names::SameSize& copies, const Digest& digest, off_t size) const
        {
            for (auto& name : copies.unread) {
                if (const auto copy = openCopy(file_->folder(), name, size))
                    copies.read.emplace(vellisto::sys::labelled(name, [&] { return digestOf(copy->get()); }), name);
            }
            copies.unread.clear();
            const auto match = copies.read.find(digest);
            if (match == copies.read.end())
                return false;
            if (sameContent(file_->folder(), match->second, file_->fd(), size))
                return true;
            copies.read.erase(match); // changed since it was read
            return false;
        }

        std::string name_;
        dev_t device_; // the folder's, which names the family of the book's names
        ino_t inode_;
        off_t size_ = 0;
        bool synced_ = false;
        std::shared_ptr<Library::Names> names_;
        std::optional<vellisto::publish::TemporaryFile> file_; // none once finished
    };

} // namespace

Library::Library(std::filesystem::path root) : root_(std::move(root)), state_(std::make_unique<State>())
{
    std::filesystem::create_directories(root_);
}

Library::~Library() = default;
Library::Library(Library&&) noexcept = default;
Library& Library::operator=(Library&&) noexcept = default;

void Library::check(const vellisto::FolderTransferOffer& offer)
{
    const OfferTree tree(offer);
}

Library::Preparation::Preparation() noexcept = default;
Library::Preparation::Preparation(std::unique_ptr<Made> made) noexcept : made_(std::move(made)) { }
Library::Preparation::~Preparation()
{
    abandon();
}
Library::Preparation::Preparation(Preparation&&) noexcept = default;
Library::Preparation& Library::Preparation::operator=(Preparation&& other) noexcept
{
    if (this != &other) {
        abandon();
        made_ = std::move(other.made_);
    }
    return *this;
}

void Library::Preparation::keep() noexcept
{
    made_.reset();
}

void Library::Preparation::abandon() noexcept
{
    if (made_)
        made_->removeEmpty(made_->library.get(), 0);
    made_.reset();
}

Library::Preparation Library::prepare(const vellisto::FolderTransferOffer& offer)
{
    const OfferTree tree(offer);
    auto root = openDirectory(root_);
    lookForObstacles(root.get(), tree, 0);
    Preparation preparation(std::make_unique<Preparation::Made>(std::move(root), tree));
    // A failure here drops the preparation, which removes what it made.
    createFolders(preparation.made_->library.get(), tree, 0, *preparation.made_);
    auto books = vellisto::sys::dup(preparation.made_->library.get());
    const std::lock_guard lock(state_->mutex);
    state_->names = std::make_shared<Names>();
    state_->root = std::move(books);
    state_->last.reset();
    return preparation;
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
    const std::string name = path.back();
    path.pop_back();
    const std::lock_guard lock(state_->mutex);
    // The books of one folder come one after the other, as a rule: they share its descriptor,
    // opened (and checked to be no link) for the first of them.
    for (int attempt = 0;; ++attempt) {
        auto& last = state_->last;
        if (!last || last->path != path) {
            last.reset();
            Folder folder { .path = path, .fd = {}, .device = 0, .inode = 0, .resolved = {} };
            if (state_->root)
                folder.fd = openFolders(state_->root.get(), path, path.size());
            else
                folder.fd = openFolders(openDirectory(root_).get(), path, path.size());
            const auto info = vellisto::sys::fstat(folder.fd.get());
            folder.device = info.st_dev;
            folder.inode = info.st_ino;
            if (vellisto::temporaries::recording())
                folder.resolved = vellisto::temporaries::folderPath(folder.fd.get());
            last = std::move(folder);
        }
        try {
            return std::make_unique<FileBookWriter>(*last, name, state_->names);
        } catch (const std::system_error& error) {
            // The folder went since its first book: made again, as for a book that began there.
            if (attempt > 0 || error.code() != std::errc::no_such_file_or_directory)
                throw;
            last.reset();
        }
    }
}

} // namespace tarnquill::receive
