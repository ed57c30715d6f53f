#pragma once

#include "platform/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

// The system calls the selection makes, in one place: each one either returns its result or
// throws std::system_error (generic category) with the errno of the failure, so the scanner and
// the content checks never read errno themselves. Interrupted calls are retried here.
namespace vellisto::sys {

struct stat lstat(const std::string& path);
struct stat fstat(int fd);
// fstatat without following a link in the last component.
struct stat lstatat(int directory, const char* name);

FileDescriptor open(const std::string& path, int flags);
FileDescriptor openat(int directory, const char* name, int flags);

// The canonical absolute path: every link resolved, "." and ".." removed.
std::string realpath(const std::string& path);

// Reads until `buffer` is full or the file ends; returns the bytes read.
std::size_t readFully(int fd, std::span<std::byte> buffer);
// The same at `offset`, leaving the file position alone.
std::size_t preadFully(int fd, std::span<std::byte> buffer, std::int64_t offset);
std::int64_t seek(int fd, std::int64_t offset, int whence);

// One open folder being listed. Owns its descriptor (and the stream made from it).
class DirectoryStream {
public:
    // Takes over `folder`, a descriptor opened with O_DIRECTORY.
    explicit DirectoryStream(FileDescriptor folder);
    DirectoryStream(DirectoryStream&& other) noexcept;
    DirectoryStream& operator=(DirectoryStream&&) = delete;
    DirectoryStream(const DirectoryStream&) = delete;
    ~DirectoryStream();

    int fd() const noexcept;
    // The next entry's name ("." and ".." included), or nothing at the end. The view is valid
    // until the next call.
    std::optional<std::string_view> next();

private:
    DIR* stream_ = nullptr;
};

} // namespace vellisto::sys
