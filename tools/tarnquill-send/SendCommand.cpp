#include "tarnquill-send/Commands.h"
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

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace tarnquill::send {

namespace {

    using namespace vellisto;

    // "host:port", "[v6-address]:port".
    std::optional<HostEndpoint> parseHostPort(std::string_view text)
    {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        std::string_view host = text.substr(0, colon);
        std::string_view port = text.substr(colon + 1);
        if (host.front() == '[') {
            if (host.size() < 3 || host.back() != ']')
                return std::nullopt;
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            return std::nullopt; // an IPv6 address needs its brackets
        }
        unsigned value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::nullopt;
        return HostEndpoint { std::string(host), static_cast<std::uint16_t>(value) };
    }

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

    // The name a receiver at a known address goes by: "Tarnquill" when it is the only one, the
    // address as given when there are several.
    constexpr const char* directName = "Tarnquill";

    // The system's services, with discovery narrowed to the named devices, or replaced by the
    // receivers at known addresses (each "found" under its name, see directName).
    class CommandSystem final : public SystemServices {
    public:
        CommandSystem(Runtime runtime, std::map<std::string, HostEndpoint> direct, std::vector<std::string> devices)
            : SystemServices(std::move(runtime))
            , direct_(std::move(direct))
            , devices_(std::move(devices))
        {
        }

        // Why the last connection to a known address failed to start; none once one started.
        std::exception_ptr startFailure(const std::string& name) const
        {
            auto found = startFailures_.find(name);
            return found == startFailures_.end() ? nullptr : found->second;
        }

        std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override
        {
            if (!direct_.empty()) {
                std::vector<ServiceEndpoint> found;
                for (const auto& entry : direct_)
                    found.push_back(ServiceEndpoint { entry.first, "", "", -1, IPProtocol::unspecified });
                resultsChanged(std::move(found));
                return std::make_unique<DeviceBrowser>();
            }
            if (devices_.empty())
                return SystemServices::browse(std::move(resultsChanged));
            return SystemServices::browse(
                [handler = std::move(resultsChanged), names = devices_](std::vector<ServiceEndpoint> results) {
                    std::erase_if(results, [&](const ServiceEndpoint& r) {
                        return std::find(names.begin(), names.end(), r.name) == names.end();
                    });
                    handler(std::move(results));
                });
        }

        std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) override
        {
            auto found = direct_.find(deviceName(endpoint));
            if (found == direct_.end())
                return SystemServices::connect(endpoint, key);
            return std::make_unique<StartRecordingConnection>(
                SystemServices::connect(Endpoint(found->second), key), startFailures_[found->first]);
        }

    private:
        std::map<std::string, HostEndpoint> direct_; // by the name each is found under
        std::vector<std::string> devices_;
        std::map<std::string, std::exception_ptr> startFailures_;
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
    // Several devices (or every one found) are each sent the selection at once.
    const bool several = options.all || options.to.size() > 1 || options.devices.size() > 1;
    std::map<std::string, HostEndpoint> direct;
    for (const auto& given : options.to) {
        auto endpoint = parseHostPort(given);
        if (!endpoint)
            return tarnquill::usageError("tarnquill-send send", senderText("\"%@\" is not HOST:PORT.", { given }));
        direct.emplace(several ? given : std::string(directName), *endpoint);
    }

    RuntimeHost host;
    CommandSystem system(host.runtime(), direct, options.devices);
    HeadlessFrontEnd frontEnd(host.runtime());
    FolderSenderTimings timings;
    if (!direct.empty()) {
        // Nothing to wait for: the receiver is known.
        timings.discoveryInterval = std::chrono::milliseconds(1);
        timings.discoverySettle = {};
    }
    auto sender = FolderSender::create(host.runtime(), system, frontEnd, timings);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::optional<Progress> bar;
    std::int64_t shown = 0;
    std::string printed;
    std::vector<std::string> printedDevices; // each device's line last shown
    sender->addObserver([&](FolderSender::Field field) {
        switch (field) {
        case FolderSender::Field::devices: {
            // Each device's own line, named, as it changes; the lines of how each ended come last,
            // on standard output.
            const auto& devices = sender->devices();
            printedDevices.resize(devices.size());
            for (std::size_t i = 0; i < devices.size(); ++i) {
                const auto& device = devices[i];
                bool sendingBook = device.phase == DeviceTransfer::Phase::sending && device.currentBook.has_value();
                if (device.ended() || (sendingBook && terminal) || device.detail == printedDevices[i])
                    continue;
                printedDevices[i] = device.detail;
                std::cerr << device.name << ": " << device.detail << '\n';
            }
            break;
        }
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

    if (several) {
        // The receivers at known addresses go by the addresses, in the order given.
        DeviceChoice choice { .all = options.all, .names = direct.empty() ? options.devices : options.to };
        sender->sendToDevices(
            path->empty() ? std::filesystem::path() : std::filesystem::absolute(*path), std::move(choice));
    } else {
        sender->launch({ "--local-network", *path });
    }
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
    // One line per device of a send to several, then the line of the whole; a receiver at a known
    // address that never started says why, as it does alone.
    const auto& devices = sender->devices();
    for (const auto& device : devices) {
        const auto startFailure = system.startFailure(device.name);
        if (device.phase == DeviceTransfer::Phase::failed && startFailure && stopSignal == 0)
            std::cout << device.name << ": " << connectionFailureMessage(startFailure, device.name) << '\n';
        else
            std::cout << device.name << ": " << device.detail << '\n';
    }
    if (failed && !several && !direct.empty() && system.startFailure(directName))
        std::cout << connectionFailureMessage(system.startFailure(directName), options.to.front()) << '\n';
    else
        std::cout << sender->detail() << '\n';
    std::cout.flush();
    if (stopSignal != 0)
        return tarnquill::stoppedBy(stopSignal);
    if (!finished || !std::cout)
        return tarnquill::ExitStatus::failed;
    if (!devices.empty()) {
        // Done only when every device took the transfer.
        auto any = [&](DeviceTransfer::Phase phase) {
            return std::any_of(
                devices.begin(), devices.end(), [phase](const DeviceTransfer& d) { return d.phase == phase; });
        };
        if (any(DeviceTransfer::Phase::failed))
            return tarnquill::ExitStatus::failed;
        if (any(DeviceTransfer::Phase::declined))
            return tarnquill::ExitStatus::declined;
        return tarnquill::ExitStatus::done;
    }
    return finished->declined ? tarnquill::ExitStatus::declined : tarnquill::ExitStatus::done;
}

} // namespace tarnquill::send
