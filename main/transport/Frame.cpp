/*
 * Builds outgoing frames in one string and gathers an incoming body in pieces: a reader fills
 * space(), reports the count to received(), and repeats until complete.
 */
#include "transport/Frame.h"

#include <algorithm>

namespace vellisto::Frame {

std::string encode(std::string_view body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(headerBytes + body.size());
    // Each cast keeps the low 8 bits: a 258-byte body gives 0, 0, 1, 2.
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame += body;
    return frame;
}

std::uint32_t declaredLength(std::span<const std::uint8_t, headerBytes> header) noexcept
{
    return (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) | (std::uint32_t(header[2]) << 8)
        | std::uint32_t(header[3]);
}

// The first size is at least 1, since doubling an empty buffer would leave it empty.
Body::Body(std::uint32_t declared, std::size_t initial)
    : declared_(declared)
    , initial_(std::max<std::size_t>(initial, 1))
{
}

// Growing replaces the buffer, so spans taken earlier from here or bytes() then dangle.
std::span<std::uint8_t> Body::space()
{
    if (filled_ == buffer_.size() && filled_ < declared_) {
        // With 200,000 declared and 65,536 initial, the sizes are 65,536, 131,072, 200,000.
        const std::size_t grown = std::min(declared_, std::max(initial_, 2 * buffer_.size()));
        // Exactly the new size: a vector left to itself may take more than it was asked for.
        std::vector<std::uint8_t> larger;
        larger.reserve(grown);
        larger.assign(buffer_.begin(), buffer_.end());
        larger.resize(grown);
        buffer_ = std::move(larger);
    }
    return std::span(buffer_).subspan(filled_);
}

void Body::received(std::size_t count) noexcept
{
    filled_ = std::min(filled_ + count, buffer_.size());
}

} // namespace vellisto::Frame
