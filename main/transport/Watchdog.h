#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vellisto {

// One timer that keeps the deadline of whichever operation of a connection is pending, made for
// operations that follow each other closely, such as the pieces of a book and the replies
// between books. An operation only notes when it must have ended; the timer is set when it is not
// already or when it would go off too late, for the due time or, sooner, for when the shortest
// deadline given yet would pass; when it goes off before the pending operation is due, it is set
// again. So operations with long and short deadlines taking turns find it set early enough and
// leave it as it is. Once no operation follows an ended one, the timer is put away. A deadline
// thus costs a reading of the clock instead of a timer and a race per operation.
//
// When the pending operation's deadline passes, `expired` runs on the executor; like the
// expiry of withDeadline it must make the operation end (by closing its connection). An
// operation that ends in the same turn of the event loop as its deadline passes has won, and
// `expired` does not run. Everything runs on the executor given at construction.
class Watchdog {
public:
    using Duration = std::chrono::steady_clock::duration;

    Watchdog(asio::any_io_executor executor, std::function<void()> expired);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // An operation begins that must end within `deadline`.
    void begin(Duration deadline);
    // The pending operation ended.
    void end() noexcept;
    // Whether a deadline passed while its operation was pending (`expired` has run).
    bool fired() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vellisto
