#pragma once

#include "discovery/ServiceResolver.h"

#include "platform/PendingCompletion.h"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include <memory>
#include <system_error>
#include <vector>

namespace vellisto {

// A ServiceResolver as an Asio I/O object: async_resolve is an operation like a socket's, so a
// coroutine awaits the answer itself rather than an event standing in for it. The resolver may
// answer on any thread; the answer is carried over to this object's executor.
//
// Thread contract: every call, and every emission of an operation's cancellation slot, on the
// executor's thread (as for Asio's own I/O objects).
class AsyncServiceResolver {
public:
    using Signature = void(std::error_code error, std::vector<ResolvedAddress> addresses);

    AsyncServiceResolver(asio::any_io_executor executor, std::shared_ptr<ServiceResolver> resolver);
    ~AsyncServiceResolver(); // cancels

    AsyncServiceResolver(const AsyncServiceResolver&) = delete;
    AsyncServiceResolver& operator=(const AsyncServiceResolver&) = delete;

    const asio::any_io_executor& get_executor() const noexcept { return executor_; }

    // Resolves `service`. Completes with the resolver's answer, or with operation_aborted once
    // cancel() is called or the operation's cancellation slot is emitted (any type), whichever
    // comes first; never from inside this call. The resolver's own work stops with it.
    template<class Token> auto async_resolve(const ServiceEndpoint& service, Token&& token)
    {
        return asio::async_initiate<Token, Signature>(Initiation { this }, token, service);
    }

    // Ends every resolution in progress; each completes with operation_aborted.
    void cancel();

private:
    // One resolution in progress; its completion is empty once it has ended.
    struct Pending {
        PendingCompletion<std::error_code, std::vector<ResolvedAddress>> completion;
        std::unique_ptr<ServiceResolver::Resolution> resolution;
    };

    struct Initiation {
        AsyncServiceResolver* self;

        using executor_type = asio::any_io_executor;
        executor_type get_executor() const noexcept { return self->executor_; }

        template<class Handler> void operator()(Handler&& handler, const ServiceEndpoint& service) const
        {
            auto pending = std::make_shared<Pending>();
            pending->completion
                = { std::forward<Handler>(handler), self->executor_, [owner = self, weak = std::weak_ptr(pending)] {
                       if (auto cancelled = weak.lock())
                           owner->finish(*cancelled, asio::error::operation_aborted, {});
                   } };
            self->start(std::move(pending), service);
        }
    };

    void start(std::shared_ptr<Pending> pending, const ServiceEndpoint& service);
    void finish(Pending& pending, std::error_code error, std::vector<ResolvedAddress> addresses);

    asio::any_io_executor executor_;
    std::shared_ptr<ServiceResolver> resolver_;
    std::vector<std::shared_ptr<Pending>> pending_; // in the order they started
};

} // namespace vellisto
