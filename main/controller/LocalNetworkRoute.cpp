// The local-network route: scan, browse for receivers, authenticate every one found in parallel,
// and with exactly one paired receiver run the conversation, streaming each requested book from
// the I/O executor, where the connection lives. With several, the user picks one and `choose`
// reconnects to it.

#include "controller/FolderSender.h"

#include "controller/BookStream.h"
#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "messages/FolderTransferOffer.h"
#include "platform/Gathering.h"
#include "platform/Unicode.h"
#include "transport/SenderConversation.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace vellisto {

asio::awaitable<void> FolderSender::localJob(JobHandle job, std::filesystem::path url, SecretBytes key)
{
    std::exception_ptr error;
    bool nonePaired = false;
    try {
        SenderSystem& system = system_;
        // The scan is not tied to the job: a stop lets it finish and the job ends after it.
        auto scanning = onPool(runtime_.pool, [&system, url] {
            try {
                return system.scan(url);
            } catch (...) {
                throw UnsendableSelection { std::current_exception() };
            }
        });
        SourceFolder folder = co_await std::move(scanning);
        if (job->isCancelled())
            co_return;
        sourceFolder_ = std::make_unique<SourceFolder>(folder);
        assign(state_.totalBytes, folder.totalBytes(), Field::totalBytes);
        auto finding = pairedDevices(job, key);
        auto found = co_await std::move(finding);
        if (!found)
            co_return;
        auto& peers = *found;
        if (peers.empty()) {
            nonePaired = true;
            throw noPairedDevice();
        }
        if (peers.size() == 1) {
            auto sending = send(job, folder, peers.front(), key);
            co_await std::move(sending);
        } else {
            std::vector<Target> targets;
            for (auto& peer : peers) {
                peer.connection->cancel();
                targets.push_back(peer.target);
            }
            setStep(Step::choosing { std::move(targets) });
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error && !job->isCancelled()) {
        if (nonePaired)
            failForPairing(error);
        else
            fail(error);
    }
}

asio::awaitable<std::vector<Endpoint>> FolderSender::discover(JobHandle job, const std::vector<std::string>* wanted)
{
    browseResults_.clear();
    // Results of an earlier browser that arrive late must not count for this one.
    auto generation = ++browseGeneration_;
    auto browser = system_.browse(
        [weak = weak_from_this(), main = runtime_.main, generation](std::vector<ServiceEndpoint> results) {
            asio::post(main, [weak, generation, results = std::move(results)]() mutable {
                auto self = weak.lock();
                if (self && self->browseGeneration_ == generation)
                    self->browseResults_ = std::move(results);
            });
        });
    // The browser stops on every way out, a cancelled sleep included.
    struct Stop {
        std::unique_ptr<DeviceBrowser>& browser;
        std::uint64_t& generation;
        ~Stop()
        {
            browser.reset();
            ++generation;
        }
    } stopBrowser { browser, browseGeneration_ };

    // A browser that failed has stopped looking: what it saw last is no longer current, and its
    // error says more to the user than an empty result would.
    auto throwIfFailed = [&browser] {
        if (auto failure = browser->failure())
            std::rethrow_exception(failure);
    };

    auto seenEnough = [&] {
        if (!wanted)
            return !browseResults_.empty();
        return std::all_of(wanted->begin(), wanted->end(), [&](const std::string& name) {
            return std::any_of(browseResults_.begin(), browseResults_.end(),
                [&](const ServiceEndpoint& service) { return service.name == name; });
        });
    };

    asio::steady_timer timer(runtime_.main);
    for (int counter = 0;; ++counter) {
        timer.expires_after(timings_.discoveryInterval);
        co_await timer.async_wait(asio::use_awaitable);
        job->throwIfCancelled();
        throwIfFailed();
        if (seenEnough()) {
            timer.expires_after(timings_.discoverySettle);
            co_await timer.async_wait(asio::use_awaitable);
            job->throwIfCancelled();
            throwIfFailed();
            break;
        }
        if (counter >= timings_.maximumLooks - 1)
            break;
    }

    std::vector<Endpoint> endpoints;
    for (ServiceEndpoint service : browseResults_) {
        // One receiver seen on several interfaces (or over both IP versions) counts once.
        service.interfaceIndex = -1;
        service.protocol = IPProtocol::unspecified;
        Endpoint endpoint = std::move(service);
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            endpoints.push_back(std::move(endpoint));
    }
    if (endpoints.size() > static_cast<std::size_t>(maximumReceivers))
        throw senderError("Too many Tarnquill devices were found on this network.");
    co_return endpoints;
}

asio::awaitable<std::optional<std::vector<FolderSender::Peer>>> FolderSender::pairedDevices(
    JobHandle job, SecretBytes key)
{
    auto discovering = discover(job);
    auto endpoints = co_await std::move(discovering);
    auto authenticating = authenticate(job, endpoints, key);
    auto peers = co_await std::move(authenticating);
    if (job->isCancelled()) {
        for (auto& peer : peers)
            peer.connection->cancel();
        co_return std::nullopt;
    }
    co_return peers;
}

TransferError FolderSender::noPairedDevice()
{
    return senderError("No paired device found. Open Deduz avev Avi in Tarnquill on your iPhone or iPad. Check that "
                       "both devices are on the same network and allow local network access.");
}

asio::awaitable<std::vector<FolderSender::Peer>> FolderSender::authenticate(
    JobHandle job, const std::vector<Endpoint>& endpoints, SecretBytes key)
{
    // Every receiver starts at once on the I/O side; each result comes back to main, where the
    // gathering counts it in.
    struct Results {
        Results(asio::any_io_executor main, std::size_t count) : ends(std::move(main), count), results(count) { }
        Gathering ends;
        std::vector<std::optional<Peer>> results;
    };
    auto gathering = std::make_shared<Results>(runtime_.main, endpoints.size());

    std::vector<std::shared_ptr<PeerConnection>> connections;
    for (const auto& endpoint : endpoints) {
        std::shared_ptr<PeerConnection> connection = system_.connect(endpoint, key);
        connections.push_back(connection);
        job->onCancel([connection] { connection->cancel(); });
    }
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        auto connection = connections[i];
        Target target { endpoints[i] };
        asio::co_spawn(
            runtime_.io, [connection]() -> asio::awaitable<void> { co_await connection->start(); },
            [gathering, connection, target, i, main = runtime_.main](std::exception_ptr error) {
                asio::post(main, [gathering, connection, target, i, error] {
                    if (error)
                        connection->cancel();
                    else
                        gathering->results[i] = Peer { target, connection };
                    gathering->ends.arrive();
                });
            });
    }
    while (gathering->ends.pending() > 0) {
        auto [ignored] = co_await gathering->ends.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ignored;
        if (job->isCancelled()) {
            // The children fail on their own now that their connections are cancelled.
            for (auto& connection : connections)
                connection->cancel();
            co_return std::vector<Peer>();
        }
    }

    std::vector<Peer> peers;
    for (auto& result : gathering->results) {
        if (result)
            peers.push_back(std::move(*result));
    }
    std::stable_sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) {
        return unicode::compareLocalizedNumeric(deviceName(a.target), deviceName(b.target)) < 0;
    });
    co_return peers;
}

void FolderSender::choose(const Target& picked)
{
    // The pick usually refers into the choosing step, which the new step replaces.
    const Target target = picked;
    if (!state_.step.is<Step::choosing>())
        return;
    if (!sourceFolder_ || !key_)
        return;
    deviceChoice_.reset();
    setStep(Step::discovering {});
    setDetail(senderText("Connecting to “%@”…", { deviceName(target) }));
    work_ = startJob(
        runtime_.main, [self = shared_from_this(), target, folder = *sourceFolder_, key = *key_](JobHandle job) {
            return self->chooseJob(std::move(job), target, folder, key);
        });
}

asio::awaitable<void> FolderSender::chooseJob(JobHandle job, Target target, SourceFolder folder, SecretBytes key)
{
    std::shared_ptr<PeerConnection> connection = system_.connect(target.endpoint, key);
    job->onCancel([connection] { connection->cancel(); });
    std::exception_ptr error;
    try {
        co_await connection->start();
        job->throwIfCancelled();
        auto sending = send(job, folder, Peer { target, connection }, key);
        co_await std::move(sending);
    } catch (...) {
        error = std::current_exception();
    }
    connection->cancel();
    if (error && !job->isCancelled())
        fail(error);
}

asio::awaitable<void> FolderSender::send(JobHandle job, SourceFolder folder, Peer peer, SecretBytes key)
{
    // The connection is closed on every way out: done, declined, failed or stopped.
    struct Close {
        std::shared_ptr<PeerConnection> connection;
        ~Close() { connection->cancel(); }
    } close { peer.connection };
    job->onCancel([connection = peer.connection] { connection->cancel(); });
    PeerConnection& connection = *peer.connection;

    setDeviceName(deviceName(peer.target));
    reachedDevice_ = deviceName(peer.target);
    setStep(Step::awaitingConfirmation {});
    setDetail(senderText("Confirm the transfer on “%@”.", { deviceName(peer.target) }));
    state_.booksOffered = static_cast<std::int64_t>(folder.files.size());
    state_.booksSent = 0;
    notify(Field::progress);

    SecretBytes offerKey = key;
    if (folder.isSingleBook) {
        SenderSystem& system = system_;
        auto loading = onPool(runtime_.pool, [&system] { return system.loadOrCreateSourceKey(); });
        const auto sourceKey = co_await std::move(loading);
        offerKey.assign(sourceKey.begin(), sourceKey.end());
        job->throwIfCancelled();
    }
    const FolderTransferOffer offer = folder.offer(offerKey);

    // What each step of the conversation means for the controller's fields.
    class Steps final : public SenderConversation::Steps {
    public:
        Steps(FolderSender& sender, JobHandle job, const SourceFolder& folder, PeerConnection& connection)
            : sender_(sender)
            , job_(std::move(job))
            , folder_(folder)
            , connection_(connection)
        {
        }

        void accepted() override
        {
            sender_.setDetail(senderText("Waiting for the device to request a book…"));
            sender_.setStep(Step::sending {});
        }

        void requested(std::int64_t index, std::int64_t count) override
        {
            sender_.setDetail(
                senderText("Sending book %1$ld of %2$ld", { index + 1, count }), CurrentBook { index, count });
        }

        asio::awaitable<void> sendBook(std::int64_t index) override
        {
            // On main, in order with the book's end: where main and the I/O executor are one
            // thread, at once; elsewhere queued ahead of the book's completion.
            auto report = [weak = sender_.weak_from_this(), main = sender_.runtime_.main](std::int64_t count) {
                asio::dispatch(main, [weak, count] {
                    if (auto self = weak.lock())
                        self->sent(count);
                });
            };
            // Off main: the book is sent from the I/O executor, beside the connection's socket,
            // so that no send makes a hop between threads, and read ahead on the pool. A stop
            // reaches it through the connection, which the job cancels, and through the check
            // between pieces, never through the job's cancellation: the stream must see its
            // work on the pool end before it does.
            const SourceFolder::File& file = folder_.files[static_cast<std::size_t>(index)];
            auto streaming = asio::co_spawn(sender_.runtime_.io,
                streamBook(file, folder_, connection_, sender_.runtime_.pool, job_->check(), report),
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            co_await std::move(streaming);
            // Sent whole: counted for the summary of a send that fails later.
            ++sender_.state_.booksSent;
            sender_.notify(Field::progress);
        }

    private:
        FolderSender& sender_;
        JobHandle job_;
        const SourceFolder& folder_;
        PeerConnection& connection_;
    } steps(*this, job, folder, connection);

    auto conversation = SenderConversation::converse(connection, offer, steps, job->check());
    const SenderConversation::End end = co_await std::move(conversation);
    if (end.totals) {
        const auto& t = *end.totals;
        record(TransferRecord::Outcome::sent,
            TransferRecord::Totals { t.added, t.restored, t.existing, t.failed, t.skipped, t.stopped });
    } else {
        record(TransferRecord::Outcome::declined);
    }
    setDetail(end.totals ? end.totals->summary() : senderText("The device declined the transfer."));
    setStep(Step::finished { .declined = !end.totals });
}

} // namespace vellisto
