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

    // The device the selection goes to over the local network, from the moment it is asked to
    // confirm until the next selection or the start screen.
    std::optional<std::string> deviceName;
    // While books are sent: the average speed since the first book was requested (0 until it is
    // known), the seconds left at that speed (none until then), and both with the bytes as one
    // line ("12.3 MB of 45.6 MB · 3.2 MB/s · About 14 s left"); empty at every other step.
    std::int64_t bytesPerSecond = 0;
    std::optional<std::int64_t> secondsLeft;
    std::string progressLine;
    // The books of the current send: offered to the device, and sent whole so far.
    std::int64_t booksOffered = 0;
    std::int64_t booksSent = 0;
    // With `failed`: what still arrived before the failure ("4 of 10 books arrived"), where
    // books were already on their way; whether sending the same selection again can succeed
    // (not for one the scan refused); whether pairing may be the cause.
    std::optional<std::string> arrivedLine;
    bool canRetry = true;
    bool pairingMayHelp = false;

    bool operator==(const SenderState&) const = default;
};

} // namespace vellisto
