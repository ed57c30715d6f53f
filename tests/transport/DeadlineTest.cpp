// The one deadline helper: which side wins a race, what happens to the loser, and the races that
// end in the very turn the deadline passes.

#include "transport/Deadline.h"

#include "platform/Cancellation.h"
#include "transport/Support.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;

    // An operation that gives `value` after `wait`; cancelled, it throws operation_aborted.
    asio::awaitable<int> valueAfter(Deadline wait, int value)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        co_return value;
    }

    asio::awaitable<void> doneAfter(Deadline wait)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<int> failureAfter(Deadline wait)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        throw std::runtime_error("refused");
    }

    // Runs a race to its end. The slow side of every race waits an hour, so a loser that was not
    // cancelled fails the bound instead of passing quietly.
    template<typename T> T race(asio::io_context& io, asio::awaitable<T> work)
    {
        return run(io, std::move(work), std::chrono::milliseconds(5s));
    }

    TEST(Deadline, TheFirstToFinishWinsAndTheLoserIsCancelled)
    {
        struct Case {
            std::string_view name;
            Deadline operation;
            Deadline deadline;
            std::optional<int> result;
            int expired;
        };
        const Case cases[] = {
            { .name = "operation first", .operation = 1ms, .deadline = 1h, .result = 7, .expired = 0 },
            { .name = "deadline first", .operation = 1h, .deadline = 10ms, .result = std::nullopt, .expired = 1 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            asio::io_context io;
            int expired = 0;
            const auto result = race(io, [&]() -> asio::awaitable<std::optional<int>> {
                std::function<void()> onExpiry = [&] { ++expired; };
                auto guarded = withDeadline(c.deadline, valueAfter(c.operation, 7), std::move(onExpiry));
                co_return co_await std::move(guarded);
            }());
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(expired, c.expired);
            // Nothing of the race is left to run.
            io.restart();
            EXPECT_EQ(io.poll(), 0u);
        }
    }

    TEST(Deadline, ARaceDecidedInTheTurnTheDeadlinePassesGoesToWhoeverCameFirst)
    {
        // Both sides become ready while the event loop is held, so they complete in one turn, in
        // the order they became ready. An operation that came first keeps its result and
        // `expired` never runs (so its connection stays open); a deadline that came first wins.
        struct Case {
            std::string_view name;
            Deadline operation;
            Deadline deadline;
            std::optional<int> result;
            int expired;
        };
        const Case cases[] = {
            { .name = "operation first", .operation = 5ms, .deadline = 10ms, .result = 7, .expired = 0 },
            { .name = "deadline first", .operation = 10ms, .deadline = 5ms, .result = std::nullopt, .expired = 1 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            asio::io_context io;
            int expired = 0;
            const auto result = race(io, [&]() -> asio::awaitable<std::optional<int>> {
                std::function<void()> onExpiry = [&] { ++expired; };
                auto guarded = withDeadline(c.deadline, valueAfter(c.operation, 7), std::move(onExpiry));
                // Runs once both timers are armed, and holds the loop until both have expired.
                asio::post(io, [] { std::this_thread::sleep_for(50ms); });
                co_return co_await std::move(guarded);
            }());
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(expired, c.expired);
        }
    }

    TEST(Deadline, AFailingOperationEndsTheRaceAtOnceWithItsError)
    {
        asio::io_context io;
        int expired = 0;
        EXPECT_THROW(race(io,
                         [&]() -> asio::awaitable<std::optional<int>> {
                             std::function<void()> onExpiry = [&] { ++expired; };
                             auto guarded = withDeadline(1h, failureAfter(1ms), std::move(onExpiry));
                             co_return co_await std::move(guarded);
                         }()),
            std::runtime_error);
        EXPECT_EQ(expired, 0);
    }

    TEST(Deadline, AnOperationWithoutAValueSaysWhetherItEndedInTime)
    {
        asio::io_context io;
        const auto inTime = race(io, [&]() -> asio::awaitable<bool> {
            auto guarded = withDeadline(1h, doneAfter(1ms));
            co_return co_await std::move(guarded);
        }());
        EXPECT_TRUE(inTime);
        int expired = 0;
        const auto late = race(io, [&]() -> asio::awaitable<bool> {
            std::function<void()> onExpiry = [&] { ++expired; };
            auto guarded = withDeadline(10ms, doneAfter(1h), std::move(onExpiry));
            co_return co_await std::move(guarded);
        }());
        EXPECT_FALSE(late);
        EXPECT_EQ(expired, 1);
    }

    TEST(Deadline, ACancelledCallerCancelsBothSidesAndGetsTheOperationsOutcome)
    {
        asio::io_context io;
        int expired = 0;
        bool startedLate = false;
        std::optional<std::exception_ptr> waiting;
        std::optional<std::exception_ptr> afterwards;
        asio::cancellation_signal stop;
        // Cancelled while it waits: the operation's own cancellation is the outcome.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::function<void()> onExpiry = [&] { ++expired; };
                auto guarded = withDeadline(1h, doneAfter(1h), std::move(onExpiry));
                co_await std::move(guarded);
            },
            asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) { waiting = e; }));
        asio::steady_timer soon(io, 10ms);
        soon.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::terminal); });
        io.run_for(5s);
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(isCancellation(*waiting));
        EXPECT_EQ(expired, 0);

        // Cancelled before it asks: nothing starts.
        asio::cancellation_signal early;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer pause(co_await asio::this_coro::executor, 1h);
                std::error_code ignored;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                auto operation = [&]() -> asio::awaitable<void> {
                    startedLate = true;
                    co_return;
                };
                auto guarded = withDeadline(1h, operation());
                co_await std::move(guarded);
            },
            asio::bind_cancellation_slot(early.slot(), [&](std::exception_ptr e) { afterwards = e; }));
        soon.expires_after(10ms);
        soon.async_wait([&](std::error_code) { early.emit(asio::cancellation_type::terminal); });
        io.restart();
        io.run_for(5s);
        ASSERT_TRUE(afterwards);
        EXPECT_TRUE(isCancellation(*afterwards));
        EXPECT_FALSE(startedLate);
    }

} // namespace
} // namespace vellisto::test
