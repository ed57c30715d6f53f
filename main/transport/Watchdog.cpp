#include "transport/Watchdog.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>

namespace vellisto {

struct Watchdog::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, std::function<void()> expired_)
        : timer(std::move(executor))
        , expired(std::move(expired_))
    {
    }

    // Sets the timer for `at`; a wait it replaces ends without effect.
    void arm(std::chrono::steady_clock::time_point at)
    {
        armed = true;
        const std::uint64_t mine = ++generation;
        timer.expires_at(at);
        timer.async_wait([weak = weak_from_this(), mine](std::error_code error) {
            auto self = weak.lock();
            if (!self || self->generation != mine)
                return;
            self->armed = false;
            if (!error)
                self->look();
        });
    }

    void look()
    {
        if (!pending)
            return;
        if (const auto now = std::chrono::steady_clock::now(); now < due) {
            if (!armed)
                arm(next(now));
            return;
        }
        // Due: completions that arrived in this same turn run first, so an operation that has
        // just ended wins.
        asio::post(timer.get_executor(), [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->pending)
                return;
            if (const auto now = std::chrono::steady_clock::now(); now < self->due) {
                if (!self->armed)
                    self->arm(self->next(now));
                return;
            }
            self->pending = false;
            self->fired = true;
            if (self->expired)
                self->expired();
        });
    }

    // When to look next: at the due time, or sooner, as soon as the shortest deadline yet given
    // would pass. An operation with a short deadline that follows one with a long deadline then
    // finds the timer early enough already, instead of setting it again.
    std::chrono::steady_clock::time_point next(std::chrono::steady_clock::time_point now) const
    {
        return std::min(due, now + shortest);
    }

    asio::steady_timer timer;
    std::function<void()> expired;
    Watchdog::Duration shortest = Watchdog::Duration::max();
    std::chrono::steady_clock::time_point due;
    std::uint64_t generation = 0;
    bool pending = false;
    bool armed = false;
    bool idleCheck = false; // a look for an idle timer is on its way
    bool fired = false;
};

Watchdog::Watchdog(asio::any_io_executor executor, std::function<void()> expired)
    : state_(std::make_shared<State>(std::move(executor), std::move(expired)))
{
}

Watchdog::~Watchdog()
{
    state_->timer.cancel();
}

void Watchdog::begin(Duration deadline)
{
    auto& s = *state_;
    const auto now = std::chrono::steady_clock::now();
    s.due = now + deadline;
    s.pending = true;
    s.shortest = std::min(s.shortest, deadline);
    // A timer that goes off before the due time finds the operation pending and looks again.
    if (!s.armed || s.timer.expiry() > s.due)
        s.arm(s.next(now));
}

void Watchdog::end() noexcept
{
    auto& s = *state_;
    s.pending = false;
    // A timer left set would keep the event loop busy (and the process awake) after the last
    // operation. The next operation usually begins before the loop gets to this, and then
    // keeps the timer as it is.
    if (!s.armed || s.idleCheck)
        return;
    s.idleCheck = true;
    try {
        asio::post(s.timer.get_executor(), [weak = s.weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->idleCheck = false;
            if (self->pending || !self->armed)
                return;
            ++self->generation;
            self->armed = false;
            self->timer.cancel();
        });
    } catch (...) {
        s.idleCheck = false; // out of memory: the timer goes off in its time and finds nothing
    }
}

bool Watchdog::fired() const noexcept
{
    return state_->fired;
}

} // namespace vellisto
