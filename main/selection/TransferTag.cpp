#include "selection/TransferTag.h"

#include "platform/Hex.h"

#include <algorithm>
#include <array>
#include <new>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vellisto {

std::string transferTag(std::span<const std::uint8_t> key, std::string_view message, std::size_t length)
{
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac {};
    unsigned int macLength = 0;
    // OpenSSL reads a null key pointer as "keep the previous key"; an empty key needs a real one.
    static const std::uint8_t emptyKey = 0;
    const std::uint8_t* keyBytes = key.empty() ? &emptyKey : key.data();
    static const unsigned char emptyMessage = 0;
    const auto* messageBytes = message.empty() ? &emptyMessage : reinterpret_cast<const unsigned char*>(message.data());
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), messageBytes, message.size(), mac.data(), &macLength)
        == nullptr)
        throw std::bad_alloc(); // only an allocation failure inside OpenSSL gets here

    const std::size_t kept = std::min<std::size_t>(length, macLength);
    return hex::encode(std::span(mac).first(kept));
}

} // namespace vellisto
