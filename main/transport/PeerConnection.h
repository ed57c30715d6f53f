#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace vellisto {

struct FolderTransferOffer;
struct ReceiverReply;

// Bytes made ready for the wire ahead of their send (PeerConnection::prepare). What they hold is
// the connection's business; the caller keeps them, hands them to sendPrepared once, and may then
// reuse the object.
struct PreparedBytes {
    std::vector<std::uint8_t> bytes;
};

// One connection to a receiver, as the conversation needs it. Every operation is deadline-guarded
// by the connection itself and fails with a NetworkError (or the product's own TransferError);
// cancelling the awaiting coroutine cancels the connection. The operations are awaited one at a
// time, from whichever thread the caller runs on.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    // Connects, completes TLS with the pairing key and checks the pairing.
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) = 0;
    virtual asio::awaitable<ReceiverReply> receiveReply() = 0;
    virtual asio::awaitable<void> send(std::span<const std::uint8_t> bytes) = 0;

    // The same in two steps, so that the work of making the next bytes ready for the wire can be
    // done on another thread while these go out: `prepare` (synchronous) makes `bytes` ready,
    // `sendPrepared` sends them as send() would have. Prepared bytes are sent in the order they
    // were prepared, each once, or the connection is cancelled. `prepare` may run on any thread,
    // alongside a sendPrepared of bytes prepared before but alongside no other operation. By
    // default `prepare` keeps a copy and `sendPrepared` sends it.
    virtual void prepare(std::span<const std::uint8_t> bytes, PreparedBytes& into);
    virtual asio::awaitable<void> sendPrepared(PreparedBytes& prepared);

    // Closes the connection; safe to call more than once, from any thread.
    virtual void cancel() noexcept = 0;
};

} // namespace vellisto
