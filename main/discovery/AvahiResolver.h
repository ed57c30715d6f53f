#pragma once

#include "discovery/ServiceResolver.h"

#include <memory>

namespace vellisto {

// Resolves a DNS-SD service to its TCP address through the avahi-daemon, on the interface and
// IP protocol the service was seen on (any, when the endpoint names none). Each resolution has
// its own connection to the daemon, so resolutions are independent and may run in parallel.
//
// Failures reach the completion as avahiCategory() codes: no daemon reachable reads as the
// plain avahi-daemon text, a service that does not answer as AVAHI_ERR_TIMEOUT.
class AvahiResolver final : public ServiceResolver {
public:
    AvahiResolver();
    // Waits for the threads that finished resolutions destroyed inside their own completions.
    ~AvahiResolver() override;

    std::unique_ptr<Resolution> resolve(const ServiceEndpoint& service, Completion completion) override;

    // Threads that outlive the resolution they ended; joined here rather than left detached, so
    // none is still running when the resolver (and, at the end, the process) goes away.
    class Leftovers;

private:
    std::shared_ptr<Leftovers> leftovers_;
};

} // namespace vellisto
