#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// The package code's thin layer over read, write and lseek: interrupted calls are retried and
// every failure becomes a std::system_error carrying errno, so callers never read errno.
namespace vellisto::file_io {

// Up to bytes.size() bytes; 0 only at the end of the file.
std::size_t readSome(int fd, std::span<std::uint8_t> bytes);

// All of `bytes`, or throws.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

// Absolute position; throws if it fails or does not fit the platform's offset.
void seekTo(int fd, std::uint64_t offset);

// Moves to the end and returns the size.
std::uint64_t seekToEnd(int fd);

[[noreturn]] void throwErrno(const char* what);

} // namespace vellisto::file_io
