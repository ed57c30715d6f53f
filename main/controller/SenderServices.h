#pragma once

#include "desktop/EntriesStatus.h"
#include "discovery/Endpoint.h"
#include "history/TransferRecord.h"
#include "platform/Cancellation.h"
#include "platform/SecretMemory.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellisto {

class PeerConnection;
class SourceFolder;

// A package file waiting to be shared. `url` is the file; removing the package removes its
// private temporary folder with it.
struct PreparedPackage {
    std::filesystem::path url;
    std::filesystem::path folder; // the private folder that holds the file
    bool operator==(const PreparedPackage&) const = default;
};

// The platform's way of handing one file to another device. It ends exactly once, in one of
// three ways, with the completion called on the main executor.
class SharingService {
public:
    enum class End {
        shared, // the file was handed over and the service's window closed
        cancelled, // the user closed the window without sending
        failed, // the service could not send; `error` says why (never shown to the user)
    };
    using Completion = std::function<void(End end, std::exception_ptr error)>;

    virtual ~SharingService() = default;
    virtual bool canPerform(const std::filesystem::path& file) = 0;
    virtual void perform(const std::filesystem::path& file, Completion completion) = 0;
    // Asks a hand-over under way to stop; it then ends `cancelled` with a cancellation error
    // (a window that is still asking is not affected). Main.
    virtual void stop() { }
};

// One dropped item. Its data arrive later, on any thread.
class DropItem {
public:
    // The bytes of the item's file URL string, or nothing when the item has none to give.
    using Completion = std::function<void(std::optional<std::string> fileURL)>;

    virtual ~DropItem() = default;
    virtual bool hasFileURL() const = 0;
    virtual void loadFileURL(Completion completion) = 0;
};

// A running look for receivers on the local network. It reports the complete current result
// set (never a change list) from any thread, and stops when destroyed; once the destructor has
// returned the handler is not running and is never called again.
class DeviceBrowser {
public:
    using ResultsChanged = std::function<void(std::vector<ServiceEndpoint> results)>;
    virtual ~DeviceBrowser() = default;

    // Why the look ended by itself (the discovery service went away, say), or nothing while it
    // still runs. No results follow a failure; once set it stays. Any thread.
    virtual std::exception_ptr failure() const { return nullptr; }
};

// What the system provides the controller: the same for every front end, and implemented once
// (system/SystemServices). Operations marked "pool" are called off the main thread and may block;
// all others are called on the main executor.
class SenderSystem {
public:
    virtual ~SenderSystem() = default;

    // Selection. Pool.
    virtual SourceFolder scan(const std::filesystem::path& url) = 0;

    // The installation's pairing key (loaded or created) and its code. Main; may wait for the
    // keyring.
    virtual SecretBytes loadOrCreatePairingKey() = 0;
    virtual std::string pairingCode(std::span<const std::uint8_t> key) = 0;

    // This user's key for source identifiers of packages and single books. Pool.
    virtual std::vector<std::uint8_t> loadOrCreateSourceKey() = 0;

    // Writes the package of `folder` into a new private temporary folder. `progress` gets the
    // bytes just written; `check` throws once the work should stop. Removes everything it made
    // when it fails. Pool.
    virtual PreparedPackage preparePackage(const SourceFolder& folder, std::span<const std::uint8_t> sourceKey,
        const std::function<void(std::int64_t written)>& progress, const CancellationCheck& check)
        = 0;
    // Removes the package and its folder; ignores errors. Any thread.
    virtual void removePackage(const PreparedPackage& package) noexcept = 0;

    // The file-manager action.
    virtual EntriesStatus entriesStatus() = 0;
    virtual void installEntries() = 0;
    // Removes what installEntries wrote; nothing when it is not there.
    virtual void uninstallEntries() = 0;

    // Starts looking for receivers. Throws when discovery cannot run (its error tells the user
    // why).
    virtual std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) = 0;

    // A new, not yet started connection to a receiver with the pairing key.
    virtual std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) = 0;

    // The history of transfers, shared by every front end. `recordTransfer` appends one record;
    // a history that cannot be written loses it and the transfer's end stands. `recentTransfers`
    // is the last `count`, oldest first; none when the history cannot be read. Main; both are
    // quick (a line appended, a small file read).
    virtual void recordTransfer(const TransferRecord& record) noexcept = 0;
    virtual std::vector<TransferRecord> recentTransfers(std::size_t count) noexcept = 0;
};

// What each front end provides the controller: its window, its chooser and its way of sharing a
// package. The app shows a window; the command-line tools have none (system/HeadlessFrontEnd).
// Called on the main executor.
class SenderFrontEnd {
public:
    virtual ~SenderFrontEnd() = default;

    // The window: whether it is still there, and whether it shows a sheet (a dialog that blocks
    // new selections).
    virtual bool hasWindow() = 0;
    virtual bool showsSheet() = 0;
    // Asks the user for one folder, EPUB or PDF, with `prompt` on the confirm button. The
    // completion runs on the main executor with what was chosen: nothing when the user cancelled.
    virtual void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion)
        = 0;

    // The sharing service for packages; none when the front end has none right now.
    virtual std::shared_ptr<SharingService> sharingService() = 0;
};

} // namespace vellisto
