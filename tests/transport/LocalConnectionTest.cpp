/*
 * Drives a LocalConnection over loopback TCP and TLS against a ScriptedPeer, whose script plays
 * the device with blocking reads and writes while the test runs the connection's coroutines on the
 * fixture's io_context. A conversation goes from start through offers, replies and raw sends to
 * cancel. Many scripts read until the connection closes, so joining the peer returns only after
 * something has closed it. Failures are caught as exception pointers and sorted by small helpers
 * into transfer messages, network errors and cancellations. Where timing decides the result,
 * promises put the steps of the two sides in order.
 */
#include "transport/LocalConnection.h"

#include "platform/Cancellation.h"
#include "platform/TransferError.h"
#include "transport/NetworkError.h"
#include "transport/Support.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;

    // Compared letter for letter with TransferError::message, so new wording in the connection has
    // to be repeated here.
    constexpr std::string_view timedOut = "The device is taking too long to respond. Send the folder again.";
    constexpr std::string_view tooLong = "The selection has too many long paths to send at once.";
    constexpr std::string_view interrupted = "The connection to the device was lost. Send the folder again.";
    constexpr std::string_view unsupported = "The device sent an unsupported response.";

    // Holds the shapes that are easy to get wrong: names with more UTF-8 bytes than letters
    // ("Книги" is 5 letters and 10 bytes), a nested path, and a file of zero bytes.
    FolderTransferOffer smallOffer()
    {
        FolderTransferOffer offer;
        offer.rootName = "Книги";
        offer.sourceID = std::string(64, 'a');
        offer.files = { { { "Глава", "one.epub" }, 3 }, { { "two.pdf" }, 0 } };
        offer.directories = { { "Глава" } };
        offer.unsupportedCount = 1;
        return offer;
    }

    // An offer whose JSON is exactly `bytes` long.
    FolderTransferOffer offerOfSize(std::size_t bytes)
    {
        auto offer = smallOffer();
        offer.rootName = "x";
        const auto base = offer.encode().size();
        // base already counts one x, hence the + 1, and each further x adds one byte because it
        // needs no escape in JSON. If base were 300, a size of 1'048'576 would take 1'048'277
        // letters. bytes must not be smaller than base, or the unsigned subtraction can wrap.
        offer.rootName = std::string(bytes - base + 1, 'x');
        return offer;
    }

    // Runs `work` and returns what it threw, or nullptr.
    std::exception_ptr failureOf(
        asio::io_context& io, asio::awaitable<void> work, std::chrono::milliseconds bound = 20s)
    {
        try {
            // The default bound of 20s is longer than the 10s of each deadline in shortDeadlines,
            // so a single step that hangs ends by its own deadline first.
            run(io, std::move(work), bound);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // An exception_ptr can be looked into only by throwing it again. Other errors, and none at
    // all, come back as text too, so a failed comparison prints what really happened.
    std::string transferMessage(std::exception_ptr error)
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const TransferError& e) {
            return e.message;
        } catch (const std::exception& e) {
            return std::string("not a TransferError: ") + e.what();
        }
        return "no error";
    }

    // No error and an error of another type both give false, so a true result also proves that
    // something was thrown.
    bool isNetworkError(std::exception_ptr error)
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const NetworkError&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // Each test gets a new fixture, and so a fresh io_context and key. Connections are given a
    // span over key; the member outlives them because they are locals of the test body.
    class LocalConnectionTest : public ::testing::Test {
    protected:
        // The endpoint is already a numeric address, so these connections are given no resolver.
        std::unique_ptr<LocalConnection> connectionTo(
            std::uint16_t port, LocalConnectionDeadlines deadlines = shortDeadlines())
        {
            return std::make_unique<LocalConnection>(
                io.get_executor(), HostEndpoint { "127.0.0.1", port }, std::span(key), nullptr, deadlines);
        }

        // A test about one deadline shortens that field alone, so that no other deadline can fire
        // in its place.
        static LocalConnectionDeadlines shortDeadlines()
        {
            // Long enough never to fire on a busy machine, short enough to keep a hung test brief.
            return { .start = 10s, .sendOffer = 10s, .send = 10s, .receiveReply = 10s };
        }

        asio::io_context io;
        Key key = testKey();
    };

    // Offers and replies travel with a length in front, while send puts its bytes on the stream as
    // they are. The test goes through both kinds on one connection, in both directions.
    TEST_F(LocalConnectionTest, ConversationFramesOfferRepliesAndRawBytes)
    {
        const auto offer = smallOffer();
        std::string seenOffer;
        std::vector<std::uint8_t> seenBytes;
        ScriptedPeer peer([&](SSL* ssl, int) {
            seenOffer = ScriptedPeer::readOffer(ssl);
            ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
            // The go-ahead byte and the three bytes of the book come from two sends, yet 1 + 3 = 4
            // bytes can be read in one go, as nothing is put between them.
            seenBytes = ScriptedPeer::readExactly(ssl, 4);
            // The null index and the unknown key must not make the decoder fail.
            ScriptedPeer::sendReply(ssl,
                R"({"status":"finished","index":null,"totals":{"added":1,"restored":0,)"
                R"("existing":0,"failed":0,"skipped":1,"stopped":1},"extra":true})");
            ScriptedPeer::readUntilClosed(ssl);
        });
        auto connection = connectionTo(peer.port());
        std::vector<ReceiverReply> replies;
        run(io, [&]() -> asio::awaitable<void> {
            co_await connection->start();
            co_await connection->sendOffer(offer);
            replies.push_back(co_await connection->receiveReply());
            const std::uint8_t goAhead[] = { 0x01 };
            co_await connection->send(goAhead);
            const std::uint8_t book[] = { 'a', 'b', 'c' };
            co_await connection->send(book);
            replies.push_back(co_await connection->receiveReply());
            // The script ends by reading until the connection closes, so without this the join
            // below would not return.
            connection->cancel();
        }());
        // The script fills seenOffer and seenBytes, so they may be read only after the join.
        ASSERT_TRUE(peer.join()) << peer.failure();
        EXPECT_EQ(seenOffer, offer.encode());
        EXPECT_EQ(seenBytes, (std::vector<std::uint8_t> { 0x01, 'a', 'b', 'c' }));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].status, "accepted");
        EXPECT_FALSE(replies[0].index);
        EXPECT_EQ(replies[1].status, "finished");
        ASSERT_TRUE(replies[1].totals);
        EXPECT_EQ(replies[1].totals->stopped, 1);
    }

    // The length is judged from the header alone: 4096 is 0x1000 and passes, 4097 is 0x1001 and is
    // refused, and so is 0. A stream that ends inside the header or the body counts as a lost
    // connection, not as a bad reply.
    TEST_F(LocalConnectionTest, ReplyLengthBounds)
    {
        struct Case {
            std::string_view name;
            std::string header;
            std::string body; // sent after the header; a refusal must come without waiting for it
            std::string expected; // empty: accepted
        };
        // JSON allows spaces after a value, so the 21 bytes of text padded to 4096 still decode as
        // the same reply.
        std::string largest = R"({"status":"accepted"})";
        largest.resize(4096, ' ');
        // The headers are lists of characters because a string literal would stop at its first
        // zero byte. In the last case the header promises 20 bytes and only 9 come.
        const Case cases[] = {
            { .name = "4096 accepted", .header = { 0, 0, 0x10, 0x00 }, .body = largest, .expected = "" },
            { .name = "4097 refused",
                .header = { 0, 0, 0x10, 0x01 },
                .body = "",
                .expected = std::string(unsupported) },
            { .name = "0 refused", .header = { 0, 0, 0, 0 }, .body = "", .expected = std::string(unsupported) },
            { .name = "two header bytes, then closed",
                .header = { 0, 0 },
                .body = "",
                .expected = std::string(interrupted) },
            { .name = "body cut short",
                .header = { 0, 0, 0, 20 },
                .body = R"({"status")",
                .expected = std::string(interrupted) },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const bool closes = c.expected == interrupted;
            ScriptedPeer peer([&](SSL* ssl, int) {
                ScriptedPeer::writeAll(ssl, c.header + c.body);
                // Ends the TLS stream in good order, so the connection sees a proper end of data
                // rather than a reset, and must still report an interruption.
                if (closes)
                    SSL_shutdown(ssl);
                else
                    ScriptedPeer::readUntilClosed(ssl); // silent: only an early refusal ends the wait
            });
            auto connection = connectionTo(peer.port());
            std::optional<ReceiverReply> reply;
            auto error = failureOf(io, [&]() -> asio::awaitable<void> {
                co_await connection->start();
                reply = co_await connection->receiveReply();
                connection->cancel();
            }());
            // In the refused cases the throw skipped the cancel above and the connection object
            // still exists, so this returns only if the failed reply closed the connection itself.
            peer.join();
            if (c.expected.empty()) {
                EXPECT_FALSE(error) << transferMessage(error);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->status, "accepted");
            } else {
                EXPECT_EQ(transferMessage(error), c.expected);
            }
        }
    }

    // The frame is whole and its text is valid JSON, but status is absent and index is a string.
    // The JSON library's exception reaches the caller unchanged, so callers of receiveReply have
    // to expect more than TransferError.
    TEST_F(LocalConnectionTest, ReplyOfTheWrongShapeFailsWithTheDecoderError)
    {
        ScriptedPeer peer([&](SSL* ssl, int) {
            ScriptedPeer::sendReply(ssl, R"({"index":"3"})");
            ScriptedPeer::readUntilClosed(ssl);
        });
        auto connection = connectionTo(peer.port());
        auto error = failureOf(io, [&]() -> asio::awaitable<void> {
            co_await connection->start();
            co_await connection->receiveReply();
        }());
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), nlohmann::json::exception);
        peer.join(); // the failed reply cancelled the connection, which ends the peer's read
    }

    // 1'048'576 bytes of JSON is the largest offer, and the limit counts the body without its four
    // header bytes. The size has to be checked before the first write, because half an offer on
    // the wire could not be taken back.
    TEST_F(LocalConnectionTest, OfferAtTheLimitIsSentAndOneByteMoreIsRefusedBeforeWriting)
    {
        std::vector<std::uint8_t> header;
        std::size_t bodyBytes = 0;
        std::vector<std::uint8_t> afterRefusal;
        ScriptedPeer peer([&](SSL* ssl, int) {
            header = ScriptedPeer::readExactly(ssl, 4);
            // Takes exactly the first offer's body, so whatever was written after it ends up in
            // afterRefusal.
            bodyBytes = ScriptedPeer::readExactly(ssl, 1'048'576).size();
            afterRefusal = ScriptedPeer::readUntilClosed(ssl);
        });
        auto connection = connectionTo(peer.port());
        std::string refusal;
        run(io, [&]() -> asio::awaitable<void> {
            co_await connection->start();
            co_await connection->sendOffer(offerOfSize(1'048'576));
            try {
                co_await connection->sendOffer(offerOfSize(1'048'577));
            } catch (const TransferError& e) {
                refusal = e.message;
            }
            // The refusal left the connection open and wrote nothing.
            const std::uint8_t marker[] = { 0x01 };
            // Had any byte of the refused offer gone out, it would stand before this marker in
            // afterRefusal.
            co_await connection->send(marker);
            connection->cancel();
        }());
        ASSERT_TRUE(peer.join()) << peer.failure();
        EXPECT_EQ(header, (std::vector<std::uint8_t> { 0x00, 0x10, 0x00, 0x00 }));
        EXPECT_EQ(bodyBytes, 1'048'576u);
        EXPECT_EQ(refusal, tooLong);
        EXPECT_EQ(afterRefusal, (std::vector<std::uint8_t> { 0x01 }));
    }

    // Each block shortens one deadline against a peer that is silent at that stage. All expect the
    // same message, so the caller cannot tell from the text which stage ran out.
    TEST_F(LocalConnectionTest, DeadlinesEndSilentPeersAndCancelTheConnection)
    {
        // Accepts TCP and never answers the handshake.
        {
            // Without a handshake the script works on the bare socket. Its read loop swallows what
            // the connection sends and ends when read gives 0 or an error, that is, once the other
            // side has closed.
            ScriptedPeer peer({ .handshake = false }, [](SSL*, int socket) {
                char byte;
                while (::read(socket, &byte, 1) > 0) { }
            });
            auto deadlines = shortDeadlines();
            deadlines.start = 200ms;
            auto connection = connectionTo(peer.port(), deadlines);
            auto error = failureOf(io, connection->start());
            EXPECT_EQ(transferMessage(error), timedOut);
            peer.join(); // returns only because the connection was closed
        }
        // Paired, then never reads: the send that fills the way to it runs out of time.
        {
            std::promise<void> given;
            auto givenUp = given.get_future();
            // Keeps the peer in place without reading until the test is done with it.
            ScriptedPeer peer([&](SSL*, int) { givenUp.wait(); });
            auto deadlines = shortDeadlines();
            deadlines.send = 200ms;
            auto connection = connectionTo(peer.port(), deadlines);
            run(io, connection->start());
            // 64 << 20 is 67'108'864 bytes, far more than socket buffers normally take, so the
            // send cannot finish by filling them.
            const std::vector<std::uint8_t> book(64 << 20, 'b');
            EXPECT_EQ(transferMessage(failureOf(io, connection->send(book))), timedOut);
            // Lets the script return; joining before this would wait for ever.
            given.set_value();
            peer.join();
        }
        // Paired, then never replies; the closed connection refuses a later send.
        {
            ScriptedPeer peer([](SSL* ssl, int) { ScriptedPeer::readUntilClosed(ssl); });
            auto deadlines = shortDeadlines();
            deadlines.receiveReply = 200ms;
            auto connection = connectionTo(peer.port(), deadlines);
            run(io, connection->start());
            // failureOf takes a coroutine without a result, so the lambda drops the reply.
            EXPECT_EQ(transferMessage(
                          failureOf(io, [&]() -> asio::awaitable<void> { co_await connection->receiveReply(); }())),
                timedOut);
            const std::uint8_t byte[] = { 1 };
            EXPECT_TRUE(failureOf(io, connection->send(byte)));
            peer.join();
        }
    }

    // The descriptor of this process's socket whose local port is `port`.
    int socketWithLocalPort(std::uint16_t port)
    {
        // Linux lists a process's open descriptors here by number. The peer lives in the same
        // process, but its end has the listening port as its local port, so the connection's own
        // port picks out the connection's end.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in address {};
            socklen_t length = sizeof(address);
            // getsockname fails for files, pipes and other descriptors that are not sockets, which
            // skips them.
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
                && ntohs(address.sin_port) == port)
                return fd;
        }
        return -1;
    }

    // Counts the bytes the kernel holds for the socket and nobody has read yet, TLS overhead
    // included, without taking any. If the ioctl fails, the result stays -1, which is neither
    // empty nor a positive count.
    int unreadBytes(int fd)
    {
        int count = -1;
        ::ioctl(fd, FIONREAD, &count);
        return count;
    }

    TEST_F(LocalConnectionTest, TheSocketSendsEachWriteAtOnce)
    {
        // No-delay: the partial record at the end of a book does not wait for an acknowledgement.
        std::promise<std::uint16_t> senderPort;
        // The script sees the connection's local port as its own peer's port and hands it over.
        // With that number the test can find the descriptor without asking the connection for it.
        ScriptedPeer peer([&](SSL* ssl, int socket) {
            sockaddr_in address {};
            socklen_t length = sizeof(address);
            ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
            senderPort.set_value(ntohs(address.sin_port));
            ScriptedPeer::readUntilClosed(ssl);
        });
        auto connection = connectionTo(peer.port());
        run(io, connection->start());
        const int fd = socketWithLocalPort(senderPort.get_future().get());
        ASSERT_GE(fd, 0);
        int noDelay = 0;
        socklen_t size = sizeof(noDelay);
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_EQ(noDelay, 1);
        connection->cancel();
        peer.join();
    }

    // prepare seals bytes into TLS records and sendPrepared writes records already sealed. TLS
    // numbers its records as they are sealed, so the pieces must go out in the order they were
    // prepared, or the peer cannot decrypt them.
    TEST_F(LocalConnectionTest, PiecesPreparedOnAnotherThreadGoOutInTheirOrder)
    {
        std::vector<std::uint8_t> seen;
        ScriptedPeer peer([&](SSL* ssl, int) { seen = ScriptedPeer::readUntilClosed(ssl); });
        auto connection = connectionTo(peer.port());
        run(io, connection->start());
        // A TLS record holds at most 16'384 bytes of content, so each piece spans several records;
        // 300'000 bytes need at least 19. The two fill patterns differ, so swapped pieces would be
        // noticed.
        std::vector<std::uint8_t> first(300'000), second(70'000);
        for (std::size_t i = 0; i < first.size(); ++i)
            first[i] = static_cast<std::uint8_t>(i * 7);
        for (std::size_t i = 0; i < second.size(); ++i)
            second[i] = static_cast<std::uint8_t>(i * 13 + 1);
        std::vector<std::uint8_t> firstRecords, secondRecords;
        // Joined at once, so the first piece is fully sealed before the second is begun.
        std::thread([&] { connection->prepare(first, firstRecords); }).join();
        EXPECT_GT(firstRecords.size(), first.size()); // sealed: every record has its header and tag
        // The second piece is sealed while the first goes out.
        std::thread sealing;
        run(io, [&]() -> asio::awaitable<void> {
            sealing = std::thread([&] { connection->prepare(second, secondRecords); });
            co_await connection->sendPrepared(firstRecords);
            // secondRecords belongs to the sealing thread until this join, and only then may it be
            // sent.
            sealing.join();
            co_await connection->sendPrepared(secondRecords);
            connection->cancel();
        }());
        ASSERT_TRUE(peer.join()) << peer.failure();
        std::vector<std::uint8_t> expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(seen, expected);
    }

    // The test needs three things in order: the header read, the body arrived but unread, and the
    // deadline passed. Promises hold the peer back at each step, and a timer handler blocks the
    // event loop for the last two.
    TEST_F(LocalConnectionTest, AReplyThatEndsAsItsDeadlinePassesWinsAndLeavesTheConnectionOpen)
    {
        // The reply's last bytes and the expired deadline reach the event loop in the same turn.
        // The reply completes first, so it is the outcome, and the connection stays usable.
        std::promise<std::uint16_t> senderPort;
        std::promise<void> headerWanted;
        std::promise<void> headerSent;
        std::promise<void> bodyWanted;
        std::promise<void> bodySent;
        std::vector<std::uint8_t> afterReply;
        ScriptedPeer peer([&](SSL* ssl, int socket) {
            sockaddr_in address {};
            socklen_t length = sizeof(address);
            ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
            senderPort.set_value(ntohs(address.sin_port));
            const int noDelay = 1; // each record on the wire as soon as it is written
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
            const std::string body = R"({"status":"accepted"})";
            // Nothing is written before the test asks for it, so the test decides when header and
            // body arrive.
            headerWanted.get_future().wait();
            ScriptedPeer::writeAll(ssl, std::string { 0, 0, 0, static_cast<char>(body.size()) });
            headerSent.set_value();
            bodyWanted.get_future().wait();
            ScriptedPeer::writeAll(ssl, body);
            bodySent.set_value();
            afterReply = ScriptedPeer::readUntilClosed(ssl);
        });
        auto deadlines = shortDeadlines();
        deadlines.receiveReply = 300ms;
        auto connection = connectionTo(peer.port(), deadlines);
        run(io, connection->start());
        const int fd = socketWithLocalPort(senderPort.get_future().get());
        ASSERT_GE(fd, 0);
        headerWanted.set_value();
        headerSent.get_future().wait();
        // The header must be waiting before the poll starts. The poll takes an empty socket to
        // mean that the header was read, and would be misled if it had not arrived yet.
        ASSERT_GT(unreadBytes(fd), 0);

        // Once the header is read and the body awaited, hold the event loop until the body has
        // arrived and the deadline has passed.
        const auto begun = std::chrono::steady_clock::now();
        asio::steady_timer poll(io);
        // Looks again every millisecond by arming the same timer from its own handler. The
        // handlers refer to this function and to poll, so both must live until the run below is
        // over.
        std::function<void()> holdOnceTheHeaderIsRead = [&] {
            poll.expires_after(1ms);
            poll.async_wait([&](std::error_code error) {
                if (error)
                    return;
                // Bytes still unread mean that the connection has not taken the header yet.
                if (unreadBytes(fd) != 0)
                    return holdOnceTheHeaderIsRead();
                // From here to the end of the handler the thread that runs the loop is blocked, so
                // neither the reply nor the deadline can be handled before both are ready.
                bodyWanted.set_value();
                bodySent.get_future().wait();
                // A finished write on the peer's side does not mean that the bytes have reached
                // this socket, so wait until they show up here.
                while (unreadBytes(fd) == 0)
                    std::this_thread::yield();
                // begun was taken before receiveReply set its own deadline, so that deadline ends
                // a little after begun + 300ms. Sleeping until begun + 400ms leaves 100ms for the
                // difference.
                std::this_thread::sleep_until(begun + deadlines.receiveReply + 100ms);
            });
        };
        holdOnceTheHeaderIsRead();
        std::optional<ReceiverReply> reply;
        run(io, [&]() -> asio::awaitable<void> {
            reply = co_await connection->receiveReply();
            const std::uint8_t goAhead[] = { 0x01 };
            // If the expired deadline had still closed the connection, this send would fail and
            // the peer would never see the 0x01.
            co_await connection->send(goAhead);
            connection->cancel();
        }());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, "accepted");
        ASSERT_TRUE(peer.join()) << peer.failure();
        EXPECT_EQ(afterReply, std::vector<std::uint8_t> { 0x01 });
    }

    // Cancelling one waiting call closes the whole connection, since a reply given up halfway
    // would leave the stream in the middle of a frame.
    TEST_F(LocalConnectionTest, CancellingTheWaitingCoroutineCancelsTheConnection)
    {
        ScriptedPeer peer([](SSL* ssl, int) { ScriptedPeer::readUntilClosed(ssl); });
        auto connection = connectionTo(peer.port());
        run(io, connection->start());

        asio::cancellation_signal stop;
        // Empty means that the coroutine never finished, while a null pointer inside means that it
        // finished without an error.
        std::optional<std::exception_ptr> outcome;
        // co_spawn listens to the slot bound to its completion handler, which is how stop reaches
        // the wait inside receiveReply.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { co_await connection->receiveReply(); },
            asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { outcome = e; }));
        asio::steady_timer soon(io, 50ms);
        soon.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::terminal); });
        // An io_context that has run out of work stays stopped, and run_for would return at once
        // without this.
        io.restart();
        io.run_for(5s);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(isCancellation(*outcome));
        const std::uint8_t byte[] = { 1 };
        EXPECT_TRUE(failureOf(io, connection->send(byte)));
        peer.join(); // the peer saw the connection close
    }

    // cancel is called here while another thread runs the event loop, so it must be usable from
    // outside the connection's executor.
    TEST_F(LocalConnectionTest, CancelFromAnotherThreadEndsThePendingReply)
    {
        ScriptedPeer peer([](SSL* ssl, int) { ScriptedPeer::readUntilClosed(ssl); });
        auto connection = connectionTo(peer.port());
        run(io, connection->start());
        std::thread other([&] {
            // Gives receiveReply time to be waiting, so that the cancel meets a pending read.
            std::this_thread::sleep_for(50ms);
            connection->cancel();
            connection->cancel(); // a second cancel changes nothing
        });
        // The bound of 5s is below the 10s reply deadline, so a cancel without effect cannot be
        // hidden by the deadline ending the wait.
        auto error = failureOf(
            io, [&]() -> asio::awaitable<void> { co_await connection->receiveReply(); }(), 5s);
        other.join();
        EXPECT_TRUE(isCancellation(error)) << transferMessage(error);
        peer.join();
    }

    // The peer holds another key than the fixture, so the two sides cannot agree. The script runs
    // only after a completed handshake, and reaching it is itself a failure.
    TEST_F(LocalConnectionTest, WrongKeyFailsTheHandshakeWithoutApplicationData)
    {
        ScriptedPeer peer({ .key = testKey(99) }, [](SSL*, int) { FAIL() << "handshake must not succeed"; });
        auto connection = connectionTo(peer.port());
        auto error = failureOf(io, connection->start());
        EXPECT_TRUE(isNetworkError(error)) << transferMessage(error);
        peer.join();
        EXPECT_FALSE(peer.handshakeSucceeded());
    }

    TEST_F(LocalConnectionTest, RefusedConnectionIsANetworkError)
    {
        // A port that was free a moment ago and has no listener now.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which makes bind choose a free one; getsockname then tells which. The
        // socket never listens, so once it is closed a connection attempt to that port is refused.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(probe);
        auto connection = connectionTo(ntohs(address.sin_port));
        auto error = failureOf(io, connection->start());
        EXPECT_TRUE(isNetworkError(error)) << transferMessage(error);
    }

    // Resolves to a fixed address from another thread, or never answers.
    class FakeResolver : public ServiceResolver {
    public:
        struct Pending : Resolution {
            // Dropping the Resolution waits for its thread, so no completion can still be running
            // afterwards. For the same reason it must not be dropped on that thread, which would
            // be joining itself.
            ~Pending() override
            {
                if (thread.joinable())
                    thread.join();
            }
            std::thread thread;
        };

        // The resolving thread reads answer and error without a lock, so a test sets them before
        // it starts the connection.
        std::optional<ResolvedAddress> answer;
        std::error_code error;
        bool silent = false;
        std::vector<ServiceEndpoint> asked;

        std::unique_ptr<Resolution> resolve(const ServiceEndpoint& service, Completion completion) override
        {
            asked.push_back(service);
            auto pending = std::make_unique<Pending>();
            if (!silent) {
                // completion runs on this new thread and may do so before resolve has returned.
                // The connection can therefore count neither on its own thread nor on already
                // holding the Resolution. The thread uses the resolver through this, so the
                // resolver has to outlive it.
                pending->thread = std::thread([this, completion] {
                    std::vector<ResolvedAddress> addresses;
                    if (answer)
                        addresses.push_back(*answer);
                    completion(error, addresses);
                });
            }
            return pending;
        }
    };

    // A service name is looked up only by start, and the time it takes counts against the start
    // deadline. A failed lookup is a network error, just like a refused connection.
    TEST_F(LocalConnectionTest, ServiceEndpointsAreResolvedWhenTheConnectionStarts)
    {
        const ServiceEndpoint service { "Phone", "_vellisto-books._tcp", "local", 2, IPProtocol::ipv4 };
        auto connect = [&](std::shared_ptr<FakeResolver> resolver,
                           LocalConnectionDeadlines deadlines = shortDeadlines()) {
            return std::make_unique<LocalConnection>(io.get_executor(), service, std::span(key), resolver, deadlines);
        };
        {
            ScriptedPeer peer([](SSL* ssl, int) { ScriptedPeer::readUntilClosed(ssl); });
            auto resolver = std::make_shared<FakeResolver>();
            resolver->answer = ResolvedAddress { "127.0.0.1", peer.port(), -1 };
            auto connection = connect(resolver);
            EXPECT_TRUE(resolver->asked.empty()); // nothing happens before start
            run(io, connection->start());
            // One request, with the service passed on unchanged.
            EXPECT_EQ(resolver->asked, std::vector { service });
            connection->cancel();
            EXPECT_TRUE(peer.join()) << peer.failure();
        }
        {
            auto resolver = std::make_shared<FakeResolver>();
            resolver->error = std::make_error_code(std::errc::host_unreachable);
            // The temporary connection lives to the end of this full expression, which is after
            // failureOf has run its coroutine to the end.
            auto error = failureOf(io, connect(resolver)->start());
            EXPECT_TRUE(isNetworkError(error)) << transferMessage(error);
        }
        {
            // A resolver that never answers: the deadline wins, and an explicit cancel ends it too.
            auto resolver = std::make_shared<FakeResolver>();
            resolver->silent = true;
            auto deadlines = shortDeadlines();
            deadlines.start = 100ms;
            EXPECT_EQ(transferMessage(failureOf(io, connect(resolver, deadlines)->start())), timedOut);

            // This connection has the usual start deadline of 10s and the run below is bounded by
            // 5s, so only the cancel at 50ms can give the expected outcome.
            auto connection = connect(resolver);
            asio::steady_timer soon(io, 50ms);
            soon.async_wait([&](std::error_code) { connection->cancel(); });
            auto error = failureOf(io, connection->start(), 5s);
            EXPECT_TRUE(isCancellation(error));
        }
        {
            // A service endpoint without a resolver cannot be looked up, and start has to report
            // that as a network error.
            auto error
                = failureOf(io, std::make_unique<LocalConnection>(io.get_executor(), service, std::span(key))->start());
            EXPECT_TRUE(isNetworkError(error));
        }
    }

} // namespace
} // namespace vellisto::test
