#include "tarnquill-receive/EventWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarnquill::receive {

struct EventWriter::State {
    State(int d, std::size_t bound) : descriptor(d), queueBytes(bound) { }

    const int descriptor;
    const std::size_t queueBytes;
    std::mutex mutex;
    std::condition_variable work; // a line queued, lines lost, or closing
    std::condition_variable idle; // a line written
    std::deque<std::string> lines; // each with its newline
    std::size_t bytes = 0;
    std::uint64_t dropped = 0; // lost since the last line queued
    bool writing = false;
    bool closing = false;
    bool broken = false; // the reader has gone: nothing more is written

    bool drained() const { return lines.empty() && dropped == 0 && !writing; }
};

namespace {

    std::string droppedLine(std::uint64_t count)
    {
        return R"({"event":"dropped","count":)" + std::to_string(count) + "}\n";
    }

    // The whole of `text`, or false once the descriptor refuses it for good.
    bool writeAll(int descriptor, const std::string& text)
    {
        std::size_t at = 0;
        while (at < text.size()) {
            const auto n = ::write(descriptor, text.data() + at, text.size() - at);
            if (n >= 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            // Standard output may have been left non-blocking by whoever opened it.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready { descriptor, POLLOUT, 0 };
                ::poll(&ready, 1, -1);
                continue;
            }
            return false;
        }
        return true;
    }

    void run(EventWriter::State& state)
    {
        std::unique_lock lock(state.mutex);
        for (;;) {
            state.work.wait(lock, [&] { return !state.lines.empty() || state.dropped != 0 || state.closing; });
            std::string text;
            if (!state.lines.empty()) {
                text = std::move(state.lines.front());
                state.lines.pop_front();
                state.bytes -= text.size();
            } else if (state.dropped != 0) {
                // Everything queued before the loss is out and nothing came after it.
                text = droppedLine(state.dropped);
                state.dropped = 0;
            } else {
                return;
            }
            state.writing = true;
            lock.unlock();
            const bool written = writeAll(state.descriptor, text);
            lock.lock();
            state.writing = false;
            if (!written) {
                state.broken = true;
                state.lines.clear();
                state.bytes = 0;
                state.dropped = 0;
            }
            state.idle.notify_all();
        }
    }

} // namespace

EventWriter::EventWriter(int descriptor, Limits limits)
    : state_(std::make_shared<State>(descriptor, limits.queueBytes))
    , flushDeadline_(limits.flushDeadline)
{
    // The thread holds the state too: if it is still stuck in a write when closing gives up, it is
    // left behind with what it needs, and ends with the process.
    thread_ = std::thread([state = state_] { run(*state); });
}

EventWriter::~EventWriter()
{
    close();
}

void EventWriter::write(std::string line)
{
    line.push_back('\n');
    {
        std::lock_guard lock(state_->mutex);
        auto& state = *state_;
        if (state.closing || state.broken)
            return;
        // A line longer than the whole queue still goes out when nothing waits before it.
        if (!state.lines.empty() && state.bytes + line.size() > state.queueBytes) {
            ++state.dropped;
            return;
        }
        if (state.dropped != 0) {
            auto gap = droppedLine(state.dropped);
            state.dropped = 0;
            state.bytes += gap.size();
            state.lines.push_back(std::move(gap));
        }
        state.bytes += line.size();
        state.lines.push_back(std::move(line));
    }
    state_->work.notify_one();
}

void EventWriter::close()
{
    if (!thread_.joinable())
        return;
    bool drained = false;
    {
        std::unique_lock lock(state_->mutex);
        auto& state = *state_;
        state.idle.wait_for(lock, flushDeadline_, [&] { return state.drained() || state.broken; });
        drained = state.drained() || state.broken;
        state.closing = true;
        if (!drained) {
            state.lines.clear();
            state.bytes = 0;
            state.dropped = 0;
        }
    }
    state_->work.notify_one();
    if (drained)
        thread_.join();
    else
        thread_.detach();
}

} // namespace tarnquill::receive
