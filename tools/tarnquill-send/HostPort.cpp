/*
 * Splits a host and port at the last colon, accepting a host in brackets or without colons and a
 * decimal port from 1 to 65535.
 */
#include "tarnquill-send/HostPort.h"

#include <charconv>
#include <string>

namespace tarnquill::send {

std::optional<vellisto::HostEndpoint> parseHostPort(std::string_view text)
{
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.front() == '[') {
        // Under three characters nothing stands between the brackets, so "[]:80" gives none.
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt; // an IPv6 address needs its brackets
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit: "80x" reads as 80 and only the end check rejects
    // it.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::nullopt;
    return vellisto::HostEndpoint { std::string(host), static_cast<std::uint16_t>(value) };
}

} // namespace tarnquill::send
