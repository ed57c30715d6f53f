#pragma once

#include <cstdint>
#include <string>

namespace vellisto {

// A size as people read it, in decimal units with one decimal from a thousand on ("950 B",
// "12.3 MB", "1.5 GB"), in the user's language.
std::string byteCount(std::int64_t bytes);

// The time left at the current speed, rounded up: seconds under a minute, then minutes, then
// hours and minutes ("About 14 s left", "About 3 min left").
std::string timeLeft(std::int64_t seconds);

} // namespace vellisto
