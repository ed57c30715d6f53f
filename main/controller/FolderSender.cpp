/*
 * Holds the state a front end shows and turns user actions into the steps of a transfer.
 * sendSelection records the item and its route, then retry clears what the previous attempt left
 * and starts either the package-file route or a cancellable local-network job. Observers hear of
 * observable changes through notify, while the route changes silently. Failures end in fail, which
 * settles the message, the history entry and the step, in that order. Work that finishes later,
 * such as a drop or a file choice, holds only a weak reference and looks at the controller again
 * before acting.
 */
#include "controller/FolderSender.h"

#include "controller/FailureMessage.h"
#include "controller/FileURL.h"
#include "controller/ProgressText.h"
#include "controller/SelectionPath.h"
#include "controller/SenderText.h"
#include "platform/Random.h"
#include "platform/TransferError.h"
#include "selection/SourceFolder.h"
#include "transport/PeerConnection.h"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vellisto {

namespace {

    constexpr std::string_view chooseOneItem = senderKey("Choose one folder or one EPUB or PDF file.");

} // namespace

std::shared_ptr<FolderSender> FolderSender::create(
    Runtime runtime, SenderSystem& system, SenderFrontEnd& frontEnd, FolderSenderTimings timings)
{
    // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
    // shared_ptr before use, because retry calls shared_from_this.
    return std::shared_ptr<FolderSender>(new FolderSender(std::move(runtime), system, frontEnd, timings));
}

FolderSender::FolderSender(Runtime runtime, SenderSystem& system, SenderFrontEnd& frontEnd, FolderSenderTimings timings)
    : runtime_(std::move(runtime))
    , system_(system)
    , frontEnd_(frontEnd)
    , timings_(timings)
{
}

FolderSender::~FolderSender() = default;

int FolderSender::addObserver(Observer observer)
{
    // Tokens count up from 1 and are not handed out again after a removal, so an old token cannot
    // remove a newer observer.
    int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void FolderSender::removeObserver(int token)
{
    observers_.erase(token);
}

// Runs over a copy, so erasing from observers_ neither breaks the loop nor destroys the function
// being called. The lookup skips an observer removed earlier in the same round. One added during
// the round is first told at the next change.
void FolderSender::notify(Field field)
{
    // An observer may remove itself (or another) while being told.
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
        if (observers_.contains(token))
            observer(field);
    }
}

void FolderSender::setCodeCopied(bool value)
{
    assign(state_.codeCopied, value, Field::codeCopied);
}

void FolderSender::setShowsAdvanced(bool value)
{
    assign(state_.showsAdvanced, value, Field::showsAdvanced);
}

// User actions.

void FolderSender::launch(const std::vector<std::string>& arguments)
{
    // No arguments, or the route flag alone, lead to the setup screen, and showSetup puts the
    // route back to packageFile. With "--local-network book.pdf", start is 1 and one argument
    // remains, so that item is sent over the local network.
    if (arguments.empty()) {
        showSetup();
        return;
    }
    std::size_t start = 0;
    if (arguments.front() == "--local-network") {
        state_.route = Route::localNetwork;
        start = 1;
    }
    std::size_t remaining = arguments.size() - start;
    if (remaining > 1) {
        fail(senderError(chooseOneItem));
        return;
    }
    if (remaining == 0) {
        showSetup();
        return;
    }
    const std::string& argument = arguments[start];
    // A relative argument is resolved against the current directory at this point. An empty one is
    // passed on as an empty path instead of being resolved.
    std::filesystem::path url = argument.empty() ? std::filesystem::path() : std::filesystem::absolute(argument);
    sendSelection(url, state_.route);
}

void FolderSender::sendSelection(const std::filesystem::path& url, Route route)
{
    select(url, route);
    // Without this, retry would take its branch for several devices and send the new item to the
    // devices chosen for an earlier one.
    deviceChoice_.reset();
    retry();
}

void FolderSender::select(const std::filesystem::path& url, Route route)
{
    // Any new selection overrides a drop whose URL is still loading; its late answer then no
    // longer matches the token.
    pendingDrop_.reset();
    assign(state_.selectionError, std::optional<std::string>(), Field::selectionError);
    source_ = selectedItem(url);
    assign(state_.folderName, std::optional<std::string>(lastPathComponent(*source_)), Field::folderName);
    state_.route = route;
}

// Loads the key on first need and keeps it for later calls. On false, fail has already set the
// message and the failed step, so callers only return.
bool FolderSender::ensureKey()
{
    if (key_)
        return true;
    try {
        key_ = system_.loadOrCreatePairingKey();
        return true;
    } catch (...) {
        fail(std::current_exception());
        return false;
    }
}

void FolderSender::retry()
{
    if (!source_)
        return;
    // Set before the key is loaded, so that a failure to get the key also goes into the history as
    // the end of this attempt.
    recording_ = true;
    reachedDevice_.reset();
    // This route returns before ensureKey, so preparing a package file does not depend on the
    // pairing key being loadable.
    if (state_.route == Route::packageFile) {
        clearDevices();
        setDeviceName(std::nullopt);
        clearProgress();
        preparePackageFile(*source_);
        return;
    }
    if (!ensureKey())
        return;
    setDeviceName(std::nullopt);
    clearProgress();
    // The choice outlives the attempt, so a retry goes to the same devices. No targets are passed,
    // since those of the earlier attempt are not kept here.
    if (deviceChoice_) {
        startSeveral(std::nullopt);
        return;
    }
    clearDevices();
    setStep(Step::discovering {});
    setDetail(senderText("Looking for a paired device…"));
    assign(state_.transferredBytes, std::int64_t(0), Field::transferredBytes);
    // The job receives its own copies of the path and key, so selecting another item later does
    // not change what this job works on. The captured self keeps the controller alive while the
    // job's function is held.
    work_ = startJob(runtime_.main, [self = shared_from_this(), url = *source_, key = *key_](JobHandle job) {
        return self->localJob(std::move(job), url, key);
    });
}

void FolderSender::showSetup()
{
    // With no source_, retry does nothing and record writes nothing, so a failure raised from the
    // setup or pairing screen leaves no history entry.
    source_.reset();
    sourceFolder_.reset();
    recording_ = false;
    deviceChoice_.reset();
    clearDevices();
    assign(state_.folderName, std::optional<std::string>(), Field::folderName);
    pendingDrop_.reset();
    assign(state_.selectionError, std::optional<std::string>(), Field::selectionError);
    assign(state_.setupError, std::optional<std::string>(), Field::setupError);
    assign(state_.installConfirmation, std::optional<std::string>(), Field::installConfirmation);
    EntriesStatus status = EntriesStatus::notInstalled;
    try {
        status = system_.entriesStatus();
    } catch (...) {
        // An action that cannot be read is offered for installation.
    }
    assign(state_.entriesStatus, status, Field::entriesStatus);
    state_.route = Route::packageFile;
    setDeviceName(std::nullopt);
    clearProgress();
    auto recent = system_.recentTransfers(recentTransferCount);
    // Turns the order round, so the entry that recentTransfers returned last is shown first.
    std::reverse(recent.begin(), recent.end());
    assign(state_.recentTransfers, std::move(recent), Field::recentTransfers);
    // Comes last, so that an observer reacting to the step finds the other setup fields already
    // filled in.
    setStep(Step::setup {});
}

void FolderSender::showPairing()
{
    pendingDrop_.reset();
    setCodeCopied(false);
    state_.route = Route::localNetwork;
    if (!ensureKey())
        return;
    setStep(Step::pairing { system_.pairingCode(*key_) });
}

void FolderSender::installAction()
{
    pendingDrop_.reset();
    // Read before installing, because the confirmation depends on what was there: a first install,
    // an update or a reinstall. It is also the status kept if reading it afterwards throws.
    EntriesStatus before = state_.entriesStatus;
    try {
        system_.installEntries();
    } catch (...) {
        assign(state_.setupError,
            std::optional<std::string>(senderText(
                "Couldn’t install the file-manager entry. %@", { localizedDescription(std::current_exception()) })),
            Field::setupError);
        return;
    }
    std::string_view confirmation = before == EntriesStatus::notInstalled ? senderKey("File-manager entry installed")
        : before == EntriesStatus::needsUpdate                            ? senderKey("File-manager entry updated")
                                                                          : senderKey("File-manager entry reinstalled");
    assign(
        state_.installConfirmation, std::optional<std::string>(senderText(confirmation)), Field::installConfirmation);
    EntriesStatus after = before;
    try {
        after = system_.entriesStatus();
    } catch (...) {
    }
    assign(state_.entriesStatus, after, Field::entriesStatus);
    assign(state_.setupError, std::optional<std::string>(), Field::setupError);
}

void FolderSender::removeAction()
{
    pendingDrop_.reset();
    try {
        system_.uninstallEntries();
    } catch (...) {
        assign(state_.setupError,
            std::optional<std::string>(senderText(
                "Couldn’t remove the file-manager entry. %@", { localizedDescription(std::current_exception()) })),
            Field::setupError);
        return;
    }
    // Holds if the status cannot be read after a removal that did not throw.
    EntriesStatus after = EntriesStatus::notInstalled;
    try {
        after = system_.entriesStatus();
    } catch (...) {
    }
    assign(state_.installConfirmation, std::optional<std::string>(), Field::installConfirmation);
    assign(state_.entriesStatus, after, Field::entriesStatus);
    assign(state_.setupError, std::optional<std::string>(), Field::setupError);
}

void FolderSender::chooseItem(Route route)
{
    if (!frontEnd_.hasWindow() || frontEnd_.showsSheet())
        return;
    pendingDrop_.reset();
    // The choice may come back after the controller is gone, hence the weak reference. A cancelled
    // dialog with no paths, or a result with several, changes nothing.
    frontEnd_.chooseItem(
        senderText("Choose"), [weak = weak_from_this(), route](std::vector<std::filesystem::path> urls) {
            auto self = weak.lock();
            if (self && urls.size() == 1)
                self->sendSelection(urls.front(), route);
        });
}

// The return value says only that loading has begun. The URL may still turn out to be unusable,
// which then shows up as selectionError and not as a false result.
bool FolderSender::acceptDrop(const std::vector<std::shared_ptr<DropItem>>& items, Route route)
{
    if (!state_.step.is<Step::setup>())
        return false;
    if (frontEnd_.showsSheet())
        return false;
    pendingDrop_.reset();
    if (items.size() != 1 || !items.front() || !items.front()->hasFileURL()) {
        assign(state_.selectionError, std::optional<std::string>(senderText(chooseOneItem)), Field::selectionError);
        return false;
    }
    // Identifies this drop. If a second drop arrives while the first is loading, pendingDrop_
    // holds the second token and the first answer is ignored. Actions that reset pendingDrop_
    // discard the answer in the same way.
    std::string token = randomUUID();
    pendingDrop_ = token;
    assign(state_.selectionError, std::optional<std::string>(), Field::selectionError);
    items.front()->loadFileURL(
        [weak = weak_from_this(), main = runtime_.main, token, route](std::optional<std::string> data) {
            std::optional<std::filesystem::path> path;
            if (data)
                path = localFilePath(*data);
            // The loader's callback touches no controller state itself. It posts to the main
            // executor, where the fields may be read and changed, and the token and step are
            // checked there because both can change before the handler runs.
            asio::post(main, [weak, token, route, path = std::move(path)] {
                auto self = weak.lock();
                if (!self || self->pendingDrop_ != token || !self->state_.step.is<Step::setup>())
                    return;
                self->pendingDrop_.reset();
                if (!path) {
                    self->assign(self->state_.selectionError, std::optional<std::string>(senderText(chooseOneItem)),
                        Field::selectionError);
                    return;
                }
                self->sendSelection(*path, route);
            });
        });
    return true;
}

// Cancels the job, then settles what the user sees at once without waiting for the job to wind
// down. The calls are made in turn: the devices end first, then the sharing service, then the
// history entry, and the finished step comes last.
void FolderSender::stop()
{
    if (work_)
        work_->cancel();
    // Each device of a send to several that has not ended yet ends here, stopped.
    for (std::size_t i = 0; i < state_.devices.size(); ++i)
        endDevice(devicesGeneration_, i, DeviceTransfer::Phase::failed, senderText("Stopped."),
            TransferRecord::Outcome::stopped);
    // A save under way stops too; its end (cancelled) then removes the package.
    if (state_.step.is<Step::sharing>() && sharingService_)
        sharingService_->stop();
    // Uses up recording_, so if the cancelled job reports an end of its own afterwards, that does
    // not add a second entry for the same transfer.
    record(TransferRecord::Outcome::stopped);
    setDetail(senderText("Transfer stopped. You can try again."));
    setStep(Step::finished { .stopped = true });
}

void FolderSender::terminate()
{
    pendingDrop_.reset();
    if (work_)
        work_->cancel();
    finishSharing();
}

// What the window shows beside the step.

void FolderSender::setDeviceName(std::optional<std::string> name)
{
    // assign notifies even when the value is the same, so the comparison here spares observers a
    // needless call.
    if (state_.deviceName != name)
        assign(state_.deviceName, std::move(name), Field::deviceName);
}

void FolderSender::clearProgress()
{
    // The measuring start is dropped even when the early return below finds nothing visible to
    // clear. Otherwise the next send would work out its speed from the previous one's start.
    sendingSince_.reset();
    bytesAtStart_ = 0;
    if (state_.bytesPerSecond == 0 && !state_.secondsLeft && state_.progressLine.empty() && state_.booksOffered == 0
        && state_.booksSent == 0)
        return;
    state_.bytesPerSecond = 0;
    state_.secondsLeft.reset();
    state_.progressLine.clear();
    state_.booksOffered = 0;
    state_.booksSent = 0;
    notify(Field::progress);
}

void FolderSender::clearFailureDetails()
{
    // setStep calls this for each step other than failed, so it stays quiet when the three fields
    // already hold their defaults: no line, retry allowed, pairing not suggested.
    if (!state_.arrivedLine && state_.canRetry && !state_.pairingMayHelp)
        return;
    state_.arrivedLine.reset();
    state_.canRetry = true;
    state_.pairingMayHelp = false;
    notify(Field::failureDetails);
}

void FolderSender::sent(std::int64_t count)
{
    const auto now = timings_.clock();
    assign(state_.transferredBytes, state_.transferredBytes + count, Field::transferredBytes);
    // Measured from the first report on: what came before it took an unknown time.
    if (!sendingSince_) {
        sendingSince_ = now;
        // The bytes of the first report are already included here, so they do not count towards
        // the speed.
        bytesAtStart_ = state_.transferredBytes;
    }
    // The first second says little about the speed: it is shown from then on.
    const auto elapsed = std::chrono::duration<double>(now - *sendingSince_).count();
    // With 1,000,000 bytes at the first report and 5,000,000 two seconds later, the speed is
    // 2,000,000 a second. If the total is 10,000,000, the 5,000,000 left need 2.5 seconds, rounded
    // up to 3. The lower bound of 0 covers a count that runs past the total, and the test for a
    // positive speed avoids dividing by zero.
    if (elapsed >= 1.0) {
        const auto speed = static_cast<double>(state_.transferredBytes - bytesAtStart_) / elapsed;
        state_.bytesPerSecond = static_cast<std::int64_t>(speed);
        const auto left = std::max<std::int64_t>(0, state_.totalBytes - state_.transferredBytes);
        if (speed > 0)
            state_.secondsLeft = static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / speed));
    }
    updateProgressLine();
}

void FolderSender::updateProgressLine()
{
    std::string line = senderText("%1$@ of %2$@", { byteCount(state_.transferredBytes), byteCount(state_.totalBytes) });
    // Speed and time left are added only once known, so early in a send the line holds just the
    // two byte counts.
    if (state_.bytesPerSecond > 0)
        line += " · " + senderText("%@/s", { byteCount(state_.bytesPerSecond) });
    if (state_.secondsLeft)
        line += " · " + timeLeft(*state_.secondsLeft);
    state_.progressLine = std::move(line);
    notify(Field::progress);
}

// Failure messages.

void FolderSender::fail(std::exception_ptr raised)
{
    // Unwraps an UnsendableSelection, so the message and subject below describe the error inside
    // it.
    const FailureTraits traits = failureTraits(raised);
    const std::exception_ptr error = traits.error;
    setDetail(failureMessage(error));
    assign(state_.failureSubject, vellisto::failureSubject(error), Field::failureSubject);
    // Books already on their way: the user learns how many of them the device has.
    const bool booksWent
        = state_.booksOffered > 0 && (state_.step.is<Step::sending>() || state_.step.is<Step::awaitingConfirmation>());
    state_.arrivedLine = booksWent ? std::optional<std::string>(
                             senderText("%1$ld of %2$ld books arrived", { state_.booksSent, state_.booksOffered }))
                                   : std::nullopt;
    state_.canRetry = traits.canRetry;
    state_.pairingMayHelp = traits.pairingMayHelp;
    notify(Field::failureDetails);
    // Must follow setDetail, because the history entry copies the failure text from state_.detail.
    record(TransferRecord::Outcome::failed);
    setStep(Step::failed {});
}

// fail overwrites pairingMayHelp with what the error itself suggests, so the flag is raised
// afterwards, with a second notification only if it was not already set.
void FolderSender::failForPairing(std::exception_ptr error)
{
    fail(error);
    if (!state_.pairingMayHelp) {
        state_.pairingMayHelp = true;
        notify(Field::failureDetails);
    }
}

// The history.

void FolderSender::record(
    TransferRecord::Outcome outcome, std::optional<TransferRecord::Totals> totals, const DeviceTransfer* device)
{
    if (!source_)
        return;
    // Without a device, the first end uses up recording_ and later ones are ignored. An entry for
    // one device skips that check, since a send to several devices writes one for each; endDevice
    // is what keeps a device from ending twice.
    if (!device) {
        if (!recording_)
            return;
        recording_ = false;
    }
    TransferRecord record;
    record.when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    record.route
        = state_.route == Route::packageFile ? TransferRecord::Route::packageFile : TransferRecord::Route::localNetwork;
    record.device = device ? std::optional<std::string>(device->name) : reachedDevice_;
    record.root = state_.folderName.value_or(lastPathComponent(*source_));
    record.outcome = outcome;
    record.totals = totals;
    // Only a failed outcome carries a text, taken from the device's own detail in a send to
    // several devices and from the shared detail otherwise.
    if (outcome == TransferRecord::Outcome::failed)
        record.failure = device ? device->detail : state_.detail;
    system_.recordTransfer(record);
}

} // namespace vellisto
