#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vellisto {

// The IP protocol of a DNS-SD result, with Avahi's values so they pass through unchanged.
enum class IPProtocol : int {
    unspecified = -1, // AVAHI_PROTO_UNSPEC
    ipv4 = 0, // AVAHI_PROTO_INET
    ipv6 = 1, // AVAHI_PROTO_INET6
};

// A receiver as discovery reports it. It is resolved to addresses only when a connection to it
// starts, so a receiver that moved between browsing and connecting is still found.
struct ServiceEndpoint {
    std::string name; // the device name the user sees
    std::string type; // e.g. "_vellisto-books._tcp"
    std::string domain; // e.g. "local"
    int interfaceIndex = -1; // AVAHI_IF_UNSPEC when any interface will do
    IPProtocol protocol = IPProtocol::unspecified; // the protocol the result was seen on

    bool operator==(const ServiceEndpoint&) const = default;
};

// A receiver at a known address: a numeric IPv4/IPv6 address or a host name, and a TCP port.
struct HostEndpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const HostEndpoint&) const = default;
};

using Endpoint = std::variant<ServiceEndpoint, HostEndpoint>;

// One TCP address a service resolved to.
struct ResolvedAddress {
    std::string address; // numeric, e.g. "10.77.0.2" or "fe80::1"
    std::uint16_t port = 0;
    int interfaceIndex = -1; // scope of a link-local IPv6 address; -1 when none

    bool operator==(const ResolvedAddress&) const = default;
};

} // namespace vellisto
