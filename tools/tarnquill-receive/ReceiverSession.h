#pragma once

#include "tarnquill-receive/Library.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarnquill::receive {

// How the receiver answers every connection.
struct ReceiverBehaviour {
    bool decline = false;
    // Books to ask for, in increasing order; nullopt asks for all. Indexes past the end of an
    // offer are left out.
    std::optional<std::vector<std::int64_t>> requests;
    // Read the books and throw their bytes away instead of storing them.
    bool discard = false;
    std::chrono::steady_clock::duration handshakeDeadline = std::chrono::seconds(8);
    // Longest silence of the sender once it is paired.
    std::chrono::steady_clock::duration idleDeadline = std::chrono::seconds(60);
    // Connections that may be in their handshake at once; one more drops the oldest of them.
    std::size_t pendingHandshakes = 16;
    // Longest wait of an offer for the library while another transfer runs: within the 120 s a
    // sender waits for its answer, so that it hears "declined" rather than nothing.
    std::chrono::steady_clock::duration turnDeadline = std::chrono::seconds(100);
    // Paired connections that may wait for their turn at the library: those still to send their
    // offer and those whose offer waits behind the transfer under way. One more makes room by
    // dropping the oldest that has sent no offer; when every one of them has, an offer that would
    // have to wait is declined as busy.
    std::size_t waitingConnections = 16;
    // Descriptors kept free for the library's files and folders: a connection that would leave
    // fewer drops the oldest connection not in a transfer.
    std::size_t descriptorHeadroom = 16;
    // How long accepting pauses when no descriptor is left for a connection at all.
    std::chrono::steady_clock::duration acceptPause = std::chrono::milliseconds(100);
};

using EventSink = std::function<void(const nlohmann::ordered_json& event)>;

// Accepts connections until cancelled and serves them side by side on the acceptor's executor
// (one thread): handshakes run in parallel, at most `pendingHandshakes` of them; paired senders
// read their offers in parallel; one transfer at a time goes into the library, the next offers
// waiting their turn in order of arrival, at most `waitingConnections` paired connections in all
// before theirs. Running out of descriptors never ends the server: it drops the oldest
// connections that are not in a transfer, pausing accepting when there is no descriptor left. Each connection speaks
// the receiving end of the conversation: handshake and pairing check, the offer, the answer, the requests and the
// books, and the totals. Every step is reported through `emit`; a failure ends its connection with an "error" event and
// never stops the server. Cancelling the call ends every connection, so that unfinished books are removed. `library` is
// unused when books are discarded.
asio::awaitable<void> acceptConnections(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& context,
    const ReceiverBehaviour& behaviour, Library* library, EventSink emit);

} // namespace tarnquill::receive
