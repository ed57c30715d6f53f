// What a send to a known address says when the connection does not start, from real connections
// on loopback: a closed port, a peer that holds another key, a peer that never answers. And what
// the controller says when the receiver goes away in the middle of a transfer: a reset during a
// book, at the go-ahead or while a reply is awaited is an interrupted connection, never a problem
// with the selection or the disk; a stream that ends while a reply is awaited says so.

#include "controller/FailureMessage.h"
#include "controller/FolderSender.h"
#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SystemServices.h"
#include "platform/TestRuntime.h"
#include "transport/LocalConnection.h"
#include "transport/NetworkError.h"
#include "transport/PeerConnection.h"
#include "transport/Support.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    using test::ScriptedPeer;

    // A loopback port that was free a moment ago and that nobody listens on now.
    std::uint16_t closedPort()
    {
        // The port in the address stays zero, so bind has the system pick a free one and
        // getsockname reads it back. The socket never listens, and after the close a connection to
        // that port is refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Runs one real connection's start to its end on an event loop of its own and gives the
    // message a user would read. A start that succeeds gives "started", which matches none of the
    // expected messages, so it fails the comparison.
    std::string startFailure(std::uint16_t port, std::chrono::milliseconds startDeadline = std::chrono::seconds(8))
    {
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
            // Kept in a variable because every call to closedPort may give another port, and the
            // message must name the one that was tried.
            const auto port = closedPort();
            EXPECT_EQ(startFailure(port),
                "Nothing at 127.0.0.1:" + std::to_string(port)
                    + " accepts the connection. Check the address and the port, and that Tarnquill is open on the "
                      "device.");
        }
        {
            SCOPED_TRACE("another key");
            // The peer's key differs from the one startFailure uses, so the handshake fails and
            // the empty script has nothing to do.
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
                // Reads until recv returns zero or an error, which comes once the other side gives
                // up and closes. This keeps the socket open past the deadline and lets the join
                // below return.
                while (::recv(socket, &byte, 1, 0) > 0) { }
            });
            EXPECT_EQ(startFailure(peer.port(), std::chrono::milliseconds(200)),
                "The device at 127.0.0.1:" + std::to_string(peer.port())
                    + " didn’t answer. Check that Tarnquill is open on it and that both devices are on the same "
                      "network.");
            peer.join();
        }
    }

    // Neither a full disk nor a network that went down is about reaching the address, so both keep
    // the general text and host:1 does not appear in it.
    TEST(ConnectionFailure, OtherErrorsKeepTheirFailureMessage)
    {
        EXPECT_EQ(connectionFailureMessage(
                      std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), "host:1"),
            "There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.");
        EXPECT_EQ(connectionFailureMessage(
                      std::make_exception_ptr(NetworkError(asio::error::make_error_code(asio::error::network_down))),
                      "host:1"),
            "The connection was interrupted. Try sending again.");
    }

    // A real connection whose go-ahead waits until `peerGone` holds, so that the peer's reset
    // comes before the byte is written rather than racing it.
    class HeldGoAhead final : public PeerConnection {
    public:
        HeldGoAhead(std::unique_ptr<PeerConnection> connection, std::function<bool()> peerGone)
            : connection_(std::move(connection))
            , peerGone_(std::move(peerGone))
        {
        }

        asio::awaitable<void> start() override { return connection_->start(); }
        asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) override
        {
            return connection_->sendOffer(offer);
        }
        asio::awaitable<ReceiverReply> receiveReply() override { return connection_->receiveReply(); }
        asio::awaitable<void> send(std::span<const std::uint8_t> bytes) override
        {
            // Asks every millisecond and gives the executor back between the questions, so other
            // work goes on while the byte is held. Once peerGone_ holds, the loop ends at its
            // first test and later sends pass straight through.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!peerGone_()) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_await connection_->send(bytes);
        }
        void prepare(std::span<const std::uint8_t> bytes, PreparedBytes& into) override
        {
            connection_->prepare(bytes, into);
        }
        asio::awaitable<void> sendPrepared(PreparedBytes& prepared) override
        {
            return connection_->sendPrepared(prepared);
        }
        void cancel() noexcept override { connection_->cancel(); }

    private:
        std::unique_ptr<PeerConnection> connection_;
        std::function<bool()> peerGone_;
    };

    // The system's services with the test key, and the one peer on loopback as the receiver found.
    class LoopbackSystem final : public SystemServices {
    public:
        LoopbackSystem(Runtime runtime, std::uint16_t port, std::function<bool()> holdGoAheadUntil)
            : SystemServices(std::move(runtime))
            , port_(port)
            , holdGoAheadUntil_(std::move(holdGoAheadUntil))
        {
        }

        // The handshake needs the same key on both ends, so the stored pairing key of this
        // computer is neither read nor created.
        SecretBytes loadOrCreatePairingKey() override
        {
            const auto key = test::testKey();
            return SecretBytes(key.begin(), key.end());
        }
        std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override
        {
            // Reports its one device before browse returns. The fields other than the name may
            // stay empty, as connect below never looks at the endpoint.
            resultsChanged({ ServiceEndpoint { "Phone", "", "", -1, IPProtocol::unspecified } });
            return std::make_unique<DeviceBrowser>();
        }
        std::unique_ptr<PeerConnection> connect(const Endpoint&, std::span<const std::uint8_t> key) override
        {
            // The endpoint is replaced by the loopback port, while the connection itself is the
            // real one made by the base class.
            auto connection = SystemServices::connect(HostEndpoint { "127.0.0.1", port_ }, key);
            // An empty function means no holding, so only the go-ahead row gets the wrapper.
            if (!holdGoAheadUntil_)
                return connection;
            return std::make_unique<HeldGoAhead>(std::move(connection), holdGoAheadUntil_);
        }

    private:
        std::uint16_t port_;
        std::function<bool()> holdGoAheadUntil_;
    };

    // 64 times 1,048,576 is 67,108,864 bytes, so a peer that stops after 300,000 leaves most of
    // the book unsent and the controller still writing.
    constexpr std::size_t bookBytes = 64 << 20; // more than the sockets on both ends hold

    // The receiver's half of the exchange up to the first book: read the offer, accept it, take
    // the one go-ahead byte, then ask for the book at index 0. The order matters, as each side
    // waits for the other's last message.
    void acceptAndRequest(SSL* ssl)
    {
        test::ScriptedPeer::readOffer(ssl);
        test::ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
        if (test::ScriptedPeer::readExactly(ssl, 1).size() != 1)
            throw std::runtime_error("no go-ahead");
        test::ScriptedPeer::sendReply(ssl, R"({"index":0})");
    }

    // Takes the whole book, so that what follows in a script happens while the controller has
    // nothing left to write and waits for a reply.
    void readBook(SSL* ssl)
    {
        if (test::ScriptedPeer::readExactly(ssl, bookBytes).size() != bookBytes)
            throw std::runtime_error("the book was cut short");
    }

    // Two endings are told apart: a reset gives the interrupted message wherever it strikes, while
    // an orderly end of the stream during a wait for a reply gives the lost one.
    TEST(ConnectionFailure, AReceiverThatGoesAwayInTheMiddleSaysWhatHappened)
    {
        const std::string interrupted = "The connection was interrupted. Try sending again.";
        const std::string ended = "The connection to the device was lost. Send the folder again.";
        struct Case {
            std::string_view name;
            test::ScriptedPeer::Script script;
            bool holdGoAhead; // the go-ahead is written once the peer has gone
            std::string detail;
        };
        const Case cases[] = {
            { .name = "reset during the book",
                .script =
                    [](SSL* ssl, int socket) {
                        acceptAndRequest(ssl);
                        test::ScriptedPeer::readExactly(ssl, 300'000);
                        // Only marks the socket; the reset goes out when it is closed after the
                        // script returns.
                        test::ScriptedPeer::resetOnClose(socket);
                    },
                .holdGoAhead = false,
                .detail = interrupted },
            { .name = "reset at the go-ahead",
                .script =
                    [](SSL* ssl, int socket) {
                        // The script leaves without reading the go-ahead. If that byte were
                        // written before the reset, the failure would show up at a later step, so
                        // this row holds it until the peer has ended.
                        test::ScriptedPeer::readOffer(ssl);
                        test::ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
                        test::ScriptedPeer::resetOnClose(socket);
                    },
                .holdGoAhead = true,
                .detail = interrupted },
            { .name = "reset while the totals are awaited",
                .script =
                    [](SSL* ssl, int socket) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                        test::ScriptedPeer::resetOnClose(socket);
                    },
                .holdGoAhead = false,
                .detail = interrupted },
            { .name = "closing alert while the totals are awaited",
                .script =
                    [](SSL* ssl, int) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                        // Sends TLS's close_notify, an announced end of the stream, without a
                        // reset.
                        SSL_shutdown(ssl);
                    },
                .holdGoAhead = false,
                .detail = ended },
            { .name = "end of stream while the next request is awaited",
                .script =
                    [](SSL* ssl, int) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                    },
                .holdGoAhead = false,
                .detail = ended },
        };

        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/connection-failure-XXXXXX";
        const std::filesystem::path sandbox = ::mkdtemp(pattern);
        std::filesystem::create_directories(sandbox / "Library");
        std::ofstream(sandbox / "Library" / "Big.epub").close();
        // Growing an empty file fills it with zeros, with no need to write 64 MiB here.
        std::filesystem::resize_file(sandbox / "Library" / "Big.epub", bookBytes);
        std::ofstream(sandbox / "Library" / "Small.epub") << "a second book, never asked for";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Made before the host, the system and the sender, and so destroyed after them:
            // peerGone holds a reference to it.
            test::ScriptedPeer peer(c.script);
            std::function<bool()> peerGone;
            if (c.holdGoAhead)
                peerGone = [&peer] { return peer.ended(); };
            RuntimeHost host(testRuntimeThreads());
            LoopbackSystem system(host.runtime(), peer.port(), peerGone);
            HeadlessFrontEnd frontEnd(host.runtime());
            FolderSenderTimings timings;
            timings.discoveryInterval = std::chrono::milliseconds(1);
            timings.discoverySettle = {};
            auto sender = FolderSender::create(host.runtime(), system, frontEnd, timings);
            sender->launch({ "--local-network", (sandbox / "Library").string() });
            // Waits for either ending, so that an unexpected success fails at the checks below
            // instead of using up the 30 seconds. The step is tested first because work() is used
            // without a null check. The job must also be done before the objects it uses go away
            // at the end of the row.
            EXPECT_TRUE(host.runUntil(
                [&] {
                    return (sender->step().is<Step::finished>() || sender->step().is<Step::failed>())
                        && sender->work()->isDone();
                },
                std::chrono::seconds(30)));
            EXPECT_TRUE(sender->step().is<Step::failed>());
            EXPECT_EQ(sender->detail(), c.detail);
            // A script that threw fails the row even when the message was right, and its reason is
            // printed.
            EXPECT_TRUE(peer.join()) << peer.failure();
        }
        std::filesystem::remove_all(sandbox);
    }

} // namespace
} // namespace vellisto
