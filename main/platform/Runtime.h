#pragma once

#include "platform/Cancellation.h"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellisto {

// Where the product's work runs.
//   main: the controller and every change of its fields (the GUI thread in the app).
//   io:   the reactor of every socket and timer.
//   pool: blocking work (scans, package writing, key files).
// In the app `main` posts to the GUI event loop and its execution context is `io`; in tests and
// the command-line tools `main` may simply be an executor of `io` on one thread.
struct Runtime {
    asio::any_io_executor main;
    asio::io_context& io;
    asio::thread_pool& pool;
};

// A running job: a coroutine on `main` that `cancel` stops. Cancelling emits terminal
// cancellation into whatever the job awaits and raises a flag that blocking work on the pool can
// poll through `check()`. A job is never restarted; each new one gets a new handle.
class Job {
public:
    Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Main executor only. Harmless when the job has already ended.
    void cancel();

    // Any thread.
    bool isCancelled() const noexcept { return cancelled_->load(); }
    bool isDone() const noexcept { return done_->load(); }

    // A check that throws CancellationError once the job is cancelled; safe to copy into work on
    // other threads and to call after the job is gone.
    CancellationCheck check() const;

    // Throws CancellationError when the job is cancelled.
    void throwIfCancelled() const;

    // Runs `action` when the job is cancelled (at once when it already is), on the main
    // executor. For what asio's cancellation cannot reach safely, such as a connection whose
    // operations run on another thread.
    void onCancel(std::function<void()> action);

    asio::cancellation_slot slot() { return signal_.slot(); }

private:
    friend std::shared_ptr<Job> startJob(
        asio::any_io_executor executor, std::function<asio::awaitable<void>(std::shared_ptr<Job>)> body);

    asio::cancellation_signal signal_;
    std::vector<std::function<void()>> onCancel_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::shared_ptr<std::atomic<bool>> done_;
};

using JobHandle = std::shared_ptr<Job>;

// Spawns `body` on `executor` with total cancellation enabled. The body receives its own handle.
// Whatever the body throws stays inside it: a job reports its failures itself.
JobHandle startJob(asio::any_io_executor executor, std::function<asio::awaitable<void>(JobHandle)> body);

namespace detail {

    // Runs the work on the pool, then completes on the handler's own executor.
    template<class F> struct PoolInitiation {
        asio::thread_pool& pool;
        F work;

        template<class Handler> void operator()(Handler handler)
        {
            auto back = asio::get_associated_executor(handler);
            asio::post(pool, [work = std::move(work), handler = std::move(handler), back]() mutable {
                using Result = std::invoke_result_t<F&>;
                std::exception_ptr error;
                if constexpr (std::is_void_v<Result>) {
                    try {
                        work();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    // The error moves on with the handler, so the exception is released on the
                    // thread that reads it, not here while that thread may still be reading it.
                    asio::post(back, [handler = std::move(handler), error = std::move(error)]() mutable {
                        std::move(handler)(error);
                    });
                } else {
                    std::optional<Result> value;
                    try {
                        value.emplace(work());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::post(back,
                        [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
                            std::move(handler)(error, std::move(value));
                        });
                }
            });
        }
    };

    template<class T> asio::awaitable<T> unwrapped(asio::awaitable<std::optional<T>> operation)
    {
        auto result = co_await std::move(operation);
        co_return std::move(*result);
    }

} // namespace detail

// Runs `work` on the pool and resumes the awaiting coroutine on its own executor with the result
// (or the exception). Cancelling the awaiting coroutine does not interrupt this wait: blocking
// work stops through its own cancellation check, and the caller always learns how it ended.
template<class F> auto onPool(asio::thread_pool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>>
{
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            detail::PoolInitiation<F> { pool, std::move(work) }, asio::use_awaitable);
    } else {
        return detail::unwrapped<Result>(
            asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<Result>)>(
                detail::PoolInitiation<F> { pool, std::move(work) }, asio::use_awaitable));
    }
}

// The runtime of the command-line tools and the tests: one io_context and a pool, with `main`
// either on the io_context itself (one thread, the caller's) or on a second context of its own
// while `io` runs on a thread of its own (the way the app runs, used under ThreadSanitizer).
class RuntimeHost {
public:
    enum class Threads {
        shared, // main and io are one context, run by the caller
        separate, // main is its own context run by the caller; io runs on its own thread
    };

    explicit RuntimeHost(Threads threads = Threads::shared, int poolThreads = 2);
    ~RuntimeHost();
    RuntimeHost(const RuntimeHost&) = delete;
    RuntimeHost& operator=(const RuntimeHost&) = delete;

    Runtime runtime();
    asio::io_context& mainContext() noexcept { return mainContext_ ? *mainContext_ : io_; }

    // Runs the main context on the calling thread until `done` is true (checked after every
    // handler) or `limit` has passed. Returns whether `done` became true.
    bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit);

private:
    // An io_context whose queued handlers can be dropped before its services are destroyed.
    struct Context : asio::io_context {
        using asio::io_context::shutdown;
    };

    Context io_;
    std::unique_ptr<Context> mainContext_;
    asio::thread_pool pool_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork_;
    std::thread ioThread_;
};

} // namespace vellisto
