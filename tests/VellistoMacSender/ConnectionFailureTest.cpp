// What a send to a known address says when the connection does not start, from real connections
// on loopback: a closed port, a peer that holds another key, a peer that never answers.

#include "VellistoMacSender/FailureMessage.h"
#include "transport/LocalConnection.h"
#include "transport/NetworkError.h"
#include "transport/Support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    using test::ScriptedPeer;

    // A loopback port that was free a moment ago and that nobody listens on now.
    std::uint16_t closedPort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which has the kernel pick a free one;
        // `getsockname` then reads back which. The socket is bound but never listens, so a
        // connection to that port is refused once it is closed.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    std::string startFailure(std::uint16_t port, std::chrono::milliseconds startDeadline = std::chrono::seconds(8))
    {
        // Runs one start to its end on a loop of its own and returns the text for its failure. A
        // start that succeeds gives "started", which matches none of the expected texts and so
        // shows up plainly in the comparison.
        asio::io_context io;
        const auto key = test::testKey();
        LocalConnectionDeadlines deadlines;
        deadlines.start = startDeadline;
        LocalConnection connection(io.get_executor(), HostEndpoint { "127.0.0.1", port }, key, nullptr, deadlines);
        try {
            test::run(io, connection.start());
        } catch (...) {
            return connectionFailureMessage(std::current_exception(), "127.0.0.1:" + std::to_string(port));
        }
        return "started";
    }

    TEST(ConnectionFailure, EachCauseSaysWhatHappened)
    {
        {
            SCOPED_TRACE("refused");
            const auto port = closedPort();
            EXPECT_EQ(startFailure(port),
                "Nothing at 127.0.0.1:" + std::to_string(port)
                    + " accepts the connection. Check the address and the port, and that Tarnquill is open on the "
                      "device.");
        }
        {
            SCOPED_TRACE("another key");
            // `startFailure` connects with `testKey()`, so the two ends hold different keys and
            // the connection fails although the port answers.
            ScriptedPeer peer({ .key = test::testKey(9) }, [](SSL*, int) {});
            EXPECT_EQ(startFailure(peer.port()),
                "The device at 127.0.0.1:" + std::to_string(peer.port())
                    + " isn’t paired with this computer. Pair it in Tarnquill, then try again.");
            peer.join();
        }
        {
            SCOPED_TRACE("no answer");
            // Takes the connection and says nothing; the deadline is the test's, not the product's.
            ScriptedPeer peer({ .handshake = false }, [](SSL*, int socket) {
                char byte = 0;
                // `recv` returns 0 or less once the other end is gone, which happens when
                // `startFailure` returns and its connection is destroyed. That ends the loop, and
                // `join` below can return.
                while (::recv(socket, &byte, 1, 0) > 0) { }
            });
            // The peer accepts but never begins the handshake, so only the deadline can end this
            // start. At 200 ms the test doesn't sit through the default 8 seconds.
            EXPECT_EQ(startFailure(peer.port(), std::chrono::milliseconds(200)),
                "The device at 127.0.0.1:" + std::to_string(peer.port())
                    + " didn’t answer. Check that Tarnquill is open on it and that both devices are on the same "
                      "network.");
            peer.join();
        }
    }

    TEST(ConnectionFailure, OtherErrorsKeepTheirFailureMessage)
    {
        // The address is passed in both calls but must not appear in the text: these errors say
        // nothing about the device, so they keep the general wording.
        EXPECT_EQ(connectionFailureMessage(
                      std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), "host:1"),
            "There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again.");
        EXPECT_EQ(connectionFailureMessage(
                      std::make_exception_ptr(NetworkError(asio::error::make_error_code(asio::error::network_down))),
                      "host:1"),
            "The connection was interrupted. Try sending again.");
    }

} // namespace
} // namespace vellisto
