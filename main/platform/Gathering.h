#pragma once

#include "platform/PendingCompletion.h"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include <cstddef>
#include <system_error>

namespace vellisto {

// Parts of one piece of work that end one by one, and an Asio operation that waits for the last
// of them: a coroutine awaits the end itself rather than a timer standing in for it.
//
// Thread contract: every call, and every emission of the wait's cancellation slot, on the
// executor's thread.
class Gathering {
public:
    Gathering(asio::any_io_executor executor, std::size_t parts) : executor_(std::move(executor)), pending_(parts) { }
    ~Gathering() { finish(asio::error::operation_aborted); }

    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

    std::size_t pending() const noexcept { return pending_; }

    // One part has ended; the last one completes the wait.
    void arrive()
    {
        if (pending_ > 0 && --pending_ == 0)
            finish({});
    }

    // Completes once no part is pending (at once when none is), or with operation_aborted when
    // its cancellation slot is emitted first. One wait at a time.
    template<class Token> auto async_wait(Token&& token)
    {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) {
                // Completing (or destroying) the gathering drops the cancellation action with it.
                waiting_ = { std::move(handler), executor_, [this] { finish(asio::error::operation_aborted); } };
                if (pending_ == 0)
                    finish({});
            },
            token);
    }

private:
    void finish(std::error_code error) { waiting_.complete(error); }

    asio::any_io_executor executor_;
    std::size_t pending_;
    PendingCompletion<std::error_code> waiting_;
};

} // namespace vellisto
