#pragma once

#include "discovery/Endpoint.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vellisto {

// How the current selection is sent.
enum class Route {
    packageFile, // one package file handed to the sharing service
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
        sharing,
        discovering,
        awaitingConfirmation,
        sending,
        finished,
        failed,
    };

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

namespace detail {
    template<Step::Kind kind, class Case>
    inline constexpr bool stepCase
        = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kind), Step::Value>, Case>;
} // namespace detail

// `kind()` is the variant's index: the kinds name the alternatives in their order (and the window
// model's steps follow the kinds, see app/ControllerBinding.cpp).
static_assert(std::variant_size_v<Step::Value> == static_cast<std::size_t>(Step::Kind::failed) + 1);
static_assert(
    detail::
        stepCase<Step::Kind::idle,
            Step::
                idle> && detail::stepCase<Step::Kind::setup, Step::setup> && detail::stepCase<Step::Kind::pairing, Step::pairing> && detail::stepCase<Step::Kind::choosing, Step::choosing> && detail::stepCase<Step::Kind::packaging, Step::packaging> && detail::stepCase<Step::Kind::sharing, Step::sharing> && detail::stepCase<Step::Kind::discovering, Step::discovering> && detail::stepCase<Step::Kind::awaitingConfirmation, Step::awaitingConfirmation> && detail::stepCase<Step::Kind::sending, Step::sending> && detail::stepCase<Step::Kind::finished, Step::finished> && detail::stepCase<Step::Kind::failed, Step::failed>);

// The case's name in the product's terms ("awaitingConfirmation"), for diagnostics and tests.
const char* stepName(Step::Kind kind) noexcept;

} // namespace vellisto
