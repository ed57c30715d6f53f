#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vellisto {

// The completion handler of an Asio operation made with async_initiate over a callback, kept
// until the callback has the outcome: whatever the handler's type, its executor has work
// outstanding until then, and the operation's cancellation slot reaches `onCancel`.
//
// Thread contract: make, complete and destroy it on the operation's executor, where the slot is
// also emitted. `onCancel` runs there too, in a turn of its own after the emission, so that it
// may complete the operation (and clear the slot) freely.
template<class... Args> class PendingCompletion {
public:
    PendingCompletion() = default;

    // `fallback` is the executor of a handler that names none.
    template<class Handler>
    PendingCompletion(Handler&& handler, const asio::any_io_executor& fallback, std::function<void()> onCancel)
        : held_(std::make_unique<Held<std::decay_t<Handler>>>(
            std::forward<Handler>(handler), fallback, std::move(onCancel)))
    {
        held_->connect();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(held_); }

    // Hands the outcome to the handler through its executor, never inside this call. At most
    // once; afterwards the object is empty.
    void complete(Args... args)
    {
        if (auto held = std::move(held_))
            held->complete(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void connect() = 0;
        virtual void complete(Args... args) = 0;
    };

    template<class Handler> struct Held final : Base {
        using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

        Held(Handler h, const asio::any_io_executor& fallback, std::function<void()> cancelled)
            : handler(std::move(h))
            , work(asio::get_associated_executor(handler, fallback))
            , slot(asio::get_associated_cancellation_slot(handler))
            , onCancel(std::make_shared<std::function<void()>>(std::move(cancelled)))
            , fallbackExecutor(fallback)
        {
        }

        void connect() override
        {
            if (!slot.is_connected() || !*onCancel)
                return;
            // The handler only posts: the slot may be cleared by what it runs.
            slot.assign([executor = fallbackExecutor, weak = std::weak_ptr(onCancel)](asio::cancellation_type) {
                asio::post(executor, [weak] {
                    if (auto action = weak.lock())
                        (*action)();
                });
            });
        }

        void complete(Args... args) override
        {
            if (slot.is_connected())
                slot.clear();
            onCancel.reset();
            auto executor = work.get_executor();
            asio::post(executor,
                [handler = std::move(handler), work = std::move(work),
                    values = std::make_tuple(std::move(args)...)]() mutable {
                    std::apply(
                        [&](auto&&... unpacked) { std::move(handler)(std::forward<decltype(unpacked)>(unpacked)...); },
                        std::move(values));
                });
        }

        Handler handler;
        asio::executor_work_guard<Executor> work; // the executor stays busy while the outcome is due
        asio::associated_cancellation_slot_t<Handler> slot;
        std::shared_ptr<std::function<void()>> onCancel; // gone once completed
        asio::any_io_executor fallbackExecutor;
    };

    std::unique_ptr<Base> held_;
};

} // namespace vellisto
