#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vellisto {

// One transfer as the history keeps it: how it was sent, where, what, and how it ended.
struct TransferRecord {
    enum class Route { packageFile, localNetwork };
    enum class Outcome {
        sent, // the device took the offer; `totals` says what it did with each book
        declined, // the device said no; nothing was sent
        saved, // the package file was saved
        cancelled, // the user closed the package file's dialog without saving
        stopped, // the user stopped the transfer
        failed, // `failure` says why
    };
    // The receiver's account, with the wire's own keys.
    struct Totals {
        std::int64_t added = 0;
        std::int64_t restored = 0;
        std::int64_t existing = 0;
        std::int64_t failed = 0;
        std::int64_t skipped = 0;
        std::int64_t stopped = 0;
        bool operator==(const Totals&) const = default;
    };

    std::chrono::system_clock::time_point when; // kept to the second
    Route route = Route::localNetwork;
    std::optional<std::string> device; // the device that was reached; none when none was
    std::string root; // the name of the folder or book sent
    Outcome outcome = Outcome::failed;
    std::optional<Totals> totals; // with `sent`
    std::optional<std::string> failure; // with `failed`: the text the user read

    bool operator==(const TransferRecord&) const = default;
};

} // namespace vellisto
