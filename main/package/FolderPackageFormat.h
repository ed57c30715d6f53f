#pragma once

#include "messages/FolderTransferOffer.h"
#include "platform/Cancellation.h"
#include "platform/LocalizedError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

// The single-file package: magic, header length, header digest, the offer as sorted compact JSON,
// then every book's bytes followed by their SHA-256. Records carry no names or lengths of their
// own; the header's `files` says where each one lies. Writer and reader describe the same bytes.
//
// Handles are plain descriptors owned by the caller: the writers write at the current position,
// the readers position the package themselves, nothing closes a descriptor. Every read is
// preceded by the cancellation check, so a stop ends a long copy within one piece of 1 MiB.
namespace vellisto::FolderPackageFormat {

inline constexpr std::string_view fileExtension = "vellistotransfer";
inline constexpr std::string_view contentType = "com.quenmoor.vellisto.transfer";
// Most content bytes of all books in one package (digests not counted).
inline constexpr std::uint64_t maximumBytes = 8'589'934'592;

inline constexpr std::size_t hashBytes = 32;
inline constexpr std::size_t maximumHeaderBytes = 1'048'576;
inline constexpr std::size_t pieceBytes = 1'048'576;

using Digest = std::array<std::uint8_t, hashBytes>;

// Up to bytes.size() bytes into `bytes`; 0 at the end. Errors are thrown.
using ReadFunction = std::function<std::size_t(std::span<std::uint8_t> bytes)>;
// All of the bytes, or throws.
using WriteFunction = std::function<void(std::span<const std::uint8_t> bytes)>;
// Bytes of the piece just written.
using Progress = std::function<void(std::int64_t bytes)>;

class Failure : public LocalizedError {
public:
    enum Code {
        invalid, // not a well-formed package, or it (or a book being copied) ends early
        damaged, // a book does not match the digest stored after it
    };
    explicit Failure(Code code);
    const Code code;
};

struct Index {
    FolderTransferOffer offer;
    std::vector<std::uint64_t> offsets; // absolute offset of the first byte of each book
    std::uint64_t packageBytes = 0;
};

// Magic, length, digest and header JSON (44 + L bytes). Throws `invalid`, before writing
// anything, if the JSON is empty or longer than 1 MiB.
void writeHeader(const FolderTransferOffer& offer, int output);

// Exactly `count` bytes from the input's position to `output`, then their digest. `invalid` if
// the input ends early; the complete pieces before the short one are already written. Into a
// regular file open for reading and writing the kernel copies the bytes and the digest is taken
// from what was written (BookRecordWriter, which also writes many books at once).
void writeBook(
    int input, std::int64_t count, int output, const Progress& progress, const CancellationCheck& cancelled = {});

// Reads and checks the header and computes where every book lies; reads no book byte.
Index readIndex(int package, const CancellationCheck& cancelled = {});

// Copies the book at `offset` to `output` and checks it against its stored digest: `damaged` on a
// mismatch (the bytes have been written to `output` already; the caller discards them),
// `invalid` if the package ends early.
void readBook(int package, std::uint64_t offset, std::int64_t count, const WriteFunction& output,
    const CancellationCheck& cancelled = {});
void readBook(
    int package, std::uint64_t offset, std::int64_t count, int output, const CancellationCheck& cancelled = {});

// Exactly `count` bytes by repeated calls of `read`, each asking only for what is missing;
// `invalid` if it returns nothing first.
std::vector<std::uint8_t> readExactly(
    std::int64_t count, const ReadFunction& read, const CancellationCheck& cancelled = {});

// The copy loop of both directions: pieces of at most 1 MiB, each written, then hashed, then
// reported. Returns the digest of everything copied.
Digest copyBook(const ReadFunction& input, std::int64_t count, const WriteFunction& output, const Progress& progress,
    const CancellationCheck& cancelled = {});

} // namespace vellisto::FolderPackageFormat
