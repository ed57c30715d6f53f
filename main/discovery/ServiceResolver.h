#pragma once

#include "discovery/Endpoint.h"

#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace vellisto {

// Turns a service endpoint into TCP addresses. LocalConnection calls it when it starts a
// connection to a ServiceEndpoint; host endpoints never reach it.
class ServiceResolver {
public:
    // Called exactly once, from any thread, unless the resolution is destroyed first. On
    // success `error` is empty and `addresses` holds at least one address; otherwise `error`
    // says why (any category; the connection reports it as a network error).
    using Completion = std::function<void(std::error_code error, std::vector<ResolvedAddress> addresses)>;

    // A resolution in progress. Destroying it cancels the resolution: once the destructor has
    // returned, the completion is not running and will never be called.
    class Resolution {
    public:
        virtual ~Resolution() = default;
    };

    virtual ~ServiceResolver() = default;

    // Starts resolving `service`; must not call `completion` before returning.
    virtual std::unique_ptr<Resolution> resolve(const ServiceEndpoint& service, Completion completion) = 0;
};

} // namespace vellisto
