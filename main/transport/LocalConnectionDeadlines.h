#pragma once

#include <chrono>

namespace vellisto {

// How long each operation of a LocalConnection may take before it fails with the time-out
// message. The defaults are the product's; tests pass shorter ones.
struct LocalConnectionDeadlines {
    using Duration = std::chrono::steady_clock::duration;

    Duration start = std::chrono::seconds(8); // until connected, handshaken and paired
    Duration sendOffer = std::chrono::seconds(30); // the whole offer frame
    Duration send = std::chrono::seconds(30); // one call of send
    Duration receiveReply = std::chrono::seconds(120); // header, body and decoding
};

} // namespace vellisto
