/*
 * Reads TLS settings back out of contexts built by parameters and serverParameters, and checks
 * that they pin one version and one suite, with resumption off. The same assertions run on each
 * context, so a change to one side alone fails here. No handshake takes place; each SSL object
 * serves only to query ciphers and the pairing check.
 */
#include "transport/LocalTransferProtocol.h"

#include "transport/Support.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace vellisto::test {
namespace {

    // The settings a receiver must match, read back from the contexts themselves.
    TEST(LocalTransferProtocolTest, ContextsOfferOnlyTheOneSuiteOverTLS12WithoutResumption)
    {
        const auto key = testKey();
        const LocalTransferProtocol::Context contexts[] = {
            LocalTransferProtocol::parameters(key),
            LocalTransferProtocol::parameters(key),
            LocalTransferProtocol::serverParameters(key),
        };
        EXPECT_NE(contexts[0].get(), contexts[1].get()); // every call builds its own
        for (const auto& context : contexts) {
            EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
            EXPECT_EQ(SSL_CTX_get_max_proto_version(context.get()), TLS1_2_VERSION);
            EXPECT_EQ(SSL_CTX_get_session_cache_mode(context.get()), SSL_SESS_CACHE_OFF);
            EXPECT_TRUE(SSL_CTX_get_options(context.get()) & SSL_OP_NO_TICKET);

            SSL* connection = SSL_new(context.get());
            ASSERT_NE(connection, nullptr);
            const auto* suites = SSL_get_ciphers(connection);
            std::vector<std::uint16_t> ids;
            // A null list leaves ids empty, so the comparison below fails cleanly. Comparing whole
            // vectors also catches an extra suite.
            for (int i = 0; suites && i < sk_SSL_CIPHER_num(suites); ++i)
                ids.push_back(static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(suites, i))));
            EXPECT_EQ(ids, std::vector<std::uint16_t> { 0x00A8 });
            // Nothing is paired before a handshake has finished.
            EXPECT_FALSE(LocalTransferProtocol::isPaired(connection));
            SSL_free(connection);
        }
        EXPECT_FALSE(LocalTransferProtocol::isPaired(nullptr));
        EXPECT_EQ(LocalTransferProtocol::service, "_vellisto-books._tcp");
        // 27 is the length of "vellisto-folder-transfer-v2", the ALPN value the s_server tests
        // pass as a literal.
        EXPECT_EQ(LocalTransferProtocol::applicationProtocol.size(), 27u);
    }

} // namespace
} // namespace vellisto::test
