// A receiver that goes away in the middle of a transfer, on a real TLS peer on loopback: one that
// resets the connection (killed, or its network gone) fails the operation under way with a
// network error, wherever it comes; one that closes the stream (with or without the closing
// alert) while a reply is awaited fails with the interrupted-connection text; and a stop of our
// own stays a cancellation.

#include "transport/LocalConnection.h"

#include "platform/Cancellation.h"
#include "platform/TransferError.h"
#include "transport/NetworkError.h"
#include "transport/Support.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;

    // 64 << 20 is 67,108,864 bytes, which is exactly 256 pieces of 262,144. Keep it a multiple of
    // pieceBytes: converse() sends whole pieces only, so a remainder would push out more bytes
    // than oneBook() announces and readBook() takes.
    constexpr std::size_t bookBytes = 64 << 20;
    constexpr std::size_t pieceBytes = 262'144;

    // The announced size is bookBytes, the same constant that drives the sending loop and the
    // peer's reading, so the three can't drift apart.
    FolderTransferOffer oneBook()
    {
        FolderTransferOffer offer;
        offer.rootName = "Books";
        offer.sourceID = std::string(64, 'a');
        offer.files = { { { "Big.epub" }, static_cast<std::int64_t>(bookBytes) } };
        return offer;
    }

    // What ended the sender's side, and where.
    enum class Stage { offer, acceptance, goAhead, book, totals, done };
    // `none` stays when nothing was thrown. `other` covers a TransferError with a different text
    // as well as any other standard exception, so neither passes for an expected ending.
    enum class Kind { none, network, interrupted, cancelled, other };

    // The stage is moved on only after the step before it has completed, so after a throw it names
    // the step that was under way. Connecting counts as part of `offer`.
    struct Outcome {
        Stage stage = Stage::offer;
        Kind kind = Kind::none;
        std::string what;
    };

    // Sorts a caught exception by rethrowing it and leaves its text in `what` for the failure
    // message. `error` must not be null. The std::exception handler stands last so that a type
    // derived from it would reach its own handler first; something outside these four types leaves
    // this function as it came.
    Kind kindOf(std::exception_ptr error, std::string& what)
    {
        try {
            std::rethrow_exception(error);
        } catch (const NetworkError& e) {
            what = e.what();
            return Kind::network;
        } catch (const CancellationError&) {
            what = "cancelled";
            return Kind::cancelled;
        } catch (const TransferError& e) {
            what = e.message;
            // The interrupted ending is told apart by its exact text, so a change of wording in
            // the connection turns these results into `other` and fails the cases that expect
            // `interrupted`.
            return e.message == "The connection to the device was lost. Send the folder again." ? Kind::interrupted
                                                                                                : Kind::other;
        } catch (const std::exception& e) {
            what = e.what();
        }
        return Kind::other;
    }

    const char* name(Stage stage)
    {
        // The order must follow Stage, whose value is the index: Stage::book is 3 and gives
        // "book". A stage added there needs its name here at the same place.
        constexpr const char* names[] = { "offer", "acceptance", "go-ahead", "book", "totals", "done" };
        return names[static_cast<int>(stage)];
    }

    // Polls, on the connection's executor, until `done` holds.
    asio::awaitable<void> until(std::function<bool()> done)
    {
        // The timer wait hands the thread back to the executor between checks, where a sleep would
        // block everything else that runs on it. The condition is checked first, so one that
        // already holds costs no wait.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!done()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // The sender's side of a one-book transfer, as the conversation drives the connection: the
    // book goes out in pieces prepared ahead, as books are sent. With `goAheadAfter`, the
    // go-ahead waits for it to hold.
    Outcome converse(asio::io_context& io, LocalConnection& connection, std::function<bool()> goAheadAfter = {})
    {
        Outcome outcome;
        // The coroutine reaches its captures through this lambda object, which therefore has to
        // stay alive until run() returns. Since `outcome` is captured by reference, the last stage
        // reached survives the exception.
        auto work = [&]() -> asio::awaitable<void> {
            co_await connection.start();
            co_await connection.sendOffer(oneBook());
            outcome.stage = Stage::acceptance;
            const auto accepted = co_await connection.receiveReply();
            EXPECT_EQ(accepted.status, "accepted");
            // This stage covers both writing the go-ahead and waiting for the book's request, so a
            // failure in either is reported as "go-ahead".
            outcome.stage = Stage::goAhead;
            // An empty function tests false, and the go-ahead then goes out at once.
            if (goAheadAfter)
                co_await until(goAheadAfter);
            const std::uint8_t goAhead = 0x01;
            co_await connection.send(std::span(&goAhead, 1));
            const auto requested = co_await connection.receiveReply();
            EXPECT_EQ(requested.index, 0);
            outcome.stage = Stage::book;
            const std::vector<std::uint8_t> piece(pieceBytes, 0x5a);
            // One buffer serves all the pieces. Each send is awaited before the next prepare()
            // refills it, so records still being written aren't overwritten.
            std::vector<std::uint8_t> records;
            for (std::size_t sent = 0; sent < bookBytes; sent += pieceBytes) {
                connection.prepare(piece, records);
                co_await connection.sendPrepared(records);
            }
            outcome.stage = Stage::totals;
            // No script in these tests sends totals, so this wait is expected to throw and `done`
            // would mean that a lost connection went unnoticed.
            co_await connection.receiveReply();
            outcome.stage = Stage::done;
        };
        try {
            run(io, work(), 20s);
        } catch (...) {
            outcome.kind = kindOf(std::current_exception(), outcome.what);
        }
        return outcome;
    }

    // The receiver's side up to the book's request.
    void acceptAndRequest(SSL* ssl)
    {
        // These steps mirror the order in converse(). Each side waits for the other here, so a
        // step changed on one side has to change on the other.
        ScriptedPeer::readOffer(ssl);
        ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
        if (ScriptedPeer::readExactly(ssl, 1) != std::vector<std::uint8_t> { 0x01 })
            throw std::runtime_error("no go-ahead");
        ScriptedPeer::sendReply(ssl, R"({"index":0})");
    }

    void readBook(SSL* ssl)
    {
        // The count is of the book's own bytes, not of the TLS records that carry them. Taking all
        // of it lets the sender get past the book to the totals, and leaves no unread book data
        // that could turn an ordinary close into a reset.
        if (ScriptedPeer::readExactly(ssl, bookBytes).size() != bookBytes)
            throw std::runtime_error("the book was cut short");
    }

    TEST(LostConnection, APeerThatGoesAwayFailsWithANetworkErrorOrTheInterruptedText)
    {
        struct Case {
            std::string_view name;
            ScriptedPeer::Script script;
            bool goAheadAfterTheEnd; // the go-ahead is written only once the peer has gone
            Stage stage; // where the sender's side ends
            Kind kind;
        };
        const Case cases[] = {
            { .name = "reset during the book",
                .script =
                    [](SSL* ssl, int socket) {
                        acceptAndRequest(ssl);
                        // 300,000 bytes is one whole piece and 37,856 bytes of the second, so the
                        // sender still has over 66 million bytes to go when the reset comes.
                        ScriptedPeer::readExactly(ssl, 300'000);
                        ScriptedPeer::resetOnClose(socket);
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::book,
                .kind = Kind::network },
            { .name = "reset after the acceptance, before the go-ahead",
                .script =
                    [](SSL* ssl, int socket) {
                        // acceptAndRequest() can't be used here: it waits for the go-ahead, which
                        // the sender holds back until this script has ended, and both sides would
                        // wait for each other.
                        ScriptedPeer::readOffer(ssl);
                        ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
                        ScriptedPeer::resetOnClose(socket);
                    },
                .goAheadAfterTheEnd = true,
                .stage = Stage::goAhead,
                .kind = Kind::network },
            { .name = "reset while the request is awaited",
                .script =
                    [](SSL* ssl, int socket) {
                        ScriptedPeer::readOffer(ssl);
                        ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
                        // Taking the go-ahead first puts the sender past its write, so the reset
                        // meets it waiting for the request.
                        ScriptedPeer::readExactly(ssl, 1);
                        ScriptedPeer::resetOnClose(socket);
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::goAhead,
                .kind = Kind::network },
            { .name = "reset while the totals are awaited",
                .script =
                    [](SSL* ssl, int socket) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                        ScriptedPeer::resetOnClose(socket);
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::totals,
                .kind = Kind::network },
            { .name = "closing alert while the totals are awaited",
                .script =
                    [](SSL* ssl, int) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                        // One call sends the closing alert and doesn't wait for the sender's own.
                        SSL_shutdown(ssl);
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::totals,
                .kind = Kind::interrupted },
            { .name = "end of stream without the alert while the totals are awaited",
                .script =
                    [](SSL* ssl, int) {
                        acceptAndRequest(ssl);
                        // The script ends without SSL_shutdown, which is the one difference from
                        // the case above.
                        readBook(ssl);
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::totals,
                .kind = Kind::interrupted },
            { .name = "end of stream after half a reply header",
                .script =
                    [](SSL* ssl, int) {
                        acceptAndRequest(ssl);
                        readBook(ssl);
                        // The length is given because a view made from the bare literal would stop
                        // at the first zero byte and be empty. The stream then ends inside a
                        // reply, which must count as interrupted just like an end between replies.
                        ScriptedPeer::writeAll(ssl, std::string_view("\0\0", 2));
                    },
                .goAheadAfterTheEnd = false,
                .stage = Stage::totals,
                .kind = Kind::interrupted },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            asio::io_context io;
            const Key key = testKey();
            ScriptedPeer peer(c.script);
            LocalConnection connection(io.get_executor(), HostEndpoint { "127.0.0.1", peer.port() }, std::span(key),
                nullptr, { .start = 10s, .sendOffer = 10s, .send = 10s, .receiveReply = 10s });
            std::function<bool()> peerGone;
            if (c.goAheadAfterTheEnd)
                peerGone = [&peer] { return peer.ended(); };
            const Outcome outcome = converse(io, connection, peerGone);
            // One side is made a std::string so that the texts are compared; two `const char*`
            // would be compared as pointers.
            EXPECT_EQ(name(outcome.stage), std::string(name(c.stage)));
            EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind)) << outcome.what;
            EXPECT_TRUE(peer.join()) << peer.failure();
            // Failed once, the connection is closed for good.
            const std::uint8_t byte = 0;
            // Filled by kindOf() and not looked at: only the kind matters here, and it is
            // `cancelled` whatever ended the transfer first.
            std::string what;
            try {
                run(io, connection.send(std::span(&byte, 1)));
                ADD_FAILURE() << "a send after the failure went through";
            } catch (...) {
                EXPECT_EQ(static_cast<int>(kindOf(std::current_exception(), what)), static_cast<int>(Kind::cancelled));
            }
        }
    }

    TEST(LostConnection, AStopDuringABookStaysACancellation)
    {
        // The peer takes a little of the book and then nothing, so the sender waits in a send
        // when it is stopped from another thread.
        std::atomic<bool> holding = false;
        // The flags pass the turn between the threads: the peer sets `holding` once it has stopped
        // reading, and the stopper sets `stopped` once it has cancelled.
        std::atomic<bool> stopped = false;
        ScriptedPeer peer([&](SSL* ssl, int) {
            acceptAndRequest(ssl);
            ScriptedPeer::readExactly(ssl, 300'000);
            holding = true;
            // Reading on before the stop would make room in the sockets and let the sender go on
            // with the book.
            while (!stopped)
                std::this_thread::sleep_for(1ms);
            ScriptedPeer::readUntilClosed(ssl);
        });
        asio::io_context io;
        const Key key = testKey();
        LocalConnection connection(io.get_executor(), HostEndpoint { "127.0.0.1", peer.port() }, std::span(key));
        std::thread stopper([&] {
            while (!holding)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms); // the sender's socket fills meanwhile
            // Called while the main thread is running the connection in converse(), so this also
            // relies on cancel() being usable from another thread.
            connection.cancel();
            // Set after cancel(), so the peer starts draining only when the stop has already been
            // asked for.
            stopped = true;
        });
        const Outcome outcome = converse(io, connection);
        stopper.join();
        EXPECT_EQ(name(outcome.stage), std::string("book"));
        // A stop closes the connection under a waiting send, and that must not come out as
        // `network`, the kind a reset in the same place gives.
        EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(Kind::cancelled)) << outcome.what;
        EXPECT_TRUE(peer.join()) << peer.failure();
    }

} // namespace
} // namespace vellisto::test
