#pragma once

#include "discovery/Endpoint.h"

#include <optional>
#include <string_view>

namespace tarnquill::send {

// "host:port", "[v6-address]:port"; none for anything else.
std::optional<vellisto::HostEndpoint> parseHostPort(std::string_view text);

} // namespace tarnquill::send
