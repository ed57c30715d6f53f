#include "controller/Step.h"

namespace vellisto {

std::string deviceName(const Endpoint& endpoint)
{
    if (const auto* service = std::get_if<ServiceEndpoint>(&endpoint))
        return service->name;
    return "Tarnquill";
}

std::string deviceName(const Target& target)
{
    return deviceName(target.endpoint);
}

const char* stepName(Step::Kind kind) noexcept
{
    switch (kind) {
    case Step::Kind::idle:
        return "idle";
    case Step::Kind::setup:
        return "setup";
    case Step::Kind::pairing:
        return "pairing";
    case Step::Kind::choosing:
        return "choosing";
    case Step::Kind::packaging:
        return "packaging";
    case Step::Kind::sharing:
        return "sharing";
    case Step::Kind::discovering:
        return "discovering";
    case Step::Kind::awaitingConfirmation:
        return "awaitingConfirmation";
    case Step::Kind::sending:
        return "sending";
    case Step::Kind::finished:
        return "finished";
    case Step::Kind::failed:
        return "failed";
    }
    return "unknown";
}

} // namespace vellisto
