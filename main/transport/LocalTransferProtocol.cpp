#include "transport/LocalTransferProtocol.h"

#include "platform/SecretMemory.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vellisto::LocalTransferProtocol {

namespace {

    constexpr std::uint16_t cipher = 0x00A8; // TLS_PSK_WITH_AES_128_GCM_SHA256
    constexpr const char* cipherName = "PSK-AES128-GCM-SHA256";

    // The identity as a C string for OpenSSL, which sends it without the terminator.
    constexpr char identity[] = "vellisto-folder-transfer-v2";
    static_assert(sizeof(identity) - 1 == applicationProtocol.size());

    // The ALPN list in wire form: one length byte, then the name.
    constexpr unsigned char alpnList[] = { 27, 'v', 'e', 'l', 'l', 'i', 's', 't', 'o', '-', 'f', 'o', 'l', 'd', 'e',
        'r', '-', 't', 'r', 'a', 'n', 's', 'f', 'e', 'r', '-', 'v', '2' };
    static_assert(sizeof(alpnList) == 1 + applicationProtocol.size());

    // The key lives in the context's extra data, out of core dumps, and is wiped when the
    // context is freed.
    void freeKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*)
    {
        secrets::release(key, keyBytes);
    }

    int keyIndex()
    {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKey);
        return index;
    }

    const unsigned char* keyOf(SSL* connection)
    {
        auto* context = SSL_get_SSL_CTX(connection);
        return static_cast<const unsigned char*>(SSL_CTX_get_ex_data(context, keyIndex()));
    }

    unsigned int clientKey(SSL* connection, const char*, char* identityOut, unsigned int maximumIdentity,
        unsigned char* pskOut, unsigned int maximumPSK)
    {
        const auto* key = keyOf(connection);
        if (!key || maximumIdentity < sizeof(identity) || maximumPSK < keyBytes)
            return 0;
        std::memcpy(identityOut, identity, sizeof(identity));
        std::memcpy(pskOut, key, keyBytes);
        return keyBytes;
    }

    unsigned int serverKey(SSL* connection, const char* presented, unsigned char* pskOut, unsigned int maximumPSK)
    {
        const auto* key = keyOf(connection);
        // A client under any other identity gets no key, and so no handshake.
        if (!key || !presented || std::strcmp(presented, identity) != 0 || maximumPSK < keyBytes)
            return 0;
        std::memcpy(pskOut, key, keyBytes);
        return keyBytes;
    }

    int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
        unsigned int offeredLength, void*)
    {
        // Walk the client's list; anything but our exact name ends the handshake.
        for (unsigned int at = 0; at < offeredLength;) {
            const unsigned int length = offered[at];
            if (at + 1 + length > offeredLength)
                break;
            if (length == applicationProtocol.size()
                && std::memcmp(offered + at + 1, applicationProtocol.data(), length) == 0) {
                *out = offered + at + 1;
                *outLength = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            at += 1 + length;
        }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }

    Context makeContext(const SSL_METHOD* method, std::span<const std::uint8_t, keyBytes> key)
    {
        Context context(SSL_CTX_new(method));
        if (!context)
            throw std::bad_alloc();
        auto* ctx = context.get();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        // Exactly one suite in the list: the TLS 1.3 suites go too, though 1.3 is never spoken.
        if (SSL_CTX_set_cipher_list(ctx, cipherName) != 1 || SSL_CTX_set_ciphersuites(ctx, "") != 1)
            throw std::bad_alloc();
        // No certificates on either side: the PSK suite authenticates both ends.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // No resumption of any kind: every connection proves the key afresh.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx, 0);

        auto* copy = static_cast<unsigned char*>(secrets::allocate(keyBytes));
        std::copy(key.begin(), key.end(), copy);
        if (SSL_CTX_set_ex_data(ctx, keyIndex(), copy) != 1) {
            secrets::release(copy, keyBytes);
            throw std::bad_alloc();
        }
        return context;
    }

} // namespace

void ContextDeleter::operator()(ssl_ctx_st* context) const noexcept
{
    SSL_CTX_free(context);
}

Context parameters(std::span<const std::uint8_t, keyBytes> key)
{
    auto context = makeContext(TLS_client_method(), key);
    SSL_CTX_set_psk_client_callback(context.get(), clientKey);
    // Returns 0 on success, unlike the rest of OpenSSL.
    if (SSL_CTX_set_alpn_protos(context.get(), alpnList, sizeof(alpnList)) != 0)
        throw std::bad_alloc();
    return context;
}

Context serverParameters(std::span<const std::uint8_t, keyBytes> key)
{
    auto context = makeContext(TLS_server_method(), key);
    SSL_CTX_set_psk_server_callback(context.get(), serverKey);
    SSL_CTX_set_alpn_select_cb(context.get(), selectProtocol, nullptr);
    return context;
}

bool isPaired(const ssl_st* connection) noexcept
{
    if (!connection || !SSL_is_init_finished(connection))
        return false;
    const SSL_CIPHER* negotiated = SSL_get_current_cipher(connection);
    if (!negotiated || SSL_CIPHER_get_protocol_id(negotiated) != cipher)
        return false;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection, &protocol, &length);
    if (!protocol || length != applicationProtocol.size())
        return false;
    return std::memcmp(protocol, applicationProtocol.data(), length) == 0;
}

} // namespace vellisto::LocalTransferProtocol
