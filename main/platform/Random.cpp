/*
 * Fills buffers from OpenSSL's generator and formats sixteen such bytes as an upper-case version 4
 * UUID.
 */
#include "platform/Random.h"

#include <cstdio>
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
    // The high nibble becomes the version: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become the variant, 10: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
        b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace vellisto
