// A small driver of the Avahi browser, resolver and publisher for the network-namespace tests.
//   avahi-probe publish NAME TYPE PORT         announce until SIGTERM or SIGINT
//   avahi-probe browse TYPE SECONDS [on-event-thread]
//                                              print every result set seen within SECONDS
//   avahi-probe resolve NAME TYPE DOMAIN IF PROTO
// Lines: "published NAME", "results N" followed by N lines "NAME\tTYPE\tDOMAIN\tIF\tPROTO",
// "resolved ADDRESS PORT IF"; failures print "error: TEXT" and exit 1.
#include "discovery/AvahiBrowser.h"
#include "discovery/AvahiResolver.h"
#include "platform/LocalizedError.h"
#include "tarnquill-receive/AvahiPublisher.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace {

int publish(const std::string& name, const std::string& type, int port)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before any thread starts
    vellisto::AvahiPublisher publisher(name, type, static_cast<std::uint16_t>(port));
    std::cout << "published " << publisher.name() << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

int browse(const std::string& type, int seconds, bool onEventThread)
{
    asio::io_context main;
    auto browser = onEventThread ? std::make_unique<vellisto::AvahiBrowser>()
                                 : std::make_unique<vellisto::AvahiBrowser>(main.get_executor());
    std::mutex output; // reports may come from the browser's own thread
    std::atomic<int> status = 0;
    browser->start(
        type,
        [&](std::vector<vellisto::ServiceEndpoint> results) {
            std::lock_guard lock(output);
            std::cout << "results " << results.size() << '\n';
            for (const auto& r : results)
                std::cout << r.name << '\t' << r.type << '\t' << r.domain << '\t' << r.interfaceIndex << '\t'
                          << static_cast<int>(r.protocol) << '\n';
            std::cout.flush();
        },
        [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::lock_guard lock(output);
                std::cout << "error: " << e.what() << std::endl;
            }
            status = 1;
            main.stop();
        });
    auto busy = asio::make_work_guard(main); // the reports are all the work there is
    main.run_for(std::chrono::seconds(seconds));
    browser->stop();
    return status;
}

int resolve(const vellisto::ServiceEndpoint& service)
{
    vellisto::AvahiResolver resolver;
    std::promise<std::pair<std::error_code, std::vector<vellisto::ResolvedAddress>>> done;
    auto resolution = resolver.resolve(service, [&](std::error_code error, auto addresses) {
        done.set_value({ error, std::move(addresses) });
    });
    auto [error, addresses] = done.get_future().get();
    if (error) {
        std::cout << "error: " << error.message() << std::endl;
        return 1;
    }
    for (const auto& a : addresses)
        std::cout << "resolved " << a.address << ' ' << a.port << ' ' << a.interfaceIndex << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "publish")
            return publish(args[1], args[2], std::stoi(args[3]));
        if ((args.size() == 3 || (args.size() == 4 && args[3] == "on-event-thread")) && args[0] == "browse")
            return browse(args[1], std::stoi(args[2]), args.size() == 4);
        if (args.size() == 6 && args[0] == "resolve")
            return resolve({ args[1], args[2], args[3], std::stoi(args[4]), vellisto::IPProtocol(std::stoi(args[5])) });
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: avahi-probe publish NAME TYPE PORT | browse TYPE SECONDS [on-event-thread] | resolve NAME "
                 "TYPE DOMAIN IF PROTO\n";
    return 2;
}
