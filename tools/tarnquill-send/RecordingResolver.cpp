/*
 * Passes resolutions to the wrapped resolver and keeps the first address of each success by
 * service name, so a later failure leaves the earlier address.
 */
#include "tarnquill-send/RecordingResolver.h"

namespace tarnquill::send {

std::unique_ptr<RecordingResolver::Resolution> RecordingResolver::resolve(
    const vellisto::ServiceEndpoint& service, Completion completion)
{
    return resolver_.resolve(service,
        [this, name = service.name, completion = std::move(completion)](
            std::error_code error, std::vector<vellisto::ResolvedAddress> addresses) {
            if (!error && !addresses.empty()) {
                std::lock_guard lock(mutex_);
                addresses_[name] = addresses.front();
            }
            // Called after the lock is released, so the completion may itself call addressOf(),
            // which takes the same mutex.
            completion(error, std::move(addresses));
        });
}

std::optional<vellisto::ResolvedAddress> RecordingResolver::addressOf(const vellisto::ServiceEndpoint& service) const
{
    std::lock_guard lock(mutex_);
    if (auto found = addresses_.find(service.name); found != addresses_.end())
        return found->second;
    return std::nullopt;
}

} // namespace tarnquill::send
