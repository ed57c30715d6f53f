/*
 * Converts between a body's size and its four header bytes; encode and declaredLength must agree
 * on byte order, or the reader misjudges where a body ends.
 */
#include "transport/Frame.h"

namespace vellisto::Frame {

std::string encode(std::string_view body)
{
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(headerBytes + body.size());
    // Each cast keeps the low eight bits: 258 gives 0, 0, 1, 2.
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

} // namespace vellisto::Frame
