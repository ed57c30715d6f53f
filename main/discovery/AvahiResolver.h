#pragma once

#include "discovery/ServiceResolver.h"

namespace vellisto {

// Resolves a DNS-SD service to its TCP address through the avahi-daemon, on the interface and
// IP protocol the service was seen on (any, when the endpoint names none). Each resolution has
// its own connection to the daemon, so resolutions are independent and may run in parallel.
//
// Failures reach the completion as avahiCategory() codes: no daemon reachable reads as the
// plain avahi-daemon text, a service that does not answer as AVAHI_ERR_TIMEOUT.
class AvahiResolver final : public ServiceResolver {
public:
    std::unique_ptr<Resolution> resolve(const ServiceEndpoint& service, Completion completion) override;
};

} // namespace vellisto
