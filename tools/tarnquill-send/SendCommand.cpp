#include "tarnquill-send/Commands.h"
#include "tarnquill-send/HostPort.h"
#include "tarnquill-send/Options.h"
#include "tarnquill-send/Progress.h"
#include "tarnquill-send/RecordingResolver.h"

#include "Failure.h"
#include "Usage.h"

#include "CommandLine.h"

#include "controller/FailureMessage.h"
#include "controller/FolderSender.h"
#include "controller/SenderText.h"
#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SystemServices.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/Localization.h"
#include "platform/Runtime.h"
#include "platform/SecretMemory.h"
#include "transport/PeerConnection.h"

#include <asio/signal_set.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>

namespace tarnquill::send {

namespace {

    using namespace vellisto;

    using Json = nlohmann::ordered_json;

    // One JSON object a line on standard output, for scripts; nothing when not asked for.
    class Events {
    public:
        explicit Events(bool on) : on_(on) { }
        bool on() const noexcept { return on_; }
        void operator()(const Json& event) const
        {
            if (!on_)
                return;
            std::cout << event.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
            std::cout.flush();
        }

    private:
        bool on_;
    };

    // What the connections saw that the controller does not tell.
    struct Record {
        std::exception_ptr startFailure; // of the last connection to a known address; none once one started
        std::optional<FolderTransferTotals> totals; // the receiver's, once they came
    };

    std::string bookPath(const FolderTransferOffer& offer, std::int64_t index)
    {
        std::string path;
        for (const auto& component : offer.files[static_cast<std::size_t>(index)].path)
            path += (path.empty() ? "" : "/") + component;
        return path;
    }

    // A connection that tells the events what it sees of the conversation (the offer, the
    // receiver's replies, the books as they are asked for and done with) and keeps why its start
    // failed. The route counts a receiver that fails to start as not paired, which is all it can
    // say of one found on the network; for the one receiver at a known address the command names
    // the real cause.
    class ReportingConnection final : public PeerConnection {
    public:
        // `device` describes the receiver (name, address) once the connection started.
        ReportingConnection(std::unique_ptr<PeerConnection> connection, std::function<Json()> device,
            const Events& events, Record& record, bool recordsStart)
            : connection_(std::move(connection))
            , device_(std::move(device))
            , events_(events)
            , record_(record)
            , recordsStart_(recordsStart)
        {
        }

        asio::awaitable<void> start() override
        {
            // Main and I/O are one thread in this program, so the records need no lock.
            try {
                co_await connection_->start();
                if (recordsStart_)
                    record_.startFailure = nullptr;
            } catch (...) {
                if (recordsStart_)
                    record_.startFailure = std::current_exception();
                throw;
            }
            Json found { { "event", "found" } };
            found.update(device_());
            found["paired"] = true;
            events_(found);
        }
        asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) override
        {
            offer_ = offer;
            co_await connection_->sendOffer(offer);
            std::int64_t bytes = 0;
            for (const auto& file : offer.files)
                bytes += file.byteCount;
            Json offered { { "event", "offered" } };
            offered.update(device_());
            offered["books"] = offer.files.size();
            offered["totalBytes"] = bytes;
            events_(offered);
        }
        asio::awaitable<ReceiverReply> receiveReply() override
        {
            // The conversation asks for the next reply only once the requested book is out.
            if (book_) {
                events_({ { "event", "sent" }, { "index", *book_ }, { "path", bookPath(offer_, *book_) } });
                book_.reset();
            }
            ReceiverReply reply = co_await connection_->receiveReply();
            if (reply.status == "accepted")
                events_({ { "event", "accepted" } });
            else if (reply.status == "declined")
                events_({ { "event", "declined" } });
            if (reply.totals)
                record_.totals = reply.totals;
            if (reply.index && *reply.index >= 0 && static_cast<std::size_t>(*reply.index) < offer_.files.size()) {
                book_ = *reply.index;
                events_({ { "event", "requested" }, { "index", *book_ }, { "path", bookPath(offer_, *book_) },
                    { "bytes", offer_.files[static_cast<std::size_t>(*book_)].byteCount } });
            }
            co_return reply;
        }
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
        std::function<Json()> device_;
        const Events& events_;
        Record& record_;
        bool recordsStart_;
        FolderTransferOffer offer_;
        std::optional<std::int64_t> book_; // requested, not yet all sent
    };

    // The system's services, with discovery narrowed to one device name, or replaced by one
    // receiver at a known address.
    class CommandSystem final : public SystemServices {
    public:
        CommandSystem(Runtime runtime, std::optional<HostEndpoint> direct, std::optional<std::string> device,
            const Events& events, std::shared_ptr<RecordingResolver> addresses = std::make_shared<RecordingResolver>())
            : SystemServices(std::move(runtime), withResolver(addresses))
            , addresses_(std::move(addresses))
            , direct_(std::move(direct))
            , device_(std::move(device))
            , events_(events)
        {
        }

        Record record;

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
            if (!direct_) {
                auto device = [addresses = addresses_, service = std::get<ServiceEndpoint>(endpoint)] {
                    Json described { { "name", service.name }, { "address", nullptr }, { "port", nullptr } };
                    if (auto address = addresses->addressOf(service)) {
                        described["address"] = address->address;
                        described["port"] = address->port;
                    }
                    return described;
                };
                return std::make_unique<ReportingConnection>(
                    SystemServices::connect(endpoint, key), device, events_, record, false);
            }
            auto device = [name = deviceName(endpoint), at = *direct_] {
                return Json { { "name", name }, { "address", at.host }, { "port", at.port } };
            };
            return std::make_unique<ReportingConnection>(
                SystemServices::connect(Endpoint(*direct_), key), device, events_, record, true);
        }

    private:
        static Options withResolver(std::shared_ptr<ServiceResolver> resolver)
        {
            Options options;
            options.resolver = std::move(resolver);
            return options;
        }

        std::shared_ptr<RecordingResolver> addresses_;
        std::optional<HostEndpoint> direct_;
        std::optional<std::string> device_;
        const Events& events_;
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
        const bool answered = static_cast<bool>(std::getline(std::cin, answer));
        // A terminal shows the answer's new line; anything else leaves the prompt's line open.
        if (!answered || ::isatty(STDIN_FILENO) != 1)
            std::cerr << '\n';
        if (!answered)
            return std::nullopt;
        std::size_t number = 0;
        auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
        if (error != std::errc() || end != answer.data() + answer.size() || number < 1 || number > targets.size())
            return std::nullopt;
        return targets[number - 1];
    }

} // namespace

int send(const Arguments& arguments)
{
    constexpr const char* program = "tarnquill-send";
    // The pairing key passes through the keyring's, D-Bus's and OpenSSL's buffers as well as ours.
    vellisto::secrets::keepOutOfDumps();
    SendOptions options;
    if (auto status = read(arguments, options))
        return *status;
    // Scripts read the events: their texts stay the same whatever the user's language.
    if (options.json)
        vellisto::chooseKeysForScripts();
    const Events events(options.json);
    // Progress and the steps on standard error: for people, not for scripts that asked for quiet
    // or for the events.
    const bool chatty = !options.quiet && !options.json;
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
    CommandSystem system(host.runtime(), direct, device, events);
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
    // The events' progress: at most four times a second, and once more at the end.
    constexpr auto progressInterval = std::chrono::milliseconds(250);
    std::optional<std::chrono::steady_clock::time_point> lastProgress;
    std::int64_t progressShown = -1;
    auto progressEvent = [&](bool always) {
        const auto now = std::chrono::steady_clock::now();
        if (sender->transferredBytes() == progressShown)
            return;
        if (!always && lastProgress && now - *lastProgress < progressInterval)
            return;
        lastProgress = now;
        progressShown = sender->transferredBytes();
        events({ { "event", "progress" }, { "bytes", sender->transferredBytes() },
            { "totalBytes", sender->totalBytes() } });
    };
    sender->addObserver([&](FolderSender::Field field) {
        switch (field) {
        case FolderSender::Field::detail:
            if (!chatty)
                break;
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
            if (chatty && sender->step().is<Step::sending>() && !bar) {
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
            if (sender->step().is<Step::sending>())
                progressEvent(false);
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
            const std::string text = senderText("No device chosen; nothing was sent.");
            events({ { "event", "failed" }, { "message", text } });
            tarnquill::failure(program, text, senderText("Choose one with --device NAME."));
            return tarnquill::finishOutput(program, tarnquill::ExitStatus::failed);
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
    if (finished && !finished->declined)
        progressEvent(true);
    int status = tarnquill::ExitStatus::done;
    if (finished && !finished->declined) {
        if (events.on()) {
            Json totals { { "event", "finished" } };
            if (const auto& t = system.record.totals) {
                totals["added"] = t->added;
                totals["restored"] = t->restored;
                totals["existing"] = t->existing;
                totals["failed"] = t->failed;
                totals["skipped"] = t->skipped;
                totals["stopped"] = t->stopped;
            }
            totals["summary"] = sender->detail();
            events(totals);
        } else {
            std::cout << sender->detail() << '\n';
        }
    } else if (finished) {
        // The "declined" event has said it already.
        if (!events.on())
            std::cout << sender->detail() << '\n';
        status = tarnquill::ExitStatus::declined;
    } else {
        // With one receiver at a known address, a connection that never started says why.
        const std::string text = direct && system.record.startFailure
            ? connectionFailureMessage(system.record.startFailure, address)
            : sender->detail();
        Json failed { { "event", "failed" }, { "message", text } };
        if (sender->failureSubject())
            failed["item"] = *sender->failureSubject();
        events(failed);
        tarnquill::failure(program, text, sender->failureSubject());
        status = tarnquill::ExitStatus::failed;
    }
    status = tarnquill::finishOutput(program, status);
    if (stopSignal != 0)
        return tarnquill::stoppedBy(stopSignal);
    return status;
}

} // namespace tarnquill::send
