#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellisto {

// Lower-case hexadecimal of the first `length` bytes (at most 32) of HMAC-SHA256 over the UTF-8
// bytes of `message`, keyed with `key`. Never fails.
std::string transferTag(std::span<const std::uint8_t> key, std::string_view message, std::size_t length = 32);

} // namespace vellisto
