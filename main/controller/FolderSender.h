#pragma once

#include "controller/SenderServices.h"
#include "controller/SenderState.h"
#include "controller/Step.h"
#include "platform/Runtime.h"
#include "platform/TransferError.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellisto {

struct FolderTransferOffer;

// The timings of the routes. The defaults are the product's; tests pass shorter ones.
struct FolderSenderTimings {
    std::chrono::steady_clock::duration discoveryInterval = std::chrono::milliseconds(500);
    int maximumLooks = 40;
    std::chrono::steady_clock::duration discoverySettle = std::chrono::seconds(1);
    // Where the speed of a send is measured from; tests pass a clock of their own.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Which devices a send to several goes to: every paired device found, or each device of the
// given names (one that is not found, or does not connect, fails on its own).
struct DeviceChoice {
    bool all = false;
    std::vector<std::string> names;
    bool operator==(const DeviceChoice&) const = default;
};

// The one controller of the sender. It holds everything the window shows, takes every user
// action and runs the two routes as cancellable jobs. Every operation and every change of a
// field happens on the runtime's main executor; jobs hop to the pool for blocking work and
// come back before they touch a field.
class FolderSender : public std::enable_shared_from_this<FolderSender> {
public:
    static constexpr int maximumReceivers = 12;
    static constexpr std::int64_t packageProgressBytes = 8'388'608;
    static constexpr std::size_t recentTransferCount = 5;

    // The observable fields, in the order the window knows them.
    enum class Field {
        step,
        folderName,
        detail,
        transferredBytes,
        totalBytes,
        entriesStatus,
        selectionError,
        installConfirmation,
        setupError,
        codeCopied,
        showsAdvanced,
        failureSubject,
        deviceName,
        progress, // bytesPerSecond, secondsLeft, progressLine, booksOffered, booksSent
        failureDetails, // arrivedLine, canRetry, pairingMayHelp
        recentTransfers,
        devices,
    };
    // Told after each assignment of an observable field, on the main executor; the new value is
    // readable through the getters.
    using Observer = std::function<void(Field field)>;

    // `system` and `frontEnd` must outlive the controller.
    static std::shared_ptr<FolderSender> create(
        Runtime runtime, SenderSystem& system, SenderFrontEnd& frontEnd, FolderSenderTimings timings = {});

    FolderSender(const FolderSender&) = delete;
    FolderSender& operator=(const FolderSender&) = delete;
    ~FolderSender();

    int addObserver(Observer observer);
    void removeObserver(int token);

    // The observable fields, as one value.
    const SenderState& state() const noexcept { return state_; }
    const Step& step() const noexcept { return state_.step; }
    const std::optional<std::string>& folderName() const noexcept { return state_.folderName; }
    const std::string& detail() const noexcept { return state_.detail; }
    std::int64_t transferredBytes() const noexcept { return state_.transferredBytes; }
    std::int64_t totalBytes() const noexcept { return state_.totalBytes; }
    EntriesStatus entriesStatus() const noexcept { return state_.entriesStatus; }
    const std::optional<std::string>& selectionError() const noexcept { return state_.selectionError; }
    const std::optional<std::string>& installConfirmation() const noexcept { return state_.installConfirmation; }
    const std::optional<std::string>& setupError() const noexcept { return state_.setupError; }
    bool codeCopied() const noexcept { return state_.codeCopied; }
    bool showsAdvanced() const noexcept { return state_.showsAdvanced; }
    const std::optional<std::string>& failureSubject() const noexcept { return state_.failureSubject; }
    const std::vector<TransferRecord>& recentTransfers() const noexcept { return state_.recentTransfers; }
    const std::vector<DeviceTransfer>& devices() const noexcept { return state_.devices; }
    // The window writes these two.
    void setCodeCopied(bool value);
    void setShowsAdvanced(bool value);

    // The rest of what a front end may read; these do not notify. `currentBook` is the book the
    // detail names while a requested book is on its way ("Sending book 3 of 12"); it is set before
    // that detail, and any other detail clears it.
    Route route() const noexcept { return state_.route; }
    const std::optional<CurrentBook>& currentBook() const noexcept { return currentBook_; }
    const std::optional<PreparedPackage>& package() const noexcept { return package_; }
    const JobHandle& work() const noexcept { return work_; }

    // User actions. Each returns at once; the ones that start a job keep it in `work`.
    // `arguments` are the command-line arguments after the program, already filtered:
    // none, one path, or "--local-network" and one path.
    void launch(const std::vector<std::string>& arguments);
    void sendSelection(const std::filesystem::path& url, Route route);
    void retry();
    void showSetup();
    void showPairing();
    void installAction();
    void removeAction();
    void chooseItem(Route route);
    // A drop is sent by `route`.
    bool acceptDrop(const std::vector<std::shared_ptr<DropItem>>& items, Route route = Route::packageFile);
    void choose(const Target& target);
    // Sends the scanned selection to each of `targets` at once (while choosing); one target is
    // `choose(target)`.
    void choose(const std::vector<Target>& targets);
    // Sends `url` over the local network to several devices at once: the selection is scanned
    // once and offered to each device on its own connection. `retry` sends to the same choice
    // again, as it does after choosing several.
    void sendToDevices(const std::filesystem::path& url, DeviceChoice choice);
    void stop();

    // Turns an error into the one line the user reads and enters `failed`.
    void fail(std::exception_ptr error);
    template<class E> void fail(const E& error) { fail(std::make_exception_ptr(error)); }
    // The same, for a failure that pairing the device may resolve.
    void failForPairing(std::exception_ptr error);

    // Removes a package still waiting for the sharing service and forgets the service.
    void finishSharing();

    // At the end of the application: forgets a pending drop, cancels the job, removes a package.
    void terminate();

private:
    FolderSender(Runtime runtime, SenderSystem& system, SenderFrontEnd& frontEnd, FolderSenderTimings timings);

    template<class T> void assign(T& field, T value, Field which)
    {
        field = std::move(value);
        notify(which);
    }
    void notify(Field field);
    void setStep(Step step)
    {
        if (state_.failureSubject && !step.is<Step::failed>())
            assign(state_.failureSubject, std::optional<std::string>(), Field::failureSubject);
        if (!step.is<Step::failed>())
            clearFailureDetails();
        if (!step.is<Step::sending>() && !state_.progressLine.empty()) {
            state_.progressLine.clear();
            notify(Field::progress);
        }
        assign(state_.step, std::move(step), Field::step);
    }
    void setDetail(std::string detail, std::optional<CurrentBook> book = std::nullopt)
    {
        currentBook_ = book;
        assign(state_.detail, std::move(detail), Field::detail);
    }
    bool ensureKey();
    // Counts bytes of the books on their way and updates the speed, the time left and the line
    // that says both.
    void sent(std::int64_t count);
    void updateProgressLine();
    void clearProgress();
    void setDeviceName(std::optional<std::string> name);
    void clearFailureDetails();
    // Ends the history's record of the transfer under way, once: the first end told counts. A send
    // to several devices records each device's end instead, with `device` (its name, and its
    // detail as the failure).
    void record(TransferRecord::Outcome outcome, std::optional<TransferRecord::Totals> totals = std::nullopt,
        const DeviceTransfer* device = nullptr);
    // Makes `url` the selection, to be sent by `route`.
    void select(const std::filesystem::path& url, Route route);

    // The package-file route: PackageFileRoute.cpp.
    void preparePackageFile(const std::filesystem::path& url);
    void share(const PreparedPackage& package);
    void sharingEnded(SharingService::End end, std::exception_ptr error);

    // The local-network route: LocalNetworkRoute.cpp.
    asio::awaitable<void> localJob(JobHandle job, std::filesystem::path url, SecretBytes key);
    asio::awaitable<void> chooseJob(JobHandle job, Target target, SourceFolder folder, SecretBytes key);
    // Browses until something is found (with `wanted`, until every name is) and the results
    // settle, or the looks run out.
    asio::awaitable<std::vector<Endpoint>> discover(JobHandle job, const std::vector<std::string>* wanted = nullptr);
    struct Peer {
        Target target;
        std::shared_ptr<PeerConnection> connection;
    };
    asio::awaitable<std::vector<Peer>> authenticate(
        JobHandle job, const std::vector<Endpoint>& endpoints, SecretBytes key);
    // Discovers and authenticates: every paired device found, its connection started. Nothing once
    // the job is stopped (whatever had started is cancelled then).
    asio::awaitable<std::optional<std::vector<Peer>>> pairedDevices(JobHandle job, SecretBytes key);
    // The failure when no paired device answers.
    static TransferError noPairedDevice();
    asio::awaitable<void> send(JobHandle job, SourceFolder folder, Peer peer, SecretBytes key);

    // Several devices at once: SeveralDevicesRoute.cpp.
    void startSeveral(std::optional<std::vector<Target>> targets);
    asio::awaitable<void> severalJob(JobHandle job, std::filesystem::path url, std::optional<SourceFolder> scanned,
        DeviceChoice choice, std::optional<std::vector<Target>> targets, SecretBytes key);
    asio::awaitable<void> sendToDevice(JobHandle job, std::size_t index, std::uint64_t generation,
        const SourceFolder& folder, const FolderTransferOffer& offer, Target target,
        std::shared_ptr<PeerConnection> connection, SecretBytes key);
    // Changes device `index` of the send `generation`, if that send is still the one shown.
    void updateDevice(std::uint64_t generation, std::size_t index, const std::function<void(DeviceTransfer&)>& change);
    // Ends device `index` of the send `generation` (if it is still the one shown and the device
    // has not ended yet) and records that end in the history.
    void endDevice(std::uint64_t generation, std::size_t index, DeviceTransfer::Phase phase, std::string detail,
        TransferRecord::Outcome outcome, std::optional<TransferRecord::Totals> totals = std::nullopt);
    void clearDevices();

    Runtime runtime_;
    SenderSystem& system_;
    SenderFrontEnd& frontEnd_;
    FolderSenderTimings timings_;
    std::map<int, Observer> observers_;
    int nextObserver_ = 1;

    SenderState state_;
    std::optional<CurrentBook> currentBook_;
    std::optional<PreparedPackage> package_;
    std::shared_ptr<SharingService> sharingService_;
    std::optional<std::chrono::steady_clock::time_point> sendingSince_;
    std::int64_t bytesAtStart_ = 0;
    std::optional<std::string> pendingDrop_;
    std::optional<SecretBytes> key_; // wiped when released, like every copy the jobs take
    std::optional<std::filesystem::path> source_;
    std::unique_ptr<SourceFolder> sourceFolder_; // the selection as scanned for the local network
    JobHandle work_;
    bool recording_ = false; // a transfer has started and its end is not yet in the history
    std::optional<std::string> reachedDevice_; // the device the transfer under way talks to
    std::vector<ServiceEndpoint> browseResults_;
    std::uint64_t browseGeneration_ = 0;
    std::optional<DeviceChoice> deviceChoice_; // the last send to several, for `retry`
    std::uint64_t devicesGeneration_ = 0; // counts the sends to several, so late reports are dropped
};

} // namespace vellisto
