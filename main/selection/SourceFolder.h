#pragma once

#include "platform/FileDescriptor.h"
#include "platform/TransferError.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace vellisto {

struct FolderTransferOffer;

// The validated, immutable picture of the item the user chose: one EPUB or PDF, or a folder of
// books. Built by the scan, which either returns a complete record or throws one error. The
// record holds no open files; copy it and hand it to any thread.
class SourceFolder {
public:
    struct File {
        std::vector<std::string> path; // relative to directoryURL, last entry the file name
        struct stat info { }; // lstat at scan time
        std::int64_t byteCount() const noexcept { return static_cast<std::int64_t>(info.st_size); }
    };

    static constexpr int maximumEntries = 2000;
    static constexpr int maximumDepth = 63;
    static constexpr std::int64_t maximumBookBytes = 262'144'000;
    static constexpr std::int64_t maximumFolderBytes = 8'589'934'592;
    static constexpr int maximumUnsupportedCount = 10'000;
    // Longest path in bytes, counted as the chosen folder's name and every component, each with
    // one byte for its separator (or, at the end, its terminator).
    static constexpr std::size_t maximumPathBytes = 4096;

    // The scan. Throws TransferError for everything the user must read; a chosen item that may not
    // be looked at or read, and a single book's read, seek and archive errors, pass through as
    // std::system_error.
    explicit SourceFolder(const std::filesystem::path& url);

    std::filesystem::path url; // the folder, or directoryURL/<book name>
    std::filesystem::path directoryURL; // canonical (realpath) folder holding every book
    struct stat rootInfo { };
    bool isSingleBook = false;
    std::vector<File> files; // never empty, sorted
    std::vector<std::vector<std::string>> directories; // sorted; empty for a single book
    std::int64_t unsupportedCount = 0;

    std::int64_t totalBytes() const noexcept;

    // "A file or the source folder changed during the transfer. Send the folder again."
    static TransferError changedFile();
    // "The selection contains a path that is too deep or not allowed.", about `item` (relative to the
    // chosen folder) where the item is known.
    static TransferError pathError();
    static TransferError pathError(std::string item);
    // "The selected item wasn’t found.", about the path as it was given.
    static TransferError notFoundError(std::string path);
    // "The selection is over the transfer limit. You can send up to 2,000 books and 8 GiB at a time."
    static TransferError limitError();

    // Reopens a book through the verified folder without following any link and checks it
    // against its record. The descriptor is at offset 0. Throws changedFile on any failure.
    FileDescriptor openFile(const File& file) const;

    // Throws changedFile unless the open file still has the recorded device, inode, type,
    // size and modification and change times (with nanoseconds).
    static void verifyUnchanged(const FileDescriptor& handle, const File& file);

    // The offer that lists this selection; `key` makes the source identifier. Fresh random id.
    FolderTransferOffer offer(std::span<const std::uint8_t> key) const;

private:
    SourceFolder() = default;

    // The lstat record of `url` (a link in the last place is described, not followed); throws
    // changedFile when it cannot be read.
    static struct stat fileInfo(const std::filesystem::path& url);
};

// The name rules every path component must pass (also used on names that come from outside,
// such as a package's or a peer's offer).
bool validComponent(std::string_view name);

} // namespace vellisto
