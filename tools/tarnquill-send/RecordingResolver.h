#pragma once

// Avahi's resolution of the receivers found, keeping the address each one resolved to, so that
// what the commands print can say where a device is.
#include "discovery/AvahiResolver.h"
#include "discovery/ServiceResolver.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarnquill::send {

class RecordingResolver final : public vellisto::ServiceResolver {
public:
    std::unique_ptr<Resolution> resolve(const vellisto::ServiceEndpoint& service, Completion completion) override;

    // The first address `service` last resolved to; none before it resolved.
    std::optional<vellisto::ResolvedAddress> addressOf(const vellisto::ServiceEndpoint& service) const;

private:
    vellisto::AvahiResolver resolver_;
    mutable std::mutex mutex_; // completions come on Avahi's threads
    std::map<std::string, vellisto::ResolvedAddress> addresses_; // by service name
};

} // namespace tarnquill::send
