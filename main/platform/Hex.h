#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Bytes as hexadecimal digits, two a byte, the high digit first.
namespace vellisto::hex {

enum class Letters { lower, upper };

std::string encode(std::span<const std::uint8_t> bytes, Letters letters = Letters::lower);

// Reads exactly 2 × out.size() digits of either case into `out`. False for any other length or
// any character that is not a digit; `out` is then left partly written.
bool decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

} // namespace vellisto::hex
