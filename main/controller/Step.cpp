/*
 * Supplies display names for devices and diagnostic names for steps.
 */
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
// The list macro expands to one case per kind, so a kind added to it is named here too. "unknown"
// is left for values outside the list.
#define VELLISTO_STEP_NAME(name, qmlName)                                                                              \
    case Step::Kind::name:                                                                                             \
        return #name;
        VELLISTO_STEP_KINDS(VELLISTO_STEP_NAME)
#undef VELLISTO_STEP_NAME
    }
    return "unknown";
}

} // namespace vellisto
