/*
 * Exercises Gathering, which counts the parts still to arrive and ends an async_wait once none is
 * left. The tests expect the handler to run through the io_context and not inside the call that
 * caused it, so they drive the context with poll or run before they look at the result. They also
 * cover parts posted from another thread and waits that end early.
 */
#include "platform/Gathering.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace vellisto {
namespace {

    TEST(Gathering, TheWaitEndsWithTheLastPartAndNeverInsideACall)
    {
        asio::io_context io;
        Gathering gathering(io.get_executor(), 3);
        std::optional<std::error_code> ended;
        gathering.async_wait([&](std::error_code error) { ended = error; });
        gathering.arrive();
        gathering.arrive();
        io.poll();
        EXPECT_FALSE(ended);
        EXPECT_EQ(gathering.pending(), 1u);
        gathering.arrive();
        EXPECT_FALSE(ended) << "not from inside arrive()";
        io.poll();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(*ended);

        // With nothing pending the wait ends at once, still through the executor.
        ended.reset();
        gathering.async_wait([&](std::error_code error) { ended = error; });
        EXPECT_FALSE(ended);
        // The poll above ran out of work and so stopped the context; without a restart the next
        // poll would run nothing.
        io.restart();
        io.poll();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(*ended);
    }

    TEST(Gathering, PartsFromAnotherThreadKeepTheExecutorBusyUntilTheLast)
    {
        asio::io_context io;
        auto gathering = std::make_shared<Gathering>(io.get_executor(), 2);
        std::optional<std::error_code> ended;
        // The wait has to count as outstanding work, or run could return before the thread has
        // posted its first part.
        gathering->async_wait([&](std::error_code error) { ended = error; });
        std::thread parts([&] {
            for (int i = 0; i < 2; ++i)
                asio::post(io, [gathering] { gathering->arrive(); });
        });
        io.run(); // returns only once the wait has ended
        parts.join();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(*ended);
    }

    TEST(Gathering, ACancelledOrAbandonedWaitEndsAsAborted)
    {
        asio::io_context io;
        std::optional<std::error_code> cancelled;
        std::optional<std::error_code> abandoned;
        {
            Gathering gathering(io.get_executor(), 1);
            asio::cancellation_signal signal;
            gathering.async_wait(
                asio::bind_cancellation_slot(signal.slot(), [&](std::error_code error) { cancelled = error; }));
            signal.emit(asio::cancellation_type::terminal);
            io.poll();
            ASSERT_TRUE(cancelled);
            EXPECT_EQ(*cancelled, asio::error::operation_aborted);
            // Cancelling ends the wait but is no arrival, so the part is still counted.
            EXPECT_EQ(gathering.pending(), 1u);

            // Still waiting when the block ends: destroying the gathering must end it, and the
            // poll below delivers the result.
            gathering.async_wait([&](std::error_code error) { abandoned = error; });
        }
        io.restart();
        io.poll();
        ASSERT_TRUE(abandoned);
        EXPECT_EQ(*abandoned, asio::error::operation_aborted);
    }

} // namespace
} // namespace vellisto
