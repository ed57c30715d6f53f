#include "platform/Runtime.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace vellisto {

Job::Job() : cancelled_(std::make_shared<std::atomic<bool>>(false)), done_(std::make_shared<std::atomic<bool>>(false))
{
}

void Job::cancel()
{
    if (cancelled_->exchange(true) || done_->load())
        return;
    for (auto& action : std::exchange(onCancel_, {}))
        action();
    signal_.emit(asio::cancellation_type::terminal);
}

void Job::onCancel(std::function<void()> action)
{
    if (isCancelled()) {
        action();
        return;
    }
    if (!done_->load())
        onCancel_.push_back(std::move(action));
}

CancellationCheck Job::check() const
{
    return [cancelled = cancelled_] {
        if (cancelled->load())
            throw CancellationError();
    };
}

void Job::throwIfCancelled() const
{
    if (isCancelled())
        throw CancellationError();
}

JobHandle startJob(asio::any_io_executor executor, std::function<asio::awaitable<void>(JobHandle)> body)
{
    auto job = std::make_shared<Job>();
    auto run = [](JobHandle self, std::function<asio::awaitable<void>(JobHandle)> work) -> asio::awaitable<void> {
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        try {
            auto running = work(self);
            co_await std::move(running);
        } catch (...) {
            // A job reports its own failures; what escapes is a cancellation.
        }
    };
    asio::co_spawn(
        executor, run(job, std::move(body)), asio::bind_cancellation_slot(job->slot(), [job](std::exception_ptr) {
            job->done_->store(true);
            job->onCancel_.clear();
        }));
    return job;
}

RuntimeHost::RuntimeHost(Threads threads, int poolThreads) : pool_(static_cast<std::size_t>(poolThreads))
{
    if (threads == Threads::separate) {
        mainContext_ = std::make_unique<Context>();
        ioWork_.emplace(io_.get_executor());
        ioThread_ = std::thread([this] { io_.run(); });
    }
}

RuntimeHost::~RuntimeHost()
{
    pool_.join();
    if (ioThread_.joinable()) {
        ioWork_.reset();
        io_.stop();
        ioThread_.join();
    }
    // Handlers still queued on one context may own timers or sockets of the other. Drop every
    // queued handler of both while both still have their services; only then is either freed.
    if (mainContext_)
        mainContext_->shutdown();
    io_.shutdown();
}

Runtime RuntimeHost::runtime()
{
    return Runtime { mainContext().get_executor(), io_, pool_ };
}

bool RuntimeHost::runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit)
{
    auto& context = mainContext();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        context.restart();
        // Short slices so that work posted from other threads is picked up promptly.
        if (context.run_one_for(std::chrono::milliseconds(5)) == 0)
            continue;
    }
    return true;
}

} // namespace vellisto
