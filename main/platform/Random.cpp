/*
 * Draws bytes from OpenSSL's generator and shapes sixteen of them into UUID text; a failed draw
 * throws, so the zeroed array never becomes a UUID.
 */
#include "platform/Random.h"

#include "platform/Hex.h"

#include <openssl/rand.h>
#include <stdexcept>

namespace vellisto {

void randomBytes(std::span<std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes available");
}

std::string randomUUID()
{
    std::array<std::uint8_t, 16> b {};
    randomBytes(b);
    // The high half becomes the version: 0xC3 turns into 0x43, so the third group starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, A or
    // B.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    const std::span<const std::uint8_t> bytes(b);
    const auto part = [&](std::size_t offset, std::size_t count) {
        return hex::encode(bytes.subspan(offset, count), hex::Letters::upper);
    };
    return part(0, 4) + "-" + part(4, 2) + "-" + part(6, 2) + "-" + part(8, 2) + "-" + part(10, 6);
}

} // namespace vellisto
