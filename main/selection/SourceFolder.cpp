#include "selection/SourceFolder.h"

#include "platform/Localization.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "selection/BookContent.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <optional>
#include <system_error>

namespace vellisto {

namespace {

    constexpr const char* unsupportedItemText = textKey("Select one EPUB, PDF, or folder of books.");

    const TransferError& unsupportedItem()
    {
        static const TransferError error(unsupportedItemText);
        return error;
    }

    bool noAccess(const std::error_code& code)
    {
        return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
    }

    // The chosen item as lstat describes it. Before anything is sent a missing item is just that,
    // and one the user may not look at is a matter of permissions, not of a change.
    struct stat chosenItemInfo(const std::string& path, const std::filesystem::path& chosen)
    {
        std::error_code error;
        if (auto info = sys::lstat(path, error))
            return *info;
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            throw SourceFolder::notFoundError(chosen.native());
        if (noAccess(error))
            throw std::system_error(error, path);
        throw SourceFolder::changedFile();
    }

    // The chosen item is a link, which the scan never follows: say where it leads, so the user can
    // choose that instead.
    [[noreturn]] void refuseLink(const std::string& path)
    {
        std::string target;
        try {
            target = sys::realpath(path);
        } catch (const std::system_error&) {
            throw unsupportedItem(); // a link that leads nowhere
        }
        throw TransferError(unsupportedItemText, { FailureSubject::Kind::linkTarget, std::move(target) });
    }

    std::string joined(const std::vector<std::string>& components, std::string_view last)
    {
        std::string path;
        for (const auto& component : components)
            path += component + "/";
        path += last;
        return path;
    }

    // The components of an absolute path; repeated and trailing "/" add none.
    std::vector<std::string> pathComponents(const std::string& path)
    {
        std::vector<std::string> out;
        std::size_t i = 0;
        while (i < path.size()) {
            std::size_t end = path.find('/', i);
            if (end == std::string::npos)
                end = path.size();
            if (end > i)
                out.emplace_back(path, i, end - i);
            i = end + 1;
        }
        return out;
    }

    // The text after the last "." of a name, ASCII letters lower-cased (the only letters that can
    // make "epub" or "pdf"); empty when there is no ".".
    std::string lowercasedExtension(std::string_view name)
    {
        auto dot = name.rfind('.');
        if (dot == std::string_view::npos)
            return {};
        std::string extension(name.substr(dot + 1));
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return extension;
    }

    bool isBookExtension(const std::string& extension)
    {
        return extension == "epub" || extension == "pdf";
    }

    // ASCII text is its own NFC form.
    std::string canonicalForm(const std::string& component)
    {
        for (char c : component)
            if (static_cast<unsigned char>(c) >= 0x80)
                return unicode::nfc(component);
        return component;
    }

    // Sorts paths component by component, each compared by the UTF-8 bytes of its NFC form, keeping
    // the walk's order among equal paths. The NFC forms are made once, not at every comparison.
    template<typename T, typename PathOf> void sortByPath(std::vector<T>& items, PathOf pathOf)
    {
        std::vector<std::vector<std::string>> keys;
        keys.reserve(items.size());
        for (const auto& item : items) {
            std::vector<std::string> key;
            key.reserve(pathOf(item).size());
            for (const auto& component : pathOf(item))
                key.push_back(canonicalForm(component));
            keys.push_back(std::move(key));
        }
        std::vector<std::size_t> order(items.size());
        std::iota(order.begin(), order.end(), std::size_t { 0 });
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<T> sorted;
        sorted.reserve(items.size());
        for (std::size_t i : order)
            sorted.push_back(std::move(items[i]));
        items = std::move(sorted);
    }

    // The walk of a chosen folder: every item below it once, a folder before its contents, names
    // beginning with "." not seen, links never followed. Limits are tested after every item, so a
    // too-large tree is refused at the first item past a bound.
    class FolderWalk {
    public:
        FolderWalk(std::size_t rootNameBytes) : rootNameBytes_(rootNameBytes) { }

        std::vector<SourceFolder::File> files;
        std::vector<std::vector<std::string>> directories;
        std::int64_t unsupported = 0;
        std::int64_t total = 0;
        // The first folder that could not be listed; it ends the walk.
        std::optional<std::system_error> readError;

        void run(FileDescriptor root)
        {
            std::optional<sys::DirectoryStream> stream;
            try {
                stream.emplace(std::move(root));
            } catch (const std::system_error& error) {
                readError = error;
                return;
            }
            walk(*stream, rootNameBytes_ + 1);
        }

    private:
        std::size_t rootNameBytes_;
        std::vector<std::string> relative_;

        // Returns false once the walk has ended on a read error.
        bool walk(sys::DirectoryStream& folder, std::size_t length)
        {
            for (;;) {
                std::optional<sys::DirectoryStream::Entry> entry;
                try {
                    entry = folder.nextEntry();
                } catch (const std::system_error& error) {
                    readError = error;
                    return false;
                }
                if (!entry)
                    return true;
                if (entry->name.front() == '.')
                    continue; // hidden, and "." and ".."
                if (!visit(folder, *entry, length))
                    return false;
            }
        }

        bool visit(sys::DirectoryStream& folder, const sys::DirectoryStream::Entry& entry, std::size_t parentLength)
        {
            const std::string_view name = entry.name;
            // The parent components passed these tests when the parent was visited.
            const std::size_t length = parentLength + name.size() + 1;
            if (relative_.size() + 1 > static_cast<std::size_t>(SourceFolder::maximumDepth) || !validComponent(name)
                || length > SourceFolder::maximumPathBytes)
                throw SourceFolder::pathError(joined(relative_, name));

            // Only a book's status is asked for (its size, its identity). What the listing already
            // says is neither a folder nor a book (another file, a link, a device…) is counted as
            // it stands, and a folder is opened as one, which fails for anything else put there
            // since: in a library most files are not books (covers, notes, metadata), and their
            // lstat was most of the scan's calls. Where the file system gives no type, lstat says.
            const bool book = isBookExtension(lowercasedExtension(name));
            if (entry.type != DT_UNKNOWN && entry.type != DT_DIR && (entry.type != DT_REG || !book)) {
                ++unsupported;
                testLimits();
                return true;
            }

            std::string component(name);
            struct stat info { };
            if (entry.type == DT_DIR) {
                info.st_mode = S_IFDIR;
            } else {
                try {
                    info = sys::lstatat(folder.fd(), component.c_str());
                } catch (const std::system_error&) {
                    throw SourceFolder::changedFile(); // gone since the folder was listed
                }
            }

            relative_.push_back(std::move(component));
            bool carryOn = true;
            if (S_ISDIR(info.st_mode)) {
                directories.push_back(relative_);
                testLimits();
                carryOn = descend(folder, length);
            } else {
                if (S_ISREG(info.st_mode) && book && info.st_size >= 1
                    && info.st_size <= SourceFolder::maximumBookBytes) {
                    total += info.st_size;
                    files.push_back(SourceFolder::File { relative_, info });
                } else {
                    ++unsupported;
                }
                testLimits();
            }
            relative_.pop_back();
            return carryOn;
        }

        bool descend(sys::DirectoryStream& parent, std::size_t length)
        {
            std::optional<sys::DirectoryStream> stream;
            try {
                // O_NOFOLLOW: a folder swapped for a link after its lstat is not entered.
                stream.emplace(sys::openat(
                    parent.fd(), relative_.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            } catch (const std::system_error& error) {
                readError = error;
                return false;
            }
            return walk(*stream, length);
        }

        void testLimits() const
        {
            if (files.size() > static_cast<std::size_t>(SourceFolder::maximumEntries)
                || directories.size() > static_cast<std::size_t>(SourceFolder::maximumEntries)
                || unsupported > SourceFolder::maximumUnsupportedCount || total > SourceFolder::maximumFolderBytes)
                throw SourceFolder::limitError();
        }
    };

} // namespace

TransferError SourceFolder::pathError()
{
    return TransferError("The selection contains a path that is too deep or not allowed.");
}

TransferError SourceFolder::pathError(std::string item)
{
    return TransferError("The selection contains a path that is too deep or not allowed.",
        { FailureSubject::Kind::item, std::move(item) });
}

TransferError SourceFolder::notFoundError(std::string path)
{
    return TransferError("The selected item wasn’t found.", { FailureSubject::Kind::item, std::move(path) });
}

TransferError SourceFolder::limitError()
{
    return TransferError(
        "The selection is over the transfer limit. You can send up to 2,000 books and 8 GiB at a time.");
}

SourceFolder::SourceFolder(const std::filesystem::path& chosen)
{
    // A relative path names an item below the working folder, as a file URL made from it would.
    const std::string absolute
        = chosen.is_absolute() ? chosen.native() : (std::filesystem::current_path() / chosen).native();
    std::vector<std::string> components = pathComponents(absolute);
    const std::string name = components.empty() ? std::string("/") : components.back();
    if (!validComponent(name))
        throw TransferError("The selected item has an unsupported name. Rename it and try again.",
            { FailureSubject::Kind::item, name });

    // Without a trailing "/", which would make lstat follow a link in the last place.
    std::string itemPath;
    for (const auto& component : components)
        itemPath += "/" + component;
    const struct stat info = chosenItemInfo(itemPath.empty() ? std::string("/") : itemPath, chosen);
    if (S_ISLNK(info.st_mode))
        refuseLink(itemPath);
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        throw unsupportedItem();
    // Linux has no cloud placeholders, packages or alias files: those tests are false here.

    isSingleBook = S_ISREG(info.st_mode);
    std::string base = "/";
    for (std::size_t i = 0; i + (isSingleBook ? 1 : 0) < components.size(); ++i)
        base += components[i] + "/";
    try {
        directoryURL = sys::realpath(base);
    } catch (const std::system_error&) {
        throw changedFile();
    }

    if (isSingleBook) {
        rootInfo = fileInfo(directoryURL);
        url = directoryURL / name;
        const std::string extension = lowercasedExtension(name);
        if (!isBookExtension(extension))
            throw unsupportedItem();
        if (info.st_size <= 0)
            throw TransferError("This file is empty. Choose a valid EPUB or PDF.");
        if (info.st_size > maximumBookBytes)
            throw TransferError("Books up to 250 MiB are supported.");
        files.push_back(File { { name }, info });

        FileDescriptor book;
        try {
            book = openFile(files.front());
        } catch (const TransferError&) {
            // A book that may not be read has not changed: say so.
            std::error_code error;
            sys::open(url.native(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, error);
            if (noAccess(error))
                throw std::system_error(error, url.native());
            throw;
        }
        if (!matchesFormat(extension, book))
            throw TransferError("The contents don’t match the book’s file type. Choose an original EPUB or PDF.");
        verifyUnchanged(book, files.front()); // the content check read it
        return;
    }

    rootInfo = info;
    url = directoryURL;
    FileDescriptor root;
    try {
        root = sys::open(directoryURL.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } catch (const std::system_error&) {
        throw TransferError("Couldn’t read the selected folder.");
    }
    FolderWalk walk(name.size());
    walk.run(std::move(root));
    if (walk.readError)
        throw TransferError("Couldn’t read the contents of the selected folder.");
    if (walk.files.empty())
        throw TransferError("There are no EPUB or PDF files to send in the selected folder.");
    files = std::move(walk.files);
    directories = std::move(walk.directories);
    unsupportedCount = walk.unsupported;
    sortByPath(files, [](const File& file) -> const std::vector<std::string>& { return file.path; });
    sortByPath(
        directories, [](const std::vector<std::string>& path) -> const std::vector<std::string>& { return path; });
}

std::int64_t SourceFolder::totalBytes() const noexcept
{
    std::int64_t sum = 0;
    for (const auto& file : files)
        sum += file.byteCount();
    return sum;
}

} // namespace vellisto
