#include "discovery/AsyncServiceResolver.h"

#include <algorithm>

namespace vellisto {

AsyncServiceResolver::AsyncServiceResolver(asio::any_io_executor executor, std::shared_ptr<ServiceResolver> resolver)
    : executor_(std::move(executor))
    , resolver_(std::move(resolver))
{
}

AsyncServiceResolver::~AsyncServiceResolver()
{
    cancel();
}

void AsyncServiceResolver::start(std::shared_ptr<Pending> pending, const ServiceEndpoint& service)
{
    pending_.push_back(pending);
    std::weak_ptr<Pending> weak = pending;
    try {
        // The answer may come on any thread; it is looked at only on the executor, and not at all
        // once the resolution has ended (then the weak reference is gone).
        pending->resolution = resolver_->resolve(service,
            [owner = this, weak, executor = executor_](std::error_code error, std::vector<ResolvedAddress> addresses) {
                asio::post(executor, [owner, weak, error, addresses = std::move(addresses)]() mutable {
                    if (auto self = weak.lock())
                        owner->finish(*self, error, std::move(addresses));
                });
            });
    } catch (...) {
        std::erase(pending_, pending);
        pending->completion = {}; // never handed over: the exception is the outcome
        throw;
    }
}

void AsyncServiceResolver::finish(Pending& pending, std::error_code error, std::vector<ResolvedAddress> addresses)
{
    if (!pending.completion)
        return;
    // Destroying the resolution stops the resolver's work; an answer already on its way finds
    // the resolution gone.
    pending.resolution.reset();
    auto completion = std::move(pending.completion);
    std::erase_if(pending_, [&](const auto& entry) { return entry.get() == &pending; });
    completion.complete(error, std::move(addresses));
}

void AsyncServiceResolver::cancel()
{
    for (auto& pending : std::vector(pending_))
        finish(*pending, asio::error::operation_aborted, {});
}

} // namespace vellisto
