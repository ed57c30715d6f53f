#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellisto {

// The framing of every structured message of the conversation, in both directions: the body's
// length as a 4-byte unsigned integer, most significant byte first, then the body. Raw bytes
// (the go-ahead byte, the books) are never framed.
namespace Frame {

    inline constexpr std::size_t headerBytes = 4;

    // The whole frame of `body`. The caller has checked the body against its bound.
    std::string encode(std::string_view body);

    // The body length a frame header declares.
    std::uint32_t declaredLength(std::span<const std::uint8_t, headerBytes> header) noexcept;

} // namespace Frame

} // namespace vellisto
