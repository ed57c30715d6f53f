#pragma once

#include "discovery/Endpoint.h"
#include "platform/EnumeratorList.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vellisto {

// How the current selection is sent: `packageFile`, one package file handed to the sharing
// service; `localNetwork`, discovered receivers, books streamed on request. (The second names are
// the window's, platform/EnumeratorList.h.)
#define VELLISTO_ROUTES(entry) entry(packageFile, RoutePackageFile) entry(localNetwork, RouteLocalNetwork)
enum class Route { VELLISTO_ROUTES(VELLISTO_ENUMERATOR) };

// One device the user can pick. Its endpoint is its identity in the device list.
struct Target {
    Endpoint endpoint;
    bool operator==(const Target&) const = default;
};

// The name the user sees for a target: a discovered service's own name; "Tarnquill" for a
// receiver reached at an address.
std::string deviceName(const Target& target);
std::string deviceName(const Endpoint& endpoint);

// The kinds of step, each as the case of `Step` it names and as the window's QML reads it.
// clang-format off
#define VELLISTO_STEP_KINDS(entry) \
    entry(idle, Idle) \
    entry(setup, Setup) \
    entry(pairing, Pairing) \
    entry(choosing, Choosing) \
    entry(packaging, Packaging) \
    entry(sharing, Sharing) \
    entry(discovering, Discovering) \
    entry(awaitingConfirmation, AwaitingConfirmation) \
    entry(sending, Sending) \
    entry(finished, Finished) \
    entry(failed, Failed)
// clang-format on

// The controller's state and the screen the window shows. The cases carry their data.
struct Step {
    struct idle {
        bool operator==(const idle&) const = default;
    };
    struct setup {
        bool operator==(const setup&) const = default;
    };
    struct pairing {
        std::string code;
        bool operator==(const pairing&) const = default;
    };
    struct choosing {
        std::vector<Target> targets;
        bool operator==(const choosing&) const = default;
    };
    struct packaging {
        bool operator==(const packaging&) const = default;
    };
    struct sharing {
        bool operator==(const sharing&) const = default;
    };
    struct discovering {
        bool operator==(const discovering&) const = default;
    };
    struct awaitingConfirmation {
        bool operator==(const awaitingConfirmation&) const = default;
    };
    struct sending {
        bool operator==(const sending&) const = default;
    };
    struct finished {
        bool declined = false; // the device said no to the offer; nothing was sent
        bool stopped = false; // the user stopped the transfer
        bool operator==(const finished&) const = default;
    };
    struct failed {
        bool operator==(const failed&) const = default;
    };

    // The cases' kinds, in the order of `Value`'s alternatives, so a view can switch on the kind
    // alone.
    enum class Kind { VELLISTO_STEP_KINDS(VELLISTO_ENUMERATOR) };

    using Value = std::variant<idle, setup, pairing, choosing, packaging, sharing, discovering, awaitingConfirmation,
        sending, finished, failed>;

    Value value;

    Step() = default;
    template<class Case>
    requires std::is_constructible_v<Value, Case> Step(Case c) // NOLINT(google-explicit-constructor): a case is a step
        : value(std::move(c))
    {
    }

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    template<class Case> bool is() const noexcept { return std::holds_alternative<Case>(value); }
    template<class Case> const Case* get() const noexcept { return std::get_if<Case>(&value); }

    bool operator==(const Step&) const = default;
};

// `kind()` is the variant's index: each kind names the alternative at its place.
static_assert(std::variant_size_v<Step::Value> == static_cast<std::size_t>(Step::Kind::failed) + 1);
#define VELLISTO_STEP_CASE_AT_ITS_KIND(name, qmlName)                                                                  \
    static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Step::Kind::name), Step::Value>,  \
        Step::name>);
VELLISTO_STEP_KINDS(VELLISTO_STEP_CASE_AT_ITS_KIND)
#undef VELLISTO_STEP_CASE_AT_ITS_KIND

// The case's name in the product's terms ("awaitingConfirmation"), for diagnostics and tests.
const char* stepName(Step::Kind kind) noexcept;

} // namespace vellisto
