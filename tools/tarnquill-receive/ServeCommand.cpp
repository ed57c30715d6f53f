#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/EventWriter.h"
#include "tarnquill-receive/LargeBlocks.h"
#include "tarnquill-receive/Library.h"
#include "tarnquill-receive/LibraryFolder.h"
#include "tarnquill-receive/Options.h"
#include "tarnquill-receive/ReceiverKey.h"
#include "tarnquill-receive/ReceiverSession.h"

#include "CommandLine.h"
#include "Failure.h"
#include "controller/FailureMessage.h"
#include "platform/Cancellation.h"
#include "platform/LocalizedError.h"
#include "platform/SecretMemory.h"
#include "tarnquill-receive/AvahiPublisher.h"
#include "transport/LocalTransferProtocol.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnquill::receive {

namespace {

    // Separates a bad argument from a key file that cannot be used: serve() reports the first
    // through usageError() and the second as a plain message with status 2.
    class UsageError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // One line per event, written as soon as the reader takes it, so that a script can follow
    // along; a reader that stops reading holds up no connection.
    EventSink eventsTo(EventWriter& writer)
    {
        return [&writer](const nlohmann::ordered_json& line) {
            writer.write(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        };
    }

    // As many connections as the system lets this process have: the soft limit on descriptors
    // is often far below the hard one.
    void raiseDescriptorLimit()
    {
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
            return;
        limit.rlim_cur = limit.rlim_max;
        // An unlimited hard limit cannot be the soft one; the kernel's own ceiling can.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY) {
            std::ifstream ceiling("/proc/sys/fs/nr_open");
            rlim_t most = 0;
            if (ceiling >> most) {
                limit.rlim_cur = most;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
    }

    // The server cannot start where it was asked to listen; said in words of its own.
    class ListenError : public vellisto::LocalizedError {
    public:
        using LocalizedError::LocalizedError;
    };

    // An empty address means every interface. Failures surface as std::system_error, a malformed
    // address from make_address included, and listen() puts them into words.
    asio::ip::tcp::acceptor listenOn(asio::io_context& io, const std::string& address, std::uint16_t port)
    {
        asio::ip::tcp::acceptor acceptor(io);
        if (address.empty()) {
            // Every interface, IPv6 and IPv4 alike where the system has IPv6.
            std::error_code error;
            // Only a failure to open an IPv6 socket leads to the IPv4 fallback; a failing bind,
            // for instance on a port in use, throws instead.
            acceptor.open(asio::ip::tcp::v6(), error);
            if (!error) {
                // Must come before bind. With v6_only off, the one socket also takes IPv4
                // connections, which show up as IPv4-mapped addresses.
                acceptor.set_option(asio::ip::v6_only(false), error);
                // Lets a restarted server bind its port again while connections of the previous
                // run linger in TIME_WAIT; it has to be set before bind.
                acceptor.set_option(asio::socket_base::reuse_address(true));
                acceptor.bind({ asio::ip::address_v6::any(), port });
                acceptor.listen();
                return acceptor;
            }
            acceptor = asio::ip::tcp::acceptor(io);
            const asio::ip::tcp::endpoint any(asio::ip::address_v4::any(), port);
            acceptor.open(any.protocol());
            acceptor.set_option(asio::socket_base::reuse_address(true));
            acceptor.bind(any);
            acceptor.listen();
            return acceptor;
        }
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        return acceptor;
    }

    asio::ip::tcp::acceptor listen(asio::io_context& io, const std::string& address, std::uint16_t port)
    {
        try {
            return listenOn(io, address, port);
        } catch (const std::system_error& error) {
            // With no address and port 5000, the message reads "cannot listen on every address,
            // port 5000".
            const std::string where
                = (address.empty() ? std::string("every address") : address) + ", port " + std::to_string(port);
            if (error.code() == asio::error::address_in_use)
                throw ListenError("cannot listen on " + where + ": the port is in use");
            throw ListenError("cannot listen on " + where);
        }
    }

    // The accept loop ends with asio's operation_aborted when a signal cancels it; asio reports
    // that in a category of its own.
    bool stoppedOnRequest(std::exception_ptr failure)
    {
        if (vellisto::isCancellation(failure))
            return true;
        try {
            std::rethrow_exception(failure);
        } catch (const std::system_error& e) {
            return e.code() == asio::error::operation_aborted || e.code() == std::errc::operation_canceled;
        } catch (...) {
            return false;
        }
    }

} // namespace

int serve(const Arguments& arguments)
{
    // The key is held from here on (a code on the command line already is).
    vellisto::secrets::keepOutOfDumps();
    returnLargeBlocksWhenFreed();
    ServeOptions parsed;
    if (auto status = read(arguments, parsed))
        return *status;
    ReceiverKey key;
    try {
        if (parsed.code) {
            auto decoded = keyFromCode(*parsed.code);
            if (!decoded)
                throw UsageError("--code is not a pairing code (43 characters of base64url)");
            key = *decoded;
            OPENSSL_cleanse(decoded->data(), decoded->size());
        } else {
            key = keyFromFile(*parsed.keyFile);
        }
    } catch (const UsageError& e) {
        return tarnquill::usageError("tarnquill-receive serve", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnquill-receive: %s\n", e.what());
        return 2;
    }

    raiseDescriptorLimit();
    try {
        // Declared first, so that every event, the last included, goes out before the end.
        EventWriter events(STDOUT_FILENO, parsed.events);
        const auto emit = eventsTo(events);

        // Declared before the I/O context: a book still open when the server stops is aborted
        // while its coroutine is destroyed, which needs the library alive.
        std::optional<Library> library;
        if (!parsed.behaviour.discard) {
            makeLibraryFolder(*parsed.library, parsed.parents);
            library.emplace(*parsed.library);
        }

        asio::io_context io;
        asio::ssl::context context(vellisto::LocalTransferProtocol::serverParameters(key).release());
        OPENSSL_cleanse(key.data(), key.size());
        auto acceptor = listen(io, parsed.address, parsed.port);
        const auto port = acceptor.local_endpoint().port();

        // A stop signal cancels the accept loop and with it every connection, so an unfinished
        // book is removed before the process ends. SIGTERM is a service's ordinary stop and ends
        // it with 0; SIGINT and SIGHUP (Ctrl-C, a closed terminal) end it by the signal, so that a
        // loop around it stops too.
        std::signal(SIGPIPE, SIG_IGN);
        asio::cancellation_signal cancelServing;
        asio::signal_set stop(io);
        for (int signal : stopSignals())
            stop.add(signal);
        int stopSignal = 0;
        stop.async_wait([&](std::error_code error, int signal) {
            if (error)
                return;
            stopSignal = signal;
            cancelServing.emit(asio::cancellation_type::terminal);
        });

        nlohmann::ordered_json listening;
        listening["event"] = "listening";
        listening["port"] = port;
        emit(listening);

        std::unique_ptr<vellisto::AvahiPublisher> publisher;
        if (parsed.advertise) {
            publisher = std::make_unique<vellisto::AvahiPublisher>(
                *parsed.advertise, std::string(vellisto::LocalTransferProtocol::service), port);
            nlohmann::ordered_json advertised;
            advertised["event"] = "advertised";
            advertised["name"] = publisher->name();
            advertised["type"] = vellisto::LocalTransferProtocol::service;
            emit(advertised);
        }

        std::exception_ptr failure;
        asio::co_spawn(io, acceptConnections(acceptor, context, parsed.behaviour, library ? &*library : nullptr, emit),
            asio::bind_cancellation_slot(cancelServing.slot(), [&](std::exception_ptr error) {
                failure = error;
                std::error_code ignored;
                stop.cancel(ignored);
            }));
        io.run();
        if (failure && !stoppedOnRequest(failure))
            std::rethrow_exception(failure);

        nlohmann::ordered_json stopped;
        stopped["event"] = "stopped";
        emit(stopped);
        events.close();
        return stopSignal == 0 || stopSignal == SIGTERM ? 0 : stoppedBy(stopSignal);
    } catch (...) {
        return reportFailure("tarnquill-receive", std::current_exception());
    }
}

} // namespace tarnquill::receive
