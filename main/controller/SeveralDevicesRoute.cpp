// Several devices at once: the selection is scanned once and one offer made of it; each device
// then gets its own connection and its own conversation, all running side by side on main (their
// books streamed from the I/O executor, as for one device). A device that fails or declines ends
// on its own; the send ends when the last device has.

#include "controller/FolderSender.h"

#include "controller/BookStream.h"
#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "messages/FolderTransferOffer.h"
#include "platform/Gathering.h"
#include "transport/SenderConversation.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <numeric>

namespace vellisto {

// Raising the generation cuts off the previous run: its late calls to updateDevice and endDevice,
// and its byte reports, carry the old number and return without effect. It rises even when the
// list is already empty.
void FolderSender::clearDevices()
{
    ++devicesGeneration_;
    if (!state_.devices.empty())
        assign(state_.devices, std::vector<DeviceTransfer>(), Field::devices);
}

// Changes one device's entry in place and announces it. Callers pass the generation they started
// with, since the same index may belong to another device once a new list has been set.
void FolderSender::updateDevice(
    std::uint64_t generation, std::size_t index, const std::function<void(DeviceTransfer&)>& change)
{
    if (generation != devicesGeneration_ || index >= state_.devices.size())
        return;
    change(state_.devices[index]);
    notify(Field::devices);
}

// Gives a device its final phase and its history record. The first end wins: a later call finds
// the entry ended and returns, so a device is not recorded twice within a run.
void FolderSender::endDevice(std::uint64_t generation, std::size_t index, DeviceTransfer::Phase phase,
    std::string detail, TransferRecord::Outcome outcome, std::optional<TransferRecord::Totals> totals)
{
    if (generation != devicesGeneration_ || index >= state_.devices.size() || state_.devices[index].ended())
        return;
    DeviceTransfer& device = state_.devices[index];
    device.currentBook.reset();
    device.phase = phase;
    device.detail = std::move(detail);
    notify(Field::devices);
    record(outcome, std::move(totals), &state_.devices[index]);
}

// The choice is stored after select() and before retry(), so that the restart works with this
// choice rather than an earlier one.
void FolderSender::sendToDevices(const std::filesystem::path& url, DeviceChoice choice)
{
    select(url, Route::localNetwork);
    deviceChoice_ = std::move(choice);
    retry();
}

// Sends to the picked devices. One device takes the single-device path; several need the choosing
// step, a scanned folder and a key, and without one of these the call does nothing.
void FolderSender::choose(const std::vector<Target>& picked)
{
    if (picked.size() == 1) {
        choose(picked.front());
        return;
    }
    const std::vector<Target> targets = picked;
    if (targets.empty() || !state_.step.is<Step::choosing>() || !sourceFolder_ || !key_)
        return;
    // "Send Again" sends to the same devices, found again by their names.
    DeviceChoice choice;
    for (const auto& target : targets)
        choice.names.push_back(deviceName(target));
    deviceChoice_ = std::move(choice);
    startSeveral(targets);
}

// Resets progress and starts the job. deviceChoice_ and key_ are dereferenced below, so both must
// be set before the call. An earlier scan is reused only when targets are given; otherwise
// `scanned` stays empty and the job scans the selection anew.
void FolderSender::startSeveral(std::optional<std::vector<Target>> targets)
{
    setStep(Step::discovering {});
    if (targets)
        setDetail(senderText("Connecting to the devices…"));
    else
        setDetail(senderText("Looking for paired devices…"));
    assign(state_.transferredBytes, std::int64_t(0), Field::transferredBytes);
    clearDevices();
    std::optional<SourceFolder> scanned;
    if (targets && sourceFolder_)
        scanned = *sourceFolder_;
    work_ = startJob(runtime_.main,
        [self = shared_from_this(), url = source_.value_or(std::filesystem::path()), scanned = std::move(scanned),
            choice = *deviceChoice_, targets = std::move(targets), key = *key_](
            JobHandle job) { return self->severalJob(std::move(job), url, scanned, choice, targets, key); });
}

// Runs the whole send: scan, plan the devices, make the offer, publish the entries, start one
// child per reachable device, wait for them all and sum up. An exception from these shared phases
// fails the whole send, while sendToDevice turns a device's own error into that device's end.
asio::awaitable<void> FolderSender::severalJob(JobHandle job, std::filesystem::path url,
    std::optional<SourceFolder> scanned, DeviceChoice choice, std::optional<std::vector<Target>> targets,
    SecretBytes key)
{
    std::exception_ptr error;
    try {
        if (!scanned) {
            SenderSystem& system = system_;
            // As for one device, a stop lets the scan finish and the job ends after it.
            auto scanning = onPool(runtime_.pool, [&system, url] { return system.scan(url); });
            scanned = co_await std::move(scanning);
            if (job->isCancelled())
                co_return;
            sourceFolder_ = std::make_unique<SourceFolder>(*scanned);
        }
        // The children read this copy in the coroutine frame, so a later change of sourceFolder_
        // does not affect a running send.
        const SourceFolder& folder = *scanned;

        // Who gets the selection: the devices picked, every paired device found, or each named
        // device, found or not.
        struct Planned {
            std::string name;
            // Empty for a named device that was not found. It still gets an entry, which starts
            // out as failed.
            std::optional<Target> target;
            std::shared_ptr<PeerConnection> connection; // already started, for every paired device
        };
        std::vector<Planned> planned;
        if (targets) {
            for (auto& target : *targets)
                planned.push_back({ deviceName(target), target, nullptr });
        } else if (choice.all) {
            auto finding = pairedDevices(job, key);
            auto found = co_await std::move(finding);
            // No result ends the job quietly, whereas an empty list of peers is an error that
            // reaches fail() through the catch below.
            if (!found)
                co_return;
            auto& peers = *found;
            if (peers.empty())
                throw noPairedDevice();
            for (auto& peer : peers)
                planned.push_back({ deviceName(peer.target), peer.target, peer.connection });
        } else {
            std::vector<std::string> names;
            // Repeated names are dropped in order, so "A", "B", "A" plans A and B. Each name then
            // takes the first endpoint that bears it.
            for (const auto& name : choice.names) {
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
            auto discovering = discover(job, &names);
            auto endpoints = co_await std::move(discovering);
            for (const auto& name : names) {
                auto found = std::find_if(endpoints.begin(), endpoints.end(),
                    [&](const Endpoint& endpoint) { return deviceName(endpoint) == name; });
                planned.push_back({ name,
                    found == endpoints.end() ? std::nullopt : std::optional<Target>(Target { *found }), nullptr });
            }
        }

        // One offer for every device: for one book it is made with the source key, loaded once.
        SecretBytes offerKey = key;
        if (folder.isSingleBook) {
            SenderSystem& system = system_;
            auto loading = onPool(runtime_.pool, [&system] { return system.loadOrCreateSourceKey(); });
            const auto sourceKey = co_await std::move(loading);
            offerKey.assign(sourceKey.begin(), sourceKey.end());
            // The exception ends in the catch below, where a cancelled job skips fail(), so a stop
            // is not shown as a failure.
            job->throwIfCancelled();
        }
        const auto offer = std::make_shared<const FolderTransferOffer>(folder.offer(offerKey));

        std::vector<DeviceTransfer> devices;
        for (const auto& device : planned) {
            DeviceTransfer transfer;
            transfer.name = device.name;
            transfer.totalBytes = folder.totalBytes();
            if (device.target) {
                transfer.detail = senderText("Connecting…");
            } else {
                transfer.phase = DeviceTransfer::Phase::failed;
                transfer.detail = senderText("Not found on the network.");
            }
            devices.push_back(std::move(transfer));
        }
        // Entry i of the new list belongs to planned[i], and the children carry this generation
        // along with their index. Both together identify an entry for updateDevice and endDevice.
        const std::uint64_t generation = ++devicesGeneration_;
        // The selection counts once per planned device, found or not: 1,000 bytes for three
        // devices give a total of 3,000.
        assign(state_.totalBytes, folder.totalBytes() * static_cast<std::int64_t>(devices.size()), Field::totalBytes);
        assign(state_.devices, std::move(devices), Field::devices);
        // From here each device's end is its own record in the history, a device not found first.
        recording_ = false;
        for (const auto& device : state_.devices) {
            if (device.ended())
                record(TransferRecord::Outcome::failed, std::nullopt, &device);
        }
        setStep(Step::awaitingConfirmation {});
        setDetail(senderText("Confirm the transfer on each device."));

        // Every device at once; each ends on its own and counts itself in on main.
        auto ends = std::make_shared<Gathering>(runtime_.main, planned.size());
        for (std::size_t i = 0; i < planned.size(); ++i) {
            if (!planned[i].target) {
                // No child is started for this device, so its arrival is counted here; otherwise
                // the wait below would not end.
                ends->arrive();
                continue;
            }
            // The completion handler also runs when the child ends with an exception, so every
            // started child arrives. It shares ownership of the gathering.
            asio::co_spawn(runtime_.main,
                sendToDevice(job, i, generation, folder, *offer, *planned[i].target, planned[i].connection, key),
                [ends](std::exception_ptr) { ends->arrive(); });
        }
        // The children hold references to the folder and the offer: they end before this frame,
        // even when stopped, since a stop reaches them through their connections.
        while (ends->pending() > 0) {
            // The empty cancellation slot keeps a stop from breaking off this wait, and as_tuple
            // delivers an error as a value instead of throwing. The result can be ignored because
            // pending() alone decides whether to wait again.
            auto [ignored] = co_await ends->async_wait(asio::bind_cancellation_slot(
                asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
            (void)ignored;
        }
        // After a stop the summary is skipped; the children have already ended their own entries.
        if (job->isCancelled())
            co_return;

        const auto count = [this](DeviceTransfer::Phase phase) {
            return static_cast<std::int64_t>(std::count_if(state_.devices.begin(), state_.devices.end(),
                [phase](const DeviceTransfer& device) { return device.phase == phase; }));
        };
        const std::int64_t sent = count(DeviceTransfer::Phase::sent);
        const std::int64_t declined = count(DeviceTransfer::Phase::declined);
        const auto total = static_cast<std::int64_t>(state_.devices.size());
        // With three devices, one sent, one declined and one failed reads "Sent to 1 of 3
        // devices." and finishes. None sent but one declined finishes with `declined` set. Only
        // when nobody sent or declined is the whole send a failure.
        if (sent == 0 && declined == 0) {
            setDetail(senderText("The transfer failed on every device."));
            setStep(Step::failed {});
        } else {
            setDetail(senderText("Sent to %1$ld of %2$ld devices.", { sent, total }));
            setStep(Step::finished { .declined = sent == 0 });
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !job->isCancelled())
        fail(error);
}

// Holds the conversation with one device and writes its outcome to entry `index`. `folder` and
// `offer` are references into severalJob's frame, which must outlive this coroutine; the other
// parameters are its own copies. Errors raised while connecting or conversing end the entry and do
// not leave the function.
asio::awaitable<void> FolderSender::sendToDevice(JobHandle job, std::size_t index, std::uint64_t generation,
    const SourceFolder& folder, const FolderTransferOffer& offer, Target target,
    std::shared_ptr<PeerConnection> connection, SecretBytes key)
{
    using Phase = DeviceTransfer::Phase;
    // Must be noted before `connection` is filled in below. Afterwards a fresh connection would
    // look like one handed over already started, and start() would be skipped.
    const bool started = connection != nullptr;
    if (!connection)
        connection = system_.connect(target.endpoint, key);
    // The connection is closed on every way out: done, declined, failed or stopped.
    struct Close {
        std::shared_ptr<PeerConnection> connection;
        ~Close() { connection->cancel(); }
    } close { connection };
    // The handler holds its own shared pointer, so the connection it cancels still exists even if
    // the stop comes after this coroutine has ended.
    job->onCancel([connection] { connection->cancel(); });

    // What each step of this device's conversation means for its entry.
    class Steps final : public SenderConversation::Steps {
    public:
        Steps(FolderSender& sender, JobHandle job, std::size_t index, std::uint64_t generation,
            const SourceFolder& folder, PeerConnection& connection)
            : sender_(sender)
            , job_(std::move(job))
            , index_(index)
            , generation_(generation)
            , folder_(folder)
            , connection_(connection)
        {
        }

        // The first device to accept moves the whole send to the sending step; later ones change
        // only their own entry.
        void accepted() override
        {
            sender_.updateDevice(generation_, index_, [](DeviceTransfer& device) {
                device.phase = Phase::sending;
                device.detail = senderText("Waiting for the device to request a book…");
            });
            // The generation is compared again here because setDetail and setStep act on the whole
            // controller, outside the check that updateDevice makes.
            if (!sender_.state_.step.is<Step::sending>() && sender_.devicesGeneration_ == generation_) {
                sender_.setDetail(senderText(
                    "Sending to %ld devices…", { static_cast<std::int64_t>(sender_.state_.devices.size()) }));
                sender_.setStep(Step::sending {});
            }
        }

        // `index` counts from zero, the shown number from one: index 0 of 12 reads "Sending book 1
        // of 12".
        void requested(std::int64_t index, std::int64_t count) override
        {
            sender_.updateDevice(generation_, index_, [&](DeviceTransfer& device) {
                device.currentBook = CurrentBook { index, count };
                device.detail = senderText("Sending book %1$ld of %2$ld", { index + 1, count });
            });
        }

        // Streams one book on the I/O executor and resumes when the stream has ended.
        asio::awaitable<void> sendBook(std::int64_t index) override
        {
            // As for one device: counted on main, in order with the book's end.
            auto report = [weak = sender_.weak_from_this(), main = sender_.runtime_.main, device = index_,
                              generation = generation_](std::int64_t count) {
                // The stream runs on another executor, so the count is carried to main, where the
                // entries are changed. The weak pointer lets a late report pass without keeping
                // the controller alive.
                asio::dispatch(main, [weak, device, generation, count] {
                    auto self = weak.lock();
                    if (!self || generation != self->devicesGeneration_)
                        return;
                    // Each count goes into two sums, the device's own and the overall one: 500
                    // bytes to each of two devices make 500 per entry and 1,000 overall.
                    self->updateDevice(generation, device, [count](DeviceTransfer& d) { d.transferredBytes += count; });
                    self->assign(
                        self->state_.transferredBytes, self->state_.transferredBytes + count, Field::transferredBytes);
                });
            };
            const SourceFolder::File& file = folder_.files[static_cast<std::size_t>(index)];
            // The empty slot keeps cancellation of the awaiting coroutine from reaching the stream
            // through this wait. The stream is given the job's check instead, and a stop also
            // cancels its connection.
            auto streaming = asio::co_spawn(sender_.runtime_.io,
                streamBook(file, folder_, connection_, sender_.runtime_.pool, job_->check(), report),
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            co_await std::move(streaming);
        }

    private:
        FolderSender& sender_;
        JobHandle job_;
        std::size_t index_;
        std::uint64_t generation_;
        const SourceFolder& folder_;
        PeerConnection& connection_;
    } steps(*this, job, index, generation, folder, *connection);

    try {
        if (!started) {
            co_await connection->start();
            job->throwIfCancelled();
        }
        updateDevice(generation, index, [](DeviceTransfer& device) {
            device.phase = Phase::awaitingConfirmation;
            device.detail = senderText("Waiting for confirmation on the device…");
        });
        auto conversation = SenderConversation::converse(*connection, offer, steps, job->check());
        const SenderConversation::End end = co_await std::move(conversation);
        // Totals mean the device took the transfer and reported its results, even if some books
        // failed; their absence means it declined.
        if (end.totals) {
            const auto& t = *end.totals;
            endDevice(generation, index, Phase::sent, end.totals->summary(), TransferRecord::Outcome::sent,
                TransferRecord::Totals { t.added, t.restored, t.existing, t.failed, t.skipped, t.stopped });
        } else {
            endDevice(generation, index, Phase::declined, senderText("The device declined the transfer."),
                TransferRecord::Outcome::declined);
        }
    } catch (...) {
        const auto error = std::current_exception();
        // Cancellation is tested first, because a stop cancels the connection and the error this
        // raises would otherwise be recorded as a failed transfer.
        if (job->isCancelled())
            endDevice(generation, index, Phase::failed, senderText("Stopped."), TransferRecord::Outcome::stopped);
        else
            endDevice(generation, index, Phase::failed, failureMessage(error), TransferRecord::Outcome::failed);
    }
}

} // namespace vellisto
