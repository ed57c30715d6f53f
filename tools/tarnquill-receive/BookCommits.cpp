#include "tarnquill-receive/BookCommits.h"

#include "controller/FailureMessage.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tarnquill::receive {

struct BookCommits::State : std::enable_shared_from_this<State> {
    struct Job {
        std::size_t index;
        std::unique_ptr<Library::BookWriter> writer;
        std::string problem;
    };

    State(asio::any_io_executor executor_, std::size_t depth_)
        : executor(std::move(executor_))
        , depth(depth_ == 0 ? 1 : depth_)
        , wake(executor)
    {
    }

    asio::any_io_executor executor;
    const std::size_t depth;
    asio::steady_timer wake; // the connection's wait for the thread; only touched on the executor

    std::mutex mutex;
    std::condition_variable work; // a job came, or the thread is to stop
    std::condition_variable quiet; // a job finished
    std::deque<Job> jobs;
    std::vector<Result> done;
    std::size_t pending = 0; // handed over and not yet finished
    bool waiting = false; // the connection waits on `wake`
    bool stopping = false;
    std::thread thread;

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

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            Result result = commit(job);
            lock.lock();
            done.push_back(std::move(result));
            --pending;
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
    state_->work.notify_all();
    if (state_->thread.joinable())
        state_->thread.join();
}

asio::awaitable<void> BookCommits::push(
    std::size_t index, std::unique_ptr<Library::BookWriter> writer, std::string problem)
{
    auto& s = *state_;
    auto room = s.until([&s] { return s.pending < s.depth; });
    co_await std::move(room);
    if (!s.thread.joinable())
        s.thread = std::thread([&s] { s.run(); });
    {
        const std::lock_guard lock(s.mutex);
        s.jobs.push_back({ index, std::move(writer), std::move(problem) });
        ++s.pending;
    }
    s.work.notify_one();
}

asio::awaitable<void> BookCommits::drain()
{
    auto& s = *state_;
    auto quiet = s.until([&s] { return s.pending == 0; });
    co_await std::move(quiet);
}

void BookCommits::settle() noexcept
{
    std::unique_lock lock(state_->mutex);
    state_->quiet.wait(lock, [&] { return state_->pending == 0; });
}

std::vector<BookCommits::Result> BookCommits::finished()
{
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->done, {});
}

bool BookCommits::idle() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->pending == 0 && state_->done.empty();
}

} // namespace tarnquill::receive
