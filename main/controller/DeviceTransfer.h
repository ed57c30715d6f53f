#pragma once

#include "platform/EnumeratorList.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellisto {

// The book on its way to the receiver: its place in the selection's sending order (from 0) and the
// number of books offered.
struct CurrentBook {
    std::int64_t index = 0;
    std::int64_t count = 0;
    bool operator==(const CurrentBook&) const = default;
};

// How far one device of a send to several has come, and how it ended (the last three). (The
// second names are the window's, platform/EnumeratorList.h.)
// clang-format off
#define VELLISTO_DEVICE_PHASES(entry) \
    entry(connecting, DeviceConnecting) \
    entry(awaitingConfirmation, DeviceAwaitingConfirmation) \
    entry(sending, DeviceSending) \
    entry(sent, DeviceSent) \
    entry(declined, DeviceDeclined) \
    entry(failed, DeviceFailed)
// clang-format on

// One device of a send to several devices at once. Each has its own connection, its own change
// checks and its own progress: a device that fails or declines leaves the others going.
struct DeviceTransfer {
    enum class Phase { VELLISTO_DEVICE_PHASES(VELLISTO_ENUMERATOR) };

    std::string name; // as the user sees it (deviceName)
    Phase phase = Phase::connecting;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0; // the selection's; a device that has some books takes less
    // While a requested book is on its way to this device.
    std::optional<CurrentBook> currentBook;
    // The device's own line: what it is doing, its totals once sent, or why it failed.
    std::string detail;

    bool ended() const noexcept { return phase == Phase::sent || phase == Phase::declined || phase == Phase::failed; }
    bool operator==(const DeviceTransfer&) const = default;
};

} // namespace vellisto
