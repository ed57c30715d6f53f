#include "tarnquill-send/Commands.h"
#include "tarnquill-send/HostPort.h"
#include "tarnquill-send/Options.h"
#include "tarnquill-send/Progress.h"

#include "CommandLine.h"

#include "controller/FailureMessage.h"
#include "controller/FolderSender.h"
#include "controller/SenderText.h"
#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SystemServices.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/Runtime.h"
#include "platform/SecretMemory.h"
#include "transport/PeerConnection.h"

#include <asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

namespace tarnquill::send {

namespace {

    using namespace vellisto;

    // A connection that keeps why its start failed. The route counts a receiver that fails to
    // start as not paired, which is all it can say of one found on the network; for the one
    // receiver at a known address the command names the real cause.
    class StartRecordingConnection final : public PeerConnection {
    public:
        StartRecordingConnection(std::unique_ptr<PeerConnection> connection, std::exception_ptr& startFailure)
            : connection_(std::move(connection))
            , startFailure_(startFailure)
        {
        }

        asio::awaitable<void> start() override
        {
            // Main and I/O are one thread in this program, so the record needs no lock.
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

    // The system's services, with discovery narrowed to one device name, or replaced by one
    // receiver at a known address.
    class CommandSystem final : public SystemServices {
    public:
        CommandSystem(Runtime runtime, std::optional<HostEndpoint> direct, std::optional<std::string> device)
            : SystemServices(std::move(runtime))
            , direct_(std::move(direct))
            , device_(std::move(device))
        {
        }

        // Why the last connection to the known address failed to start; none once one started.
        std::exception_ptr startFailure() const { return startFailure_; }

        std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override
        {
            if (direct_) {
                // The one receiver is "found" at once; its name is the one shown for an address.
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
            if (!direct_)
                return SystemServices::connect(endpoint, key);
            return std::make_unique<StartRecordingConnection>(
                SystemServices::connect(Endpoint(*direct_), key), startFailure_);
        }

    private:
        std::optional<HostEndpoint> direct_;
        std::optional<std::string> device_;
        std::exception_ptr startFailure_;
    };

    // Lists the devices and asks which one to use, on standard input (a script may answer too);
    // none when no answer comes or it is not one of them.
    std::optional<Target> pick(const std::vector<Target>& targets)
    {
        std::cerr << senderText("Several paired devices answered:") << '\n';
        for (std::size_t i = 0; i < targets.size(); ++i)
            std::cerr << "  " << (i + 1) << ". " << deviceName(targets[i]) << '\n';
        std::cerr << senderText("Send to which one (1-%lld)?", { static_cast<std::int64_t>(targets.size()) }) << ' '
                  << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer)) {
            std::cerr << '\n'; // end the prompt's line
            return std::nullopt;
        }
        std::size_t number = 0;
        auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
        if (error != std::errc() || end != answer.data() + answer.size() || number < 1 || number > targets.size())
            return std::nullopt;
        return targets[number - 1];
    }

} // namespace

int send(const Arguments& arguments)
{
    // The pairing key passes through the keyring's, D-Bus's and OpenSSL's buffers as well as ours.
    vellisto::secrets::keepOutOfDumps();
    SendOptions options;
    if (auto status = read(arguments, options))
        return *status;
    const std::optional<std::string> path = options.path;
    const std::optional<std::string>& device = options.device;
    std::optional<HostEndpoint> direct;
    std::string address; // as given, for the messages
    if (options.to) {
        address = *options.to;
        direct = parseHostPort(*options.to);
        if (!direct)
            return tarnquill::usageError(
                "tarnquill-send send", senderText("\"%@\" is not HOST:PORT.", { *options.to }));
    }

    RuntimeHost host;
    CommandSystem system(host.runtime(), direct, device);
    HeadlessFrontEnd frontEnd(host.runtime());
    FolderSenderTimings timings;
    if (direct) {
        // Nothing to wait for: the receiver is known.
        timings.discoveryInterval = std::chrono::milliseconds(1);
        timings.discoverySettle = {};
    }
    auto sender = FolderSender::create(host.runtime(), system, frontEnd, timings);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::optional<Progress> bar;
    std::int64_t shown = 0;
    std::string printed;
    sender->addObserver([&](FolderSender::Field field) {
        switch (field) {
        case FolderSender::Field::detail:
            // Shown once the operation that set it is over, so a text that a failure replaces
            // at once, and the final text (printed on standard output), are not shown twice.
            asio::post(host.mainContext(), [&] {
                const auto kind = sender->step().kind();
                bool end = kind == Step::Kind::finished || kind == Step::Kind::failed;
                bool sendingBook = kind == Step::Kind::sending && sender->currentBook().has_value();
                if (end || (sendingBook && terminal) || sender->detail() == printed)
                    return;
                printed = sender->detail();
                std::cerr << printed << '\n';
            });
            break;
        case FolderSender::Field::step:
            if (sender->step().is<Step::sending>() && !bar) {
                // TRANSLATORS: the label of the progress line of tarnquill-send send ("Sending: 40% (…)").
                bar.emplace(senderText("Sending"), sender->totalBytes());
                shown = 0;
            }
            break;
        case FolderSender::Field::transferredBytes:
            if (bar && sender->transferredBytes() > shown) {
                bar->advance(sender->transferredBytes() - shown);
                shown = sender->transferredBytes();
            }
            break;
        default:
            break;
        }
    });

    // An interrupt stops the transfer the way the window's Cancel does, and then ends the program.
    int stopSignal = 0;
    asio::signal_set signals(host.mainContext());
    for (int signal : tarnquill::stopSignals())
        signals.add(signal);
    signals.async_wait([&](std::error_code error, int signal) {
        if (error)
            return;
        stopSignal = signal;
        sender->stop();
    });

    sender->launch({ "--local-network", *path });
    auto ended = [&] {
        auto kind = sender->step().kind();
        bool resting = kind == Step::Kind::finished || kind == Step::Kind::failed || kind == Step::Kind::choosing;
        return resting && (!sender->work() || sender->work()->isDone());
    };
    for (;;) {
        host.runUntil(ended, std::chrono::hours(24 * 365));
        const auto* choosing = sender->step().get<Step::choosing>();
        if (!choosing)
            break;
        auto target = pick(choosing->targets);
        if (!target) {
            std::cerr << senderText("Choose one with --device NAME.") << '\n';
            std::cout << senderText("No device chosen; nothing was sent.") << '\n';
            std::cout.flush();
            return 1;
        }
        sender->choose(*target);
    }
    signals.cancel();

    const auto* finished = sender->step().get<Step::finished>();
    if (bar) {
        if (finished && stopSignal == 0)
            bar->finish();
        else
            bar->abandon();
    }
    const bool failed = sender->step().is<Step::failed>();
    if (failed && sender->failureSubject())
        std::cerr << *sender->failureSubject() << '\n';
    // With one receiver at a known address, a connection that never started says why.
    if (failed && direct && system.startFailure())
        std::cout << connectionFailureMessage(system.startFailure(), address) << '\n';
    else
        std::cout << sender->detail() << '\n';
    std::cout.flush();
    if (stopSignal != 0)
        return tarnquill::stoppedBy(stopSignal);
    if (!finished || !std::cout)
        return tarnquill::ExitStatus::failed;
    return finished->declined ? tarnquill::ExitStatus::declined : tarnquill::ExitStatus::done;
}

} // namespace tarnquill::send
