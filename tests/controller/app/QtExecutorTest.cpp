/*
 * Checks that coroutines on a Qt-backed Asio executor run on the GUI thread while an io_context on
 * another thread serves their timers and sockets. The fixture owns that io_context and its thread,
 * and the test's own thread plays the GUI thread. Handlers given to the executor run only while Qt
 * events are processed, so both tests start work and then pump events until a flag is set. One
 * follows a coroutine through a timer, a connection and a read; the other checks that work is
 * queued and not run inside the call.
 */
#include "QtExecutor.h"
#include "Eventually.h"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

namespace vellisto {
namespace {

    using namespace std::chrono_literals;

    // The reactor on a thread of its own, as in the app.
    class QtExecutorTest : public ::testing::Test {
    protected:
        // The thread uses io_ as soon as it starts, so io_ and the work guard have to be declared,
        // and thereby built, before it. Without the guard, run() would return at once for lack of
        // work.
        QtExecutorTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) { }
        // stop() makes run() return even with operations pending. The join has to come before the
        // members go, since destroying a joinable std::thread ends the process.
        ~QtExecutorTest() override
        {
            work_.reset();
            io_.stop();
            thread_.join();
        }

        // Runs the GUI thread's event loop until `done` or a bound that turns a hang into a failure.
        bool runUntil(const bool& done)
        {
            QElapsedTimer clock;
            clock.start();
            // The flag is a reference that handlers set from within processEvents(), on this same
            // thread, so it needs no lock. Each round is limited to about 20 ms before the flag
            // and the clock are read again.
            while (!done && clock.elapsed() < testing::hungAfterMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return done;
        }

        asio::io_context io_;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
        std::thread thread_;
        QtExecutorReceiver receiver_;
    };

    TEST_F(QtExecutorTest, CoroutineAwaitsATimerAndASocketAndResumesOnTheGuiThread)
    {
        const asio::any_io_executor main = QtExecutor(&receiver_, io_);
        const auto* gui = QThread::currentThread();
        std::vector<bool> onGui;
        std::string received;
        bool done = false;
        std::exception_ptr failure;

        // Port 0 lets the system pick a free one. The acceptor listens from here on, so the client
        // may connect before the peer's coroutine has begun to accept.
        asio::ip::tcp::acceptor acceptor(io_, { asio::ip::make_address("127.0.0.1"), 0 });
        const auto port = acceptor.local_endpoint().port();
        // A peer that answers on the reactor's own thread.
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto peer = co_await acceptor.async_accept(asio::use_awaitable);
                co_await asio::async_write(peer, asio::buffer(std::string_view("hello")), asio::use_awaitable);
            },
            asio::detached);

        asio::co_spawn(
            main,
            [&]() -> asio::awaitable<void> {
                // This is the executor the coroutine was spawned on. The timer and the socket are
                // built with it, so their completions come back through it too.
                auto executor = co_await asio::this_coro::executor;
                onGui.push_back(QThread::currentThread() == gui);
                asio::steady_timer timer(executor, 5ms);
                co_await timer.async_wait(asio::use_awaitable);
                onGui.push_back(QThread::currentThread() == gui);
                asio::ip::tcp::socket socket(executor);
                co_await socket.async_connect({ asio::ip::make_address("127.0.0.1"), port }, asio::use_awaitable);
                onGui.push_back(QThread::currentThread() == gui);
                std::array<char, 5> buffer {};
                // Completes only when all five bytes are in; an earlier end of the stream would
                // throw and end up in `failure`.
                co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
                onGui.push_back(QThread::currentThread() == gui);
                received.assign(buffer.begin(), buffer.end());
            },
            [&](std::exception_ptr e) {
                // A null pointer here means the coroutine ended normally. It is stored before
                // `done`, which ends the wait.
                failure = e;
                done = true;
            });

        ASSERT_TRUE(runUntil(done));
        EXPECT_FALSE(failure);
        EXPECT_EQ(received, "hello");
        // One entry each for the start, the timer, the connection and the read.
        EXPECT_EQ(onGui, std::vector<bool>(4, true));
    }

    TEST_F(QtExecutorTest, PostsInsteadOfRunningInline)
    {
        const QtExecutor executor(&receiver_, io_);
        bool ran = false;
        // No events are processed between this call and the next check, so `ran` could be true
        // there only if the function had run inside execute().
        asio::execution::execute(asio::require(executor, asio::execution::blocking.never), [&ran] { ran = true; });
        EXPECT_FALSE(ran);
        ASSERT_TRUE(runUntil(ran));
        // The executor names the reactor as its context, which is where Asio looks up the services
        // behind timers and sockets.
        EXPECT_EQ(&asio::query(executor, asio::execution::context), static_cast<asio::execution_context*>(&io_));
    }

} // namespace
} // namespace vellisto
