#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vellisto {

// Announces one DNS-SD service through the avahi-daemon for as long as it lives, on every
// interface and IP protocol the daemon serves. The constructor returns once the daemon has
// established the service, so a browser elsewhere can find it from then on.
//
// When another service on the network already holds the name, the announcement moves to the
// daemon's alternative name ("Name #2", then "Name #3", …); name() tells which one is in use.
// If the host name changes or the daemon restarts its announcements, the service is announced
// again by itself; so it is when the avahi-daemon goes away and comes back (restarted, say), for
// which the publisher connects to it again and waits as long as it takes.
class AvahiPublisher {
public:
    // Throws AvahiUnavailableError when no avahi-daemon is reachable, and std::system_error
    // (avahiCategory) when the daemon refuses the service (an invalid name or type, for one) or
    // has not established it within `establishTimeout`.
    AvahiPublisher(std::string name, std::string type, std::uint16_t port,
        std::chrono::milliseconds establishTimeout = std::chrono::seconds(10));
    ~AvahiPublisher();

    AvahiPublisher(const AvahiPublisher&) = delete;
    AvahiPublisher& operator=(const AvahiPublisher&) = delete;

    // The service name currently announced.
    std::string name() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vellisto
