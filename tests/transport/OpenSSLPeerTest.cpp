// The connection against OpenSSL's own s_server, a peer this project did not write.

#include "transport/LocalConnection.h"

#include "platform/Hex.h"
#include "platform/TransferError.h"
#include "transport/NetworkError.h"
#include "transport/Support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;

    // s_server on an ephemeral loopback port, its standard input held open so it keeps running.
    struct Server {
        // Returns once the server has reported its port, so a client can connect straight away. If
        // the output ends without an ACCEPT line, `port` stays 0, which is why the tests check it
        // before connecting.
        explicit Server(std::vector<std::string> options)
        {
            // Port 0 lets the system pick a free one. With `-naccept 1` the server takes a single
            // connection and ends, so every connection needs a Server of its own.
            std::vector<std::string> arguments { "openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1" };
            arguments.insert(arguments.end(), options.begin(), options.end());
            process.emplace(arguments, true); // ACCEPT is reported on standard error
            while (auto line = process->readLine()) {
                if (line->starts_with("ACCEPT ")) {
                    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
                    break;
                }
            }
        }
        // Optional because the process can start only after the constructor's body has put the
        // arguments together.
        std::optional<Process> process;
        std::uint16_t port = 0;
    };

    // Options for a server that knows the key and has no certificate. The key is passed in hex, as
    // `-psk` expects, and `more` adds the protocol version, suite and ALPN value that differ
    // between cases.
    std::vector<std::string> pskOptions(const Key& key, std::vector<std::string> more)
    {
        std::vector<std::string> options { "-nocert", "-psk", hex::encode(key), "-psk_identity",
            "vellisto-folder-transfer-v2" };
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    // Runs only the connection's start and turns its ending into text, so that success and each
    // kind of failure can be compared with one expected string.
    std::string outcomeOf(asio::io_context& io, LocalConnection& connection)
    {
        try {
            run(io, connection.start());
        } catch (const TransferError& e) {
            return e.message;
        } catch (const NetworkError&) {
            return "network error";
        } catch (const std::exception& e) {
            // The prefix keeps an unforeseen exception from matching an expected text.
            return std::string("other error: ") + e.what();
        }
        return "paired";
    }

    TEST(OpenSSLPeerTest, PairsWithTheSameSuiteKeyAndProtocolAndCarriesBytes)
    {
        const auto key = testKey();
        Server server(
            pskOptions(key, { "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v2" }));
        ASSERT_NE(server.port, 0);
        asio::io_context io;
        LocalConnection connection(io.get_executor(), HostEndpoint { "127.0.0.1", server.port }, std::span(key));
        ASSERT_EQ(outcomeOf(io, connection), "paired");
        // The newline completes the line, so that readLine() can hand it back below.
        const std::string text = "through s_server\n";
        run(io, connection.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        // s_server reports the session, then writes what it received.
        bool seen = false;
        // `seen` takes the result of each comparison. Other lines are passed over, and if the
        // output ends first it is left false.
        while (auto line = server.process->readLine())
            if ((seen = *line == "through s_server"))
                break;
        EXPECT_TRUE(seen);
        connection.cancel();
    }

    TEST(OpenSSLPeerTest, ServersThatDoNotMatchNeverPair)
    {
        const auto key = testKey();
        // The process ID keeps test processes running at the same time out of each other's folder.
        const auto folder = std::filesystem::temp_directory_path() / ("transport-cert-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const auto certificate = (folder / "cert.pem").string();
        const auto privateKey = (folder / "key.pem").string();
        // Only the case with certificate suites uses this pair. `-nodes` leaves the key
        // unencrypted, so s_server can load it without asking for a passphrase.
        ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=peer "
                               "-days 1 -keyout "
                      + privateKey + " -out " + certificate + " 2>/dev/null")
                                  .c_str()),
            0);

        struct Case {
            std::string_view name;
            std::vector<std::string> options;
            std::string expected;
        };
        // Expected only where the handshake itself succeeds: a server started without `-alpn`
        // ignores the client's offer, so the connection has to notice that no protocol was agreed.
        // In the other cases the handshake fails, which shows as a network error.
        const std::string notPaired = "The device didn’t pass the pairing check.";
        const Case cases[] = {
            { .name = "only TLS 1.3",
                .options = pskOptions(key, { "-tls1_3", "-alpn", "vellisto-folder-transfer-v2" }),
                .expected = "network error" },
            { .name = "only certificate suites",
                .options = { "-tls1_2", "-cert", certificate, "-key", privateKey, "-cipher",
                    "ECDHE-ECDSA-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v2" },
                .expected = "network error" },
            { .name = "another key",
                .options = pskOptions(testKey(42),
                    { "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v2" }),
                .expected = "network error" },
            { .name = "no ALPN",
                .options = pskOptions(key, { "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256" }),
                .expected = notPaired },
            { .name = "another ALPN value",
                .options = pskOptions(
                    key, { "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v3" }),
                .expected = "network error" }, // s_server ends the handshake with no_application_protocol
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh server for each case, as the one before ends after its single connection.
            Server server(c.options);
            ASSERT_NE(server.port, 0);
            asio::io_context io;
            LocalConnection connection(io.get_executor(), HostEndpoint { "127.0.0.1", server.port }, std::span(key));
            EXPECT_EQ(outcomeOf(io, connection), c.expected);
        }
        // Removed only after the loop, since the certificate case starts its server from these
        // files.
        std::filesystem::remove_all(folder);
    }

} // namespace
} // namespace vellisto::test
