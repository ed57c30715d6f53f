#include "tarnquill-receive/BookCommits.h"

#include "controller/FailureMessage.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tarnquill::receive {

struct BookCommits::State : std::enable_shared_from_this<State> {
    struct Job {
        std::size_t index;
        std::unique_ptr<Library::BookWriter> writer;
        std::string problem;
        std::exception_ptr error;
        bool synced = false;
    };

    State(std::optional<asio::any_io_executor> executor_, const Shape& shape)
        : executor(std::move(executor_))
        , depth(std::max<std::size_t>(shape.depth, 1))
        , flushers(std::max<std::size_t>(shape.flushers, 1))
        , group(std::clamp<std::size_t>(shape.group, 1, depth))
        , groupBytes(shape.groupBytes)
        , stopAtFailure(shape.stopAtFailure)
    {
        if (executor)
            wake.emplace(*executor);
    }

    std::optional<asio::any_io_executor> executor; // none for a caller that waits blocking
    const std::size_t depth;
    const std::size_t flushers;
    const std::size_t group;
    const std::uint64_t groupBytes;
    const bool stopAtFailure;
    // The connection's wait for the threads; only touched on the executor.
    std::optional<asio::steady_timer> wake;

    std::mutex mutex;
    std::condition_variable toFlush; // a book came, or the threads are to stop
    std::condition_variable flushed; // a book was flushed, or the threads are to stop
    std::condition_variable quiet; // a book finished
    std::deque<std::unique_ptr<Job>> jobs; // every book handed over and not yet finished, in order
    std::deque<Job*> unsynced; // of those, the ones no thread flushes yet
    std::vector<Result> done;
    std::size_t unfinished = 0; // handed over, and not in `done` yet
    std::size_t held = 0; // of the last ones in `unsynced`, how many wait for a whole group
    std::uint64_t heldBytes = 0; // and their bytes
    bool waiting = false; // the connection waits on `wake`
    bool stopping = false;
    bool broken = false; // a book failed, and those after it are to be stopped (stopAtFailure)
    std::vector<std::thread> threads;

    // Starts the threads with the first book; only called on the caller's thread.
    void start()
    {
        if (!threads.empty())
            return;
        threads.reserve(flushers + 1);
        threads.emplace_back([this] { name(); });
        for (std::size_t i = 0; i < flushers; ++i)
            threads.emplace_back([this] { flush(); });
    }

    // Takes book `index`, and lets the flushing threads at it (or at its group, once whole); the
    // caller holds the lock and has made room for it.
    void take(std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::string problem, std::uint64_t bytes)
    {
        jobs.push_back(std::make_unique<Job>(
            Job { .index = index, .writer = std::move(writer), .problem = std::move(problem), .error = nullptr }));
        unsynced.push_back(jobs.back().get());
        ++unfinished;
        heldBytes += bytes;
        if (++held >= group || (groupBytes != 0 && heldBytes >= groupBytes))
            release();
    }

    // Lets the flushing threads at the books held back; the caller holds the lock.
    void release()
    {
        heldBytes = 0;
        if (held == 0)
            return;
        if (std::exchange(held, 0) == 1)
            toFlush.notify_one();
        else
            toFlush.notify_all();
    }

    // Flushes books, any of them, as they come.
    void flush()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            toFlush.wait(lock, [&] { return stopping || unsynced.size() > held; });
            if (unsynced.size() <= held)
                return;
            Job* job = unsynced.front();
            unsynced.pop_front();
            const bool skipped = broken; // named by nobody: no use flushing it
            lock.unlock();
            if (!skipped && job->writer && job->problem.empty()) {
                try {
                    job->writer->sync();
                } catch (const std::exception&) {
                    job->error = std::current_exception();
                    job->problem = vellisto::failureMessage(job->error);
                    job->writer->abort();
                }
            }
            lock.lock();
            job->synced = true;
            if (job == jobs.front().get())
                flushed.notify_one(); // the one the naming thread waits for
        }
    }

    // Names the books, each once it is flushed, in the order they came.
    void name()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            flushed.wait(lock, [&] { return (stopping && jobs.empty()) || (!jobs.empty() && jobs.front()->synced); });
            if (jobs.empty())
                return;
            std::unique_ptr<Job> job = std::move(jobs.front());
            jobs.pop_front();
            const bool stop = broken;
            lock.unlock();
            Result result = stop ? stopped(*job) : commit(*job);
            job.reset();
            lock.lock();
            if (stopAtFailure && result.outcome == "failed")
                broken = true;
            done.push_back(std::move(result));
            --unfinished;
            quiet.notify_all();
            if (waiting) {
                waiting = false;
                // The connection's thread wakes in its own turn; a wait already gone finds
                // nothing to cancel.
                asio::post(*executor, [weak = weak_from_this()] {
                    if (const auto self = weak.lock())
                        self->wake->cancel();
                });
            }
        }
    }

    static Result commit(Job& job)
    {
        Result result {
            .index = job.index, .outcome = "failed", .problem = std::move(job.problem), .error = job.error
        };
        if (job.writer && result.problem.empty()) {
            try {
                result.outcome = job.writer->commit() == Library::Outcome::added ? "added" : "existing";
            } catch (const std::exception&) {
                result.error = std::current_exception();
                result.problem = vellisto::failureMessage(result.error);
                job.writer->abort();
            }
        }
        job.writer.reset();
        return result;
    }

    // A book after one that failed: its file goes, unnamed.
    static Result stopped(Job& job)
    {
        job.writer.reset();
        return { .index = job.index, .outcome = "stopped", .problem = {}, .error = nullptr };
    }

    std::size_t pending() const { return unfinished; }

    // Waits on the executor until `ready` holds (checked under the lock).
    template<typename Ready> asio::awaitable<void> until(Ready ready)
    {
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (ready())
                    co_return;
                waiting = true;
            }
            wake->expires_at(asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
};

BookCommits::BookCommits(asio::any_io_executor executor, std::size_t depth)
    : state_(std::make_shared<State>(std::move(executor), Shape { .depth = depth }))
{
}

BookCommits::BookCommits(const Shape& shape) : state_(std::make_shared<State>(std::nullopt, shape)) { }

BookCommits::~BookCommits()
{
    settle();
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->toFlush.notify_all();
    state_->flushed.notify_all();
    for (auto& thread : state_->threads)
        thread.join();
}

asio::awaitable<void> BookCommits::push(
    std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::string problem)
{
    auto& s = *state_;
    if (!s.executor)
        throw std::logic_error("BookCommits::push without an executor");
    auto room = s.until([&s] { return s.pending() < s.depth; });
    co_await std::move(room);
    s.start();
    {
        const std::lock_guard lock(s.mutex);
        s.take(index, std::move(writer), std::move(problem), 0);
    }
}

void BookCommits::hand(std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::uint64_t bytes)
{
    auto& s = *state_;
    s.start();
    {
        std::unique_lock lock(s.mutex);
        s.quiet.wait(lock, [&s] { return s.pending() < s.depth; });
        s.take(index, std::move(writer), {}, bytes);
    }
}

asio::awaitable<void> BookCommits::drain()
{
    auto& s = *state_;
    if (!s.executor)
        throw std::logic_error("BookCommits::drain without an executor");
    {
        const std::lock_guard lock(s.mutex);
        s.release();
    }
    auto quiet = s.until([&s] { return s.pending() == 0; });
    co_await std::move(quiet);
}

void BookCommits::settle() noexcept
{
    std::unique_lock lock(state_->mutex);
    state_->release(); // no more are coming
    state_->quiet.wait(lock, [&] { return state_->pending() == 0; });
}

std::vector<BookCommits::Result> BookCommits::finished()
{
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->done, {});
}

bool BookCommits::idle() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->pending() == 0 && state_->done.empty();
}

} // namespace tarnquill::receive
