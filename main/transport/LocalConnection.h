#pragma once

#include "discovery/ServiceResolver.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/TransferError.h"
#include "transport/LocalConnectionDeadlines.h"
#include "transport/LocalTransferProtocol.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vellisto {

// The receiver finished the handshake but is not paired under this key (another protocol or suite).
class NotPairedError : public TransferError {
public:
    NotPairedError();
};

// An operation's deadline passed: the receiver did not answer in time.
class NoAnswerError : public TransferError {
public:
    NoAnswerError();
};

// One TLS connection to one receiver, as a few awaitable operations that each run against
// their own deadline. Whatever goes wrong inside an operation, the connection is cancelled
// before the error reaches the caller, so a connection that failed once is never used again.
//
// Errors: the connection layer's own failures are NetworkError, wherever they are noticed (a
// receiver that resets the connection during a send as much as during a reply); a stream that
// ends before a whole reply, and the product's refusals and the time-out, are TransferError; a
// decoding error of a reply is nlohmann::json's exception, unchanged; a cancelled calling
// coroutine, or a connection cancelled before the operation failed, ends in CancellationError.
//
// Every operation must be awaited from a coroutine on the executor given at construction, one
// after another (they never overlap). `cancel` may be called from any thread.
class LocalConnection {
public:
    using Key = std::span<const std::uint8_t, LocalTransferProtocol::keyBytes>;

    // Does not connect yet. `resolver` is needed only for a ServiceEndpoint.
    LocalConnection(asio::any_io_executor executor, Endpoint endpoint, Key key,
        std::shared_ptr<ServiceResolver> resolver = nullptr, LocalConnectionDeadlines deadlines = {});
    ~LocalConnection();

    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    const Endpoint& endpoint() const noexcept;

    // Resolves, connects and completes the handshake; returns once the peer proved the key.
    asio::awaitable<void> start();

    // Sends the offer as one frame: its JSON length in four bytes, big-endian, then the JSON.
    // An offer whose JSON is empty or longer than the limit is refused before anything is sent,
    // and the connection is left as it was.
    asio::awaitable<void> sendOffer(const FolderTransferOffer& offer);

    // Sends the bytes as they are, with nothing around them. The bytes must stay valid until
    // the operation completes.
    asio::awaitable<void> send(std::span<const std::uint8_t> data);

    // The same in two steps, so that the next piece can be made ready on another thread while
    // one goes out: `prepare` seals `data` into the TLS records that carry it (`records` is
    // replaced), `sendPrepared` sends records so made, against the deadline of a send. Records go
    // out in the order they were sealed, each once, or the connection is cancelled. `prepare`
    // may run on any thread, alongside a sendPrepared of earlier records but alongside no other
    // operation; it throws as an operation does (and cancels the connection) when the TLS
    // session has failed.
    void prepare(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& records);
    asio::awaitable<void> sendPrepared(std::span<const std::uint8_t> records);

    // Reads one reply frame and decodes it.
    asio::awaitable<ReceiverReply> receiveReply();

    // Closes the connection at once; every pending operation ends promptly. Safe at any time,
    // from any thread, and more than once.
    void cancel() noexcept;

private:
    struct State;

    asio::awaitable<std::vector<std::uint8_t>> receiveExactly(std::size_t count);
    asio::awaitable<void> transmit(std::span<const std::uint8_t> bytes, bool sealed);
    template<typename Result>
    asio::awaitable<Result> withDeadline(
        LocalConnectionDeadlines::Duration deadline, asio::awaitable<Result> operation);

    std::shared_ptr<State> state_;
};

} // namespace vellisto
