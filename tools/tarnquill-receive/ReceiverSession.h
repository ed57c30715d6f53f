#pragma once

#include "tarnquill-receive/Library.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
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
};

using EventSink = std::function<void(const nlohmann::ordered_json& event)>;

// Speaks the receiving end of one connection: handshake and pairing check, the offer, the
// answer, the requests and the books, and the totals. Reports every step through `emit`; a
// failure ends the connection with an "error" event and never stops the server. `library` is
// unused when books are discarded.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, asio::ssl::context& context,
    const ReceiverBehaviour& behaviour, Library* library, EventSink emit);

} // namespace tarnquill::receive
