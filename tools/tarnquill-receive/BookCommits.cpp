#include "tarnquill-receive/BookCommits.h"

#include "controller/FailureMessage.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnquill::receive {

namespace {

    // Books flushed at once. A journalling file system may commit the flushes of several files
    // together, but three at a time gave nothing over one on the disks measured (see
    // bench/README.md), so one thread flushes while another names the book flushed before.
    constexpr std::size_t flushingThreads = 1;

} // namespace

struct BookCommits::State : std::enable_shared_from_this<State> {
    struct Job {
        std::size_t index;
        std::unique_ptr<Library::BookWriter> writer;
        std::string problem;
        bool synced = false;
    };

    State(asio::any_io_executor executor_, std::size_t depth_)
        : executor(std::move(executor_))
        , depth(depth_ == 0 ? 1 : depth_)
        , wake(executor)
    {
    }

    asio::any_io_executor executor;
    const std::size_t depth;
    asio::steady_timer wake; // the connection's wait for the threads; only touched on the executor

    std::mutex mutex;
    std::condition_variable toFlush; // a book came, or the threads are to stop
    std::condition_variable flushed; // a book was flushed, or the threads are to stop
    std::condition_variable quiet; // a book finished
    std::deque<std::unique_ptr<Job>> jobs; // every book handed over and not yet finished, in order
    std::deque<Job*> unsynced; // of those, the ones no thread flushes yet
    std::vector<Result> done;
    std::size_t unfinished = 0; // handed over, and not in `done` yet
    bool waiting = false; // the connection waits on `wake`
    bool stopping = false;
    std::vector<std::thread> threads;

    // Flushes books, any of them, as they come.
    void flush()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            toFlush.wait(lock, [&] { return stopping || !unsynced.empty(); });
            if (unsynced.empty())
                return;
            Job* job = unsynced.front();
            unsynced.pop_front();
            lock.unlock();
            if (job->writer && job->problem.empty()) {
                try {
                    job->writer->sync();
                } catch (const std::exception&) {
                    job->problem = vellisto::failureMessage(std::current_exception());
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
            lock.unlock();
            Result result = commit(*job);
            job.reset();
            lock.lock();
            done.push_back(std::move(result));
            --unfinished;
            quiet.notify_all();
            if (waiting) {
                waiting = false;
                // The connection's thread wakes in its own turn; a wait already gone finds
                // nothing to cancel.
                asio::post(executor, [weak = weak_from_this()] {
                    if (const auto self = weak.lock())
                        self->wake.cancel();
                });
            }
        }
    }

    static Result commit(Job& job)
    {
        Result result { .index = job.index, .outcome = "failed", .problem = std::move(job.problem) };
        if (job.writer && result.problem.empty()) {
            try {
                result.outcome = job.writer->commit() == Library::Outcome::added ? "added" : "existing";
            } catch (const std::exception&) {
                result.problem = vellisto::failureMessage(std::current_exception());
                job.writer->abort();
            }
        }
        job.writer.reset();
        return result;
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
            wake.expires_at(asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
};

BookCommits::BookCommits(asio::any_io_executor executor, std::size_t depth)
    : state_(std::make_shared<State>(std::move(executor), depth))
{
}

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
    auto room = s.until([&s] { return s.pending() < s.depth; });
    co_await std::move(room);
    if (s.threads.empty()) {
        s.threads.reserve(flushingThreads + 1);
        s.threads.emplace_back([&s] { s.name(); });
        for (std::size_t i = 0; i < flushingThreads; ++i)
            s.threads.emplace_back([&s] { s.flush(); });
    }
    {
        const std::lock_guard lock(s.mutex);
        s.jobs.push_back(std::make_unique<State::Job>(
            State::Job { .index = index, .writer = std::move(writer), .problem = std::move(problem) }));
        s.unsynced.push_back(s.jobs.back().get());
        ++s.unfinished;
    }
    s.toFlush.notify_one();
}

asio::awaitable<void> BookCommits::drain()
{
    auto& s = *state_;
    auto quiet = s.until([&s] { return s.pending() == 0; });
    co_await std::move(quiet);
}

void BookCommits::settle() noexcept
{
    std::unique_lock lock(state_->mutex);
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
