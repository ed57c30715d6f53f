#pragma once

#include "discovery/Endpoint.h"

#include <asio/any_io_executor.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellisto {

// Browses the local network for one DNS-SD service type through the avahi-daemon and reports
// the complete set of services seen, each as it was seen: its name, type and domain, and the
// interface and IP protocol of the sighting (one service on two interfaces is two results).
// Services of this very machine are included.
//
// Reports run either on an executor given at construction (after stop() has returned on that
// executor, none runs any more) or, without one, straight on the browser's own event thread
// (once stop() or the destructor has returned, from any thread, none is running and none
// follows).
class AvahiBrowser {
public:
    // The whole current set, in the order the services appeared; replaces the previous one.
    using ResultsHandler = std::function<void(std::vector<ServiceEndpoint> results)>;
    // Browsing ended by itself: the daemon went away (AvahiUnavailableError) or refused to go
    // on (std::system_error, avahiCategory). No results follow.
    using FailureHandler = std::function<void(std::exception_ptr error)>;

    AvahiBrowser();
    explicit AvahiBrowser(asio::any_io_executor executor);
    ~AvahiBrowser(); // stops

    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;

    // Starts browsing for `type` in `domain` (empty: the daemon's default, "local"). Throws
    // AvahiUnavailableError when no avahi-daemon is reachable, std::system_error when it
    // refuses the browse (an invalid type, say), and std::logic_error when already started.
    void start(const std::string& type, ResultsHandler onResults, FailureHandler onFailure = {},
        const std::string& domain = {});

    // Ends browsing at once and drops reports not yet run. Safe to call at any time, also more
    // than once; a stopped browser may be started again.
    void stop() noexcept;

    bool isBrowsing() const noexcept { return static_cast<bool>(running_); }

private:
    struct Running;
    asio::any_io_executor executor_; // none: report on the event thread
    std::unique_ptr<Running> running_;
};

} // namespace vellisto
