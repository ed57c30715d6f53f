// The connection's one timer for many operations: each operation's own deadline counts, however
// many came before it, and an idle watchdog leaves the event loop free.

#include "transport/Watchdog.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;

    // Runs `step` after `wait` on `io`.
    void after(asio::steady_timer& timer, std::chrono::milliseconds wait, std::function<void()> step)
    {
        timer.expires_after(wait);
        timer.async_wait([step = std::move(step)](std::error_code error) {
            if (!error)
                step();
        });
    }

    TEST(Watchdog, OperationsThatEachEndInTimeNeverExpireHoweverLongTheyTakeTogether)
    {
        asio::io_context io;
        int expired = 0;
        Watchdog watchdog(io.get_executor(), [&] { ++expired; });
        asio::steady_timer step(io);
        // Thirty operations of 10 ms against a deadline of 150 ms: twice the deadline in all.
        int left = 30;
        std::function<void()> next = [&] {
            watchdog.end();
            if (--left == 0)
                return;
            watchdog.begin(150ms);
            after(step, 10ms, next);
        };
        watchdog.begin(150ms);
        after(step, 10ms, next);
        const auto begun = std::chrono::steady_clock::now();
        io.run_for(5s);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(expired, 0);
        EXPECT_FALSE(watchdog.fired());
        // Nothing of the watchdog outlived the last operation: the loop ran out of work.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    }

    TEST(Watchdog, AnOperationPastItsDeadlineExpiresOnceAndTheWatchdogSaysSo)
    {
        asio::io_context io;
        int expired = 0;
        Watchdog watchdog(io.get_executor(), [&] { ++expired; });
        asio::steady_timer step(io);
        // A quick operation first, then one that never ends by itself: the expiry ends it.
        watchdog.begin(50ms);
        after(step, 10ms, [&] {
            watchdog.end();
            watchdog.begin(50ms);
        });
        const auto begun = std::chrono::steady_clock::now();
        io.run_for(5s);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(expired, 1);
        EXPECT_TRUE(watchdog.fired());
        EXPECT_GE(took, 60ms);
        EXPECT_LT(took, 2s);
    }

    TEST(Watchdog, AShorterDeadlineAfterALongerOneStillCounts)
    {
        asio::io_context io;
        int expired = 0;
        Watchdog watchdog(io.get_executor(), [&] { ++expired; });
        asio::steady_timer step(io);
        watchdog.begin(1h);
        after(step, 5ms, [&] {
            watchdog.end();
            watchdog.begin(20ms);
        });
        io.run_for(5s);
        EXPECT_EQ(expired, 1);
    }

    TEST(Watchdog, LongAndShortDeadlinesTakingTurnsEachCountInFull)
    {
        // As a sender's book (a short deadline) and the reply after it (a long one): the timer
        // looks in at the short deadline while a long operation is pending, and the long one
        // still has all its time; a short one that overruns still expires.
        asio::io_context io;
        int expired = 0;
        Watchdog watchdog(io.get_executor(), [&] { ++expired; });
        asio::steady_timer step(io);
        int left = 6;
        std::function<void()> next = [&] {
            watchdog.end();
            if (--left == 0) {
                watchdog.begin(30ms); // never ends by itself
                return;
            }
            const bool longOne = left % 2 == 1;
            watchdog.begin(longOne ? 300ms : 30ms);
            after(step, longOne ? 80ms : 5ms, next);
        };
        watchdog.begin(30ms);
        after(step, 5ms, next);
        const auto begun = std::chrono::steady_clock::now();
        io.run_for(5s);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(expired, 1);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 3 * 80ms + 30ms);
    }

    TEST(Watchdog, AnOperationEndingInTheTurnItsDeadlinePassesWins)
    {
        asio::io_context io;
        int expired = 0;
        Watchdog watchdog(io.get_executor(), [&] { ++expired; });
        // The operation's completion is ready in the same turn as the expiry: the loop is held
        // past the deadline, and both are then due together.
        asio::steady_timer hold(io);
        asio::steady_timer completion(io);
        watchdog.begin(20ms);
        after(completion, 21ms, [&] { watchdog.end(); });
        after(hold, 1ms, [] { std::this_thread::sleep_for(60ms); });
        io.run_for(5s);
        EXPECT_EQ(expired, 0);
        EXPECT_FALSE(watchdog.fired());
    }

} // namespace
} // namespace vellisto::test
