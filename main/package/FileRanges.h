#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Positioned reads and writes and the kernel's file-to-file copy, for writing book records at
// offsets known in advance. The same rules as FileIO: interrupted calls are retried and every
// failure becomes a std::system_error carrying errno.
namespace vellisto::file_io {

// Copies up to `bytes` from the input's position (which advances) to `offset` of `output`
// without passing them through this process. Returns the bytes copied, 0 only at the end of the
// input (or on a file system that copies nothing: read to tell), or nothing when the kernel cannot
// copy between these two files (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP); then read and write instead.
std::optional<std::size_t> copyRange(int input, int output, std::uint64_t offset, std::size_t bytes);

// Up to bytes.size() bytes from `offset`; 0 only at the end of the file. The position stays.
std::size_t readAt(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);

// All of `bytes` at `offset`, or throws. The position stays.
void writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The current position.
std::uint64_t position(int fd);

// The size of an open file.
std::uint64_t size(int fd);

// Cuts or extends the file to `bytes`.
void truncateTo(int fd, std::uint64_t bytes);

// True for a regular file open for reading and writing, not in append mode: one that records can
// be written into at any offset and read back from.
bool readWriteRegularFile(int fd);

// Tells the kernel the file will be read from start to end (a larger read-ahead). A hint only:
// failures are ignored.
void adviseSequential(int fd) noexcept;

} // namespace vellisto::file_io
