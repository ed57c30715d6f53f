// Lists the receivers on the local network the way `send` finds them: the same browse, the same
// wait for the answers to settle, and for each one the same start of a connection, whose pairing
// check says whether this installation is paired with it.
#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Options.h"
#include "tarnquill-send/RecordingResolver.h"

#include "Failure.h"
#include "Usage.h"

#include "controller/FolderSender.h"
#include "controller/SenderText.h"
#include "controller/system/SystemServices.h"
#include "platform/Localization.h"
#include "platform/Runtime.h"
#include "platform/SecretMemory.h"
#include "platform/Unicode.h"
#include "transport/LocalConnection.h"
#include "transport/NetworkError.h"
#include "transport/PeerConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::send {

namespace {

    using namespace vellisto;

    constexpr const char* program = "tarnquill-send";

    struct Device {
        ServiceEndpoint service;
        std::optional<ResolvedAddress> address;
        std::optional<bool> paired; // none: it did not answer
        bool done = false;
    };

    // Paired when the connection starts; not paired when the receiver holds another key.
    std::optional<bool> pairedAfter(std::exception_ptr error)
    {
        if (!error)
            return true;
        try {
            std::rethrow_exception(error);
        } catch (const NotPairedError&) {
            return false;
        } catch (const NetworkError& e) {
            if (brokenOffForOtherKey(e.code()))
                return false;
        } catch (...) {
        }
        return std::nullopt;
    }

    std::string addressText(const ResolvedAddress& address)
    {
        const bool v6 = address.address.find(':') != std::string::npos;
        return (v6 ? "[" + address.address + "]" : address.address) + ":" + std::to_string(address.port);
    }

} // namespace

int devices(const Arguments& arguments)
{
    vellisto::secrets::keepOutOfDumps();
    DevicesOptions options;
    if (auto status = read(arguments, options))
        return *status;
    if (options.json)
        vellisto::chooseKeysForScripts();

    RuntimeHost host;
    auto addresses = std::make_shared<RecordingResolver>();
    SystemServices::Options systemOptions;
    systemOptions.resolver = addresses;
    SystemServices system(host.runtime(), systemOptions);
    SecretBytes key;
    try {
        key = system.loadOrCreatePairingKey();
    } catch (...) {
        return reportFailure(program, std::current_exception());
    }

    // The browse of `send`: every half second until something answered, then a second more.
    const FolderSenderTimings timings;
    std::vector<ServiceEndpoint> seen;
    auto browser = system.browse([&](std::vector<ServiceEndpoint> results) {
        asio::post(host.mainContext(), [&seen, results = std::move(results)] { seen = results; });
    });
    const auto limit = timings.discoveryInterval * timings.maximumLooks;
    host.runUntil([&] { return !seen.empty() || browser->failure(); }, limit);
    if (!seen.empty() && !browser->failure())
        host.runUntil([&] { return browser->failure() != nullptr; }, timings.discoverySettle);
    if (auto failure = browser->failure())
        return reportFailure(program, failure);
    browser.reset();

    std::vector<Device> devices;
    for (ServiceEndpoint service : seen) {
        // One receiver seen on several interfaces (or over both IP versions) counts once.
        service.interfaceIndex = -1;
        service.protocol = IPProtocol::unspecified;
        if (std::none_of(devices.begin(), devices.end(), [&](const Device& d) { return d.service == service; }))
            devices.push_back(Device { .service = service, .address = {}, .paired = {} });
    }
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        return unicode::compareLocalizedNumeric(a.service.name, b.service.name) < 0;
    });

    // Every one at once, as `send` does.
    std::vector<std::shared_ptr<PeerConnection>> connections;
    for (auto& device : devices) {
        std::shared_ptr<PeerConnection> connection = system.connect(device.service, key);
        connections.push_back(connection);
        asio::co_spawn(
            host.runtime().io, [connection]() -> asio::awaitable<void> { co_await connection->start(); },
            [&device, connection, &addresses](std::exception_ptr error) {
                device.paired = pairedAfter(error);
                device.address = addresses->addressOf(device.service);
                device.done = true;
                connection->cancel();
            });
    }
    host.runUntil([&] { return std::all_of(devices.begin(), devices.end(), [](const Device& d) { return d.done; }); },
        std::chrono::hours(1));

    for (const auto& device : devices) {
        if (options.json) {
            nlohmann::ordered_json line { { "name", device.service.name }, { "address", nullptr }, { "port", nullptr },
                { "paired", nullptr } };
            if (device.address) {
                line["address"] = device.address->address;
                line["port"] = device.address->port;
            }
            if (device.paired)
                line["paired"] = *device.paired;
            std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
            continue;
        }
        // TRANSLATORS: the last column of tarnquill-send devices: whether this installation is
        // paired with the device.
        const std::string state = !device.paired ? senderText("no answer")
            : *device.paired                     ? senderText("paired")
                                                 : senderText("not paired");
        std::cout << unicode::displayable(device.service.name) << '\t'
                  << (device.address ? addressText(*device.address) : std::string("-")) << '\t' << state << '\n';
    }
    if (devices.empty() && !options.json)
        std::cerr << senderText("No Tarnquill device was found on this network.") << '\n';
    return finishOutput(program);
}

} // namespace tarnquill::send
