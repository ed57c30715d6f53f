#pragma once

#include <chrono>

namespace vellisto {

// How long each operation of a LocalConnection may take before it fails with the time-out
// message. The defaults are the product's; tests pass shorter ones.
struct LocalConnectionDeadlines {
    std::chrono::steady_clock::duration start = std::chrono::seconds(8); // until ready and paired
    std::chrono::steady_clock::duration sendOffer = std::chrono::seconds(30); // the whole offer frame
    std::chrono::steady_clock::duration send = std::chrono::seconds(30); // one call of send
    std::chrono::steady_clock::duration receiveReply = std::chrono::seconds(120); // header, body, decoding
};

} // namespace vellisto
