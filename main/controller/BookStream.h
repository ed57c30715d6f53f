#pragma once

#include "platform/Cancellation.h"
#include "selection/SourceFolder.h"
#include "transport/PeerConnection.h"

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <span>

namespace vellisto {

// The largest piece of a book read and sent at once, and how many bytes are sent between two
// progress reports (a book's end is always reported).
inline constexpr std::int64_t maximumPieceBytes = 262'144;
inline constexpr std::int64_t streamProgressBytes = 4'194'304;

// Sends one book of `folder` through `connection` in pieces of at most 256 KiB. The pieces are
// read and made ready for the wire (PeerConnection::prepare) on `readers`, a few ahead and one
// after another, while the one before them goes out. The book is verified unchanged before its
// last piece is sent, once everything before it was sent (the last piece is then not sent if the
// book changed); a piece that cannot be read whole fails with `changedFile`, after the pieces
// before it were sent. `reportProgress` receives byte counts (at least every 4 MiB and at the end
// of the book) on the calling coroutine's thread; `check` runs before every piece and every
// report. Run it where the connection's operations take no hop (the I/O executor, for the
// system's connections), and out of reach of the caller's cancellation: it waits for its work on
// the pool before it ends, which a cancelled coroutine cannot.
asio::awaitable<void> streamBook(const SourceFolder::File& file, const SourceFolder& folder, PeerConnection& connection,
    asio::thread_pool& readers, CancellationCheck check, std::function<void(std::int64_t)> reportProgress);

// Reads exactly `bytes.size()` bytes unless the file ends first; returns the count read.
std::size_t readPiece(int fd, std::span<std::uint8_t> bytes);

} // namespace vellisto
