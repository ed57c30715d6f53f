#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <memory>
#include <type_traits>
#include <utility>

namespace vellisto {

// Runs work on the thread of a QObject (in the app, the GUI thread) by posting it to that thread's
// Qt event loop. Its execution context is an io_context, so the timers and sockets a coroutine makes
// from this executor register with that context's reactor, which runs on a thread of its own; their
// completions come back through the event loop.
//
// Work is never run inline: `execute` always posts, which is what blocking.never promises. Work
// still queued when the receiver is destroyed is dropped with its events.
class QtExecutor {
public:
    QtExecutor(QObject* receiver, asio::io_context& io) noexcept : receiver_(receiver), io_(&io) { }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *io_; }

    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept
    {
        return asio::execution::blocking.never;
    }

    QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template<class F> void execute(F&& f) const
    {
        postToReceiver(std::make_unique<Work<std::decay_t<F>>>(std::forward<F>(f)));
    }

    bool operator==(const QtExecutor& other) const noexcept { return receiver_ == other.receiver_ && io_ == other.io_; }
    bool operator!=(const QtExecutor& other) const noexcept { return !(*this == other); }

    QObject* receiver() const noexcept { return receiver_; }

    // The event that carries one piece of work; the receiver runs it in `QObject::event`.
    class WorkBase {
    public:
        virtual ~WorkBase() = default;
        virtual void run() = 0;
    };

private:
    template<class F> class Work final : public WorkBase {
    public:
        template<class G> explicit Work(G&& g) : f_(std::forward<G>(g)) { }
        void run() override { std::move(f_)(); }

    private:
        F f_;
    };

    void postToReceiver(std::unique_ptr<WorkBase> work) const;

    QObject* receiver_;
    asio::io_context* io_;
};

// The QObject whose thread runs a QtExecutor's work; make one on the GUI thread.
class QtExecutorReceiver : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool event(QEvent* event) override;
};

} // namespace vellisto
