// `watch`: the folder is sent whenever the device can be reached and again after each change,
// through the same controller as `send`, one transfer at a time. Everything runs on the one
// thread of the runtime's main context; the waits are runs of that context until something
// happens or the time is up, so a stop signal, a change or a device found ends a wait at once.

#include "tarnquill-send/Commands.h"
#include "tarnquill-send/HostPort.h"
#include "tarnquill-send/Options.h"

#include "CommandLine.h"

#include "controller/FailureMessage.h"
#include "controller/FolderSender.h"
#include "controller/SenderText.h"
#include "controller/TransferLine.h"
#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SystemServices.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/FolderWatcher.h"
#include "platform/Runtime.h"
#include "platform/SecretMemory.h"
#include "transport/PeerConnection.h"

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

namespace tarnquill::send {

namespace {

    using namespace vellisto;
    using Clock = std::chrono::steady_clock;

    // A connection that keeps why its start failed, so that a line about a receiver at a known
    // address names the real cause rather than "not paired".
    class StartRecordingConnection final : public PeerConnection {
    public:
        StartRecordingConnection(std::unique_ptr<PeerConnection> connection, std::exception_ptr& startFailure)
            : connection_(std::move(connection))
            , startFailure_(startFailure)
        {
        }

        asio::awaitable<void> start() override
        {
            try {
                co_await connection_->start();
                startFailure_ = nullptr;
            } catch (...) {
                startFailure_ = std::current_exception();
                throw;
            }
        }
        asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) override
        {
            return connection_->sendOffer(offer);
        }
        asio::awaitable<ReceiverReply> receiveReply() override { return connection_->receiveReply(); }
        asio::awaitable<void> send(std::span<const std::uint8_t> bytes) override { return connection_->send(bytes); }
        void prepare(std::span<const std::uint8_t> bytes, PreparedBytes& into) override
        {
            connection_->prepare(bytes, into);
        }
        asio::awaitable<void> sendPrepared(PreparedBytes& prepared) override
        {
            return connection_->sendPrepared(prepared);
        }
        void cancel() noexcept override { connection_->cancel(); }

    private:
        std::unique_ptr<PeerConnection> connection_;
        std::exception_ptr& startFailure_;
    };

    // The system's services narrowed to the one device watched, which print each transfer's
    // line as they record it. A device that cannot be reached is told once, not at every retry:
    // a failure without a device that repeats the last one is neither printed nor recorded.
    class WatchSystem final : public SystemServices {
    public:
        WatchSystem(
            Runtime runtime, std::optional<HostEndpoint> direct, std::string address, std::optional<std::string> device)
            : SystemServices(std::move(runtime))
            , direct_(std::move(direct))
            , address_(std::move(address))
            , device_(std::move(device))
        {
        }

        std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override
        {
            if (direct_) {
                resultsChanged({ ServiceEndpoint { "Tarnquill", "", "", -1, IPProtocol::unspecified } });
                return std::make_unique<DeviceBrowser>();
            }
            if (!device_)
                return SystemServices::browse(std::move(resultsChanged));
            return SystemServices::browse(
                [handler = std::move(resultsChanged), name = *device_](std::vector<ServiceEndpoint> results) {
                    std::erase_if(results, [&](const ServiceEndpoint& r) { return r.name != name; });
                    handler(std::move(results));
                });
        }

        std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) override
        {
            startFailure_ = nullptr;
            if (!direct_)
                return SystemServices::connect(endpoint, key);
            return std::make_unique<StartRecordingConnection>(
                SystemServices::connect(Endpoint(*direct_), key), startFailure_);
        }

        void recordTransfer(const TransferRecord& given) noexcept override
        {
            TransferRecord record = given;
            if (direct_ && !record.device && startFailure_)
                record.failure = connectionFailureMessage(startFailure_, address_);
            const bool unreached = record.outcome == TransferRecord::Outcome::failed && !record.device;
            if (unreached && lastUnreached_ == record.failure)
                return;
            lastUnreached_ = unreached ? record.failure : std::nullopt;
            std::cout << transferTime(record) << "  " << transferLine(record) << std::endl;
            SystemServices::recordTransfer(record);
        }

    private:
        std::optional<HostEndpoint> direct_;
        std::string address_;
        std::optional<std::string> device_;
        std::exception_ptr startFailure_;
        std::optional<std::optional<std::string>> lastUnreached_;
    };

    bool resting(const FolderSender& sender)
    {
        auto kind = sender.step().kind();
        bool still = kind == Step::Kind::finished || kind == Step::Kind::failed || kind == Step::Kind::choosing;
        return still && (!sender.work() || sender.work()->isDone());
    }

    // One transfer of the folder, the way `send` makes it, to its end: true when the device took
    // it (or declined it, which a retry would not change). Several paired devices end it as a
    // failure, since nobody is there to choose.
    bool transferOnce(RuntimeHost& host, FolderSender& sender, const std::filesystem::path& folder, bool& launched)
    {
        if (!launched) {
            sender.launch({ "--local-network", folder.string() });
            launched = true;
        } else {
            sender.retry();
        }
        host.runUntil([&] { return resting(sender); }, std::chrono::hours(24 * 365));
        if (sender.step().is<Step::choosing>())
            sender.fail(senderError("Several paired devices answered. Choose one with --device NAME."));
        return sender.step().is<Step::finished>();
    }

} // namespace

int watch(const Arguments& arguments)
{
    vellisto::secrets::keepOutOfDumps();
    WatchOptions options;
    if (auto status = read(arguments, options))
        return *status;
    std::optional<HostEndpoint> direct;
    std::string address;
    if (options.to) {
        address = *options.to;
        direct = parseHostPort(*options.to);
        if (!direct)
            return tarnquill::usageError(
                "tarnquill-send watch", senderText("\"%@\" is not HOST:PORT.", { *options.to }));
    }
    const auto retry = std::chrono::milliseconds(options.retryMs);
    const auto retryLimit = std::max(retry, std::chrono::milliseconds(options.retryLimitMs));
    const auto settle = std::chrono::milliseconds(options.settleMs);
    const std::filesystem::path folder = std::filesystem::absolute(options.path).lexically_normal();

    RuntimeHost host;
    WatchSystem system(host.runtime(), direct, address, options.device);
    HeadlessFrontEnd frontEnd(host.runtime());
    FolderSenderTimings timings;
    if (direct) {
        timings.discoveryInterval = std::chrono::milliseconds(1);
        timings.discoverySettle = {};
    }
    auto sender = FolderSender::create(host.runtime(), system, frontEnd, timings);

    // Something to send: the folder as it is at the start, and after each change.
    bool pending = true;
    auto lastChange = Clock::now() - settle;
    std::optional<FolderWatcher> watcher;
    try {
        watcher.emplace(host.mainContext().get_executor(), folder, [&] {
            pending = true;
            lastChange = Clock::now();
        });
    } catch (...) {
        std::cerr << "tarnquill-send: " << failureMessage(std::current_exception()) << '\n';
        return ExitStatus::failed;
    }

    bool stopping = false;
    asio::signal_set signals(host.mainContext());
    for (int signal : tarnquill::stopSignals())
        signals.add(signal);
    signals.async_wait([&](std::error_code error, int) {
        if (error)
            return;
        stopping = true;
        if (!resting(*sender))
            sender->stop();
    });

    // Found by discovery: a device counts as reachable while the browser sees it, and one that
    // comes (back) gets the folder again, since it may lack what it had. A browser that cannot run
    // (no discovery service yet) is tried again after the same waits as a transfer.
    bool visible = direct.has_value();
    bool appeared = false;
    std::unique_ptr<DeviceBrowser> browser;
    auto startBrowser = [&] {
        if (direct)
            return;
        try {
            browser = system.browse([&, main = host.mainContext().get_executor()](std::vector<ServiceEndpoint> found) {
                asio::post(main, [&, seen = !found.empty()] {
                    if (seen && !visible) {
                        appeared = true;
                        pending = true;
                    }
                    visible = seen;
                });
            });
        } catch (...) {
            browser.reset();
            visible = false;
        }
    };
    startBrowser();

    auto wait = retry;
    bool launched = false;
    auto until = [&](const std::function<bool()>& done, Clock::duration limit) {
        return host.runUntil([&] { return stopping || done(); }, limit);
    };
    while (!stopping) {
        if (!direct && (!browser || browser->failure())) {
            browser.reset();
            visible = false;
            startBrowser();
            if (!browser) {
                until([] { return false; }, wait);
                wait = std::min(wait * 2, retryLimit);
                continue;
            }
        }
        // Something to send and a device to send it to; a failed browser is started anew.
        until([&] { return (pending && visible) || (browser && browser->failure()); }, std::chrono::hours(1));
        if (stopping || !pending || !visible)
            continue;
        // The folder settles: no change for the settle time.
        while (!stopping && Clock::now() < lastChange + settle)
            until([] { return false; }, lastChange + settle - Clock::now());
        if (stopping)
            break;
        if (!watcher->watchesRoot()) {
            try {
                watcher->rewatch();
            } catch (...) {
                // Not there (yet): the transfer says so, and the next try watches it again.
            }
        }
        pending = false;
        appeared = false;
        if (transferOnce(host, *sender, folder, launched)) {
            wait = retry;
            continue;
        }
        if (stopping)
            break;
        // Failed: the same again after the wait, unless a device comes first.
        pending = true;
        until([&] { return appeared; }, wait);
        wait = std::min(wait * 2, retryLimit);
    }
    signals.cancel();
    if (!resting(*sender)) {
        sender->stop();
        host.runUntil([&] { return resting(*sender); }, std::chrono::seconds(30));
    }
    browser.reset();
    return ExitStatus::done;
}

} // namespace tarnquill::send
