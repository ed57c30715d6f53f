#pragma once

#include "discovery/Endpoint.h"

#include <string>
#include <variant>
#include <vector>

namespace vellisto {

// How the current selection is sent.
enum class Route {
    airDrop, // one package file handed to the sharing service
    localNetwork, // discovered receivers, books streamed on request
};

// One device the user can pick. Its endpoint is its identity in the device list.
struct Target {
    Endpoint endpoint;
    bool operator==(const Target&) const = default;
};

// The name the user sees for a target: a discovered service's own name; "Tarnquill" for a
// receiver reached at an address.
std::string deviceName(const Target& target);
std::string deviceName(const Endpoint& endpoint);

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
    struct airDrop {
        bool operator==(const airDrop&) const = default;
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
        bool operator==(const finished&) const = default;
    };
    struct failed {
        bool operator==(const failed&) const = default;
    };

    // In the order of `Value`'s alternatives, so a view can switch on the case alone.
    enum class Kind {
        idle,
        setup,
        pairing,
        choosing,
        packaging,
        airDrop,
        discovering,
        awaitingConfirmation,
        sending,
        finished,
        failed,
    };

    using Value = std::variant<idle, setup, pairing, choosing, packaging, airDrop, discovering, awaitingConfirmation,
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

// The case's name in the product's terms ("awaitingConfirmation"), for diagnostics and tests.
const char* stepName(Step::Kind kind) noexcept;

} // namespace vellisto
