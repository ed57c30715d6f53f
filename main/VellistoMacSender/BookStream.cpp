#include "VellistoMacSender/BookStream.h"

#include "platform/System.h"

#include <algorithm>
#include <vector>

namespace vellisto {

std::size_t readPiece(int fd, std::span<std::uint8_t> bytes)
{
    return sys::readFully(fd, std::as_writable_bytes(bytes));
}

asio::awaitable<void> streamBook(const SourceFolder::File& file, const SourceFolder& folder, PeerConnection& connection,
    CancellationCheck check, std::function<void(std::int64_t)> reportProgress)
{
    FileDescriptor handle = folder.openFile(file);
    std::int64_t remaining = file.byteCount();
    if (remaining < 1)
        co_return;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(remaining, maximumPieceBytes)));
    std::int64_t unreported = 0;
    while (remaining > 0) {
        checkCancellation(check);
        std::int64_t n = std::min(remaining, maximumPieceBytes);
        std::span<std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(n));
        if (readPiece(handle.get(), bytes) != bytes.size())
            throw SourceFolder::changedFile();
        if (remaining <= maximumPieceBytes)
            SourceFolder::verifyUnchanged(handle, file);
        co_await connection.send(bytes);
        if (unreported + n >= streamProgressBytes || n == remaining) {
            checkCancellation(check);
            reportProgress(unreported + n);
            unreported = 0;
        } else {
            unreported += n;
        }
        remaining -= n;
    }
}

} // namespace vellisto
