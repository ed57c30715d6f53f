#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vellisto {

// The one way a deadline is kept: the operation races a timer, the first to finish wins, and the
// loser is cancelled and waited for, so nothing of the race outlives the call.
//
//   if (!co_await withDeadline(30s, write(socket, bytes), [&] { socket.close(); }))
//       ... the deadline passed
//
// When the deadline passes first, `expired` runs at once, in the turn the timer fires; it must make
// the operation end (by closing its connection, say), since not every operation stops on
// cancellation alone. The operation's own outcome is then dropped and the result is empty. An
// operation that ends in the same turn as the deadline passes has won: the race cancels the timer
// before its handler runs, and `expired` does not run. Otherwise the result is the operation's:
// its value, or what it threw.
//
// A caller cancelled while it waits cancels both sides; the operation's outcome (usually its own
// cancellation) is then the result. A caller already cancelled starts nothing and gets
// operation_aborted, as it would from any asio operation.
//
// Not `operation || timer` from asio's awaitable operators: those wait for the first success, so a
// failing operation would wait out its whole deadline.
using Deadline = std::chrono::steady_clock::duration;

namespace detail {

    // The timer's side: true when it fired before the operation ended.
    inline asio::awaitable<bool> deadlineTimer(Deadline deadline, std::function<void()> expired)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        std::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // Expired, but the operation finished first in this very turn: the race has cancelled us.
        const auto race = co_await asio::this_coro::cancellation_state;
        if (error || race.cancelled() != asio::cancellation_type::none)
            co_return false;
        if (expired)
            expired();
        co_return true;
    }

    inline asio::awaitable<void> throwIfCancelled()
    {
        const auto caller = co_await asio::this_coro::cancellation_state;
        if (caller.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
    }

} // namespace detail

// The operation's value, or nothing when the deadline passed first.
template<typename T>
requires(!std::is_void_v<T>) asio::awaitable<std::optional<T>> withDeadline(
    Deadline deadline, asio::awaitable<T> operation, std::function<void()> expired = {})
{
    auto cancelled = detail::throwIfCancelled();
    co_await std::move(cancelled);
    // Every part of the race is named before it is awaited: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto executor = co_await asio::this_coro::executor;
    auto timer = detail::deadlineTimer(deadline, std::move(expired));
    auto race = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
        asio::co_spawn(executor, std::move(timer), asio::experimental::deferred));
    auto finished = race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, operationError, result, timerError, fired] = co_await std::move(finished);
    (void)order;
    (void)timerError;
    if (fired)
        co_return std::nullopt;
    if (operationError)
        std::rethrow_exception(operationError);
    co_return std::optional<T>(std::move(result));
}

namespace detail {

    inline asio::awaitable<bool> completed(asio::awaitable<void> operation)
    {
        co_await std::move(operation);
        co_return true;
    }

} // namespace detail

// The same for an operation without a value: true when it ended in time.
inline asio::awaitable<bool> withDeadline(
    Deadline deadline, asio::awaitable<void> operation, std::function<void()> expired = {})
{
    auto racing = withDeadline(deadline, detail::completed(std::move(operation)), std::move(expired));
    const auto ended = co_await std::move(racing);
    co_return ended.has_value();
}

} // namespace vellisto
