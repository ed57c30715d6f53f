#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// OpenSSL's own types, declared here so that users of the constants need not see OpenSSL.
struct ssl_ctx_st;
struct ssl_st;

namespace vellisto {

// What a receiver must match to talk to this sender over the local network. A connection is
// authenticated by the pairing key alone, used as a TLS 1.2 pre-shared key; there are no
// certificates.
namespace LocalTransferProtocol {

    // DNS-SD type that receivers advertise and discovery browses for.
    inline constexpr std::string_view service = "_vellisto-books._tcp";

    // Upper bounds of the JSON body of the two framed messages.
    inline constexpr std::size_t maximumOfferBytes = 1'048'576;
    inline constexpr std::size_t maximumReplyBytes = 4096;

    // The only ALPN value offered and accepted; the same 27 bytes are the PSK identity.
    inline constexpr std::string_view applicationProtocol = "vellisto-folder-transfer-v2";

    // Length of a pairing key.
    inline constexpr std::size_t keyBytes = 32;

    struct ContextDeleter {
        void operator()(ssl_ctx_st* context) const noexcept;
    };
    using Context = std::unique_ptr<ssl_ctx_st, ContextDeleter>;

    // A fresh client context for `key`: TLS 1.2 only, the single suite PSK-AES128-GCM-SHA256,
    // the ALPN value above, the key as PSK under that identity, no certificates, no tickets and
    // no session cache. Each call builds a new context holding its own copy of the key, wiped
    // when the context is freed. Throws std::bad_alloc when OpenSSL runs out of memory.
    Context parameters(std::span<const std::uint8_t, keyBytes> key);

    // The same configuration for the receiving end: accepts only a client that offers the
    // ALPN value above and presents the identity above with the same key.
    Context serverParameters(std::span<const std::uint8_t, keyBytes> key);

    // True only when the finished handshake of `connection` negotiated suite 0x00A8 and exactly
    // the ALPN value above. False for anything else, including no handshake at all.
    bool isPaired(const ssl_st* connection) noexcept;

} // namespace LocalTransferProtocol

} // namespace vellisto
