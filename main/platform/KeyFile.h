#pragma once

#include "platform/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/stat.h>

// Small files that hold a secret (a key, a pairing code), and the folders that hold them. Such a
// file is only ever read when it is a regular file of a size known in advance: a link, a pipe, a
// device or a folder in its place is refused before a byte is read, and nothing waits for a
// writer or reads without end.
namespace vellisto::key_file {

enum class Found {
    file, // a regular file that fitted the buffer
    notAFile, // a link, pipe, device, socket or folder: never read
    tooLong, // a regular file longer than the buffer: not read
};

struct Contents {
    Found found = Found::notAFile;
    std::size_t size = 0; // the bytes in the buffer, for Found::file
};

// Reads the file `name` in the folder open as `folder` (or AT_FDCWD) into `buffer`, whole. It is
// opened with O_NOFOLLOW, O_NONBLOCK and O_NOCTTY, so neither a link in its place nor a pipe
// without a writer nor a terminal can lead it astray, and checked with fstat before any read.
// A file that grows while it is read is noticed (one byte more is asked for) and counts as too
// long. Throws std::system_error (generic category) for the file system's own errors, ENOENT
// when nothing has the name.
Contents read(int folder, const char* name, std::span<std::uint8_t> buffer);

// Opens a folder that holds such files, for read() and othersMayChange(). Links on the way are
// followed: a user's data folder may well be one. Throws std::system_error naming `path`.
FileDescriptor openFolder(const std::string& path);

// The parent of the open folder `folder` (its "..", the real one whatever links led there).
FileDescriptor openParent(int folder);

// True when users other than the folder's owner may add, rename or remove its entries, and so
// put a file of their own in the place of one that is there: it is writable by others, or by a
// group that is not the owner's own (a group named after the owner with no other member, as
// Debian makes for each user), and it has no sticky bit (which confines renames and removals to
// each entry's owner).
bool othersMayChange(const struct stat& folder);

} // namespace vellisto::key_file
