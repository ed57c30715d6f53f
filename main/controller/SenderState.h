#pragma once

#include "controller/DeviceTransfer.h"
#include "controller/Step.h"
#include "desktop/EntriesStatus.h"
#include "history/TransferRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellisto {

// Everything a front end shows of the controller, as one value: FolderSender::state() is the
// current one, and a front end copies it whole whenever the controller tells it of a change.
struct SenderState {
    Step step = Step::idle {};
    // How the selection is sent. It changes only beside a field that notifies.
    Route route = Route::packageFile;
    std::optional<std::string> folderName;
    std::string detail;
    std::int64_t transferredBytes = 0;
    std::int64_t totalBytes = 0;
    EntriesStatus entriesStatus = EntriesStatus::notInstalled;
    std::optional<std::string> selectionError;
    std::optional<std::string> installConfirmation;
    std::optional<std::string> setupError;
    bool codeCopied = false;
    bool showsAdvanced = false;
    // With `failed`: the line about what the failure concerns (the item of the selection, where a
    // chosen link leads, the key file), shown beside `detail`; none at every other step.
    std::optional<std::string> failureSubject;
    // The last few transfers, the newest first, as the start screen lists them; read each time
    // the start screen is shown.
    std::vector<TransferRecord> recentTransfers;
    // A send to several devices at once: one entry per device, in the order they were chosen
    // (found, for every paired device), kept with the result; empty for a send to one device.
    // `transferredBytes` and `totalBytes` are then the sums over the devices.
    std::vector<DeviceTransfer> devices;

    bool operator==(const SenderState&) const = default;
};

} // namespace vellisto
