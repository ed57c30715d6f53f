#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

    // The body of one frame as its bytes arrive. A header alone costs the peer four bytes, so the
    // memory held for a body follows what has arrived, not what was declared: the buffer starts
    // at `initialBytes` (or the declared length, if smaller) and, each time it is full, grows to
    // twice its size, never past the declared length. So it holds at most about twice the bytes
    // received, plus the first piece.
    class Body {
    public:
        static constexpr std::size_t initialBytes = 65'536;

        explicit Body(std::uint32_t declared, std::size_t initial = initialBytes);

        // Where the next bytes go: the free part of the buffer, grown first if it is full. Empty
        // once the body is complete.
        std::span<std::uint8_t> space();
        // Takes note that the first `count` bytes of the last space() now hold the body's next
        // bytes.
        void received(std::size_t count) noexcept;

        bool complete() const noexcept { return filled_ == declared_; }
        // The bytes received so far; the whole body once complete.
        std::span<const std::uint8_t> bytes() const noexcept { return { buffer_.data(), filled_ }; }
        // The memory held for the body now.
        std::size_t capacity() const noexcept { return buffer_.capacity(); }

    private:
        std::size_t declared_;
        std::size_t initial_;
        std::size_t filled_ = 0;
        std::vector<std::uint8_t> buffer_;
    };

} // namespace Frame

} // namespace vellisto
