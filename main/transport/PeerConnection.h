#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>

namespace vellisto {

struct FolderTransferOffer;
struct ReceiverReply;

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

    // Closes the connection; safe to call more than once, from any thread.
    virtual void cancel() noexcept = 0;
};

} // namespace vellisto
