// What paired senders can make `tarnquill-receive serve` hold with offers they never finish: N
// connections complete the handshake, send an offer header declaring D bytes and then only S
// bytes of it, and stay silent. Prints the receiver's resident memory against the same receiver
// measured before any connection came (the baseline), while the connections are open, and again
// once they have all closed.
//
//   offer_memory [--connections N] [--declared D] [--sent S] [--rounds R] [--receiver PATH]
//
// Defaults: 800 connections, D = 1 MiB (the largest offer), S = 10 bytes, 2 rounds one after the
// other (the C library's allocator changes how it serves large blocks once it has given one
// back, so the second round can differ from the first). The receiver stores into a library in a
// temporary folder; no offer is ever complete, so nothing is written there.

#include "Processes.h"

#include "transport/LocalTransferProtocol.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench::Clock;

long residentKiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return -1;
}

// The resident size once it has stopped changing for a quarter of a second (or after 10 s).
long settledKiBOf(pid_t pid)
{
    long last = residentKiBOf(pid);
    int steady = 0;
    for (const auto end = Clock::now() + 10s; steady < 5 && Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        const long now = residentKiBOf(pid);
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

std::string readText(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, std::string_view what)
{
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++found;
    return found;
}

double mib(long kib)
{
    return double(kib) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t connections = 800;
    std::uint32_t declared = vellisto::LocalTransferProtocol::maximumOfferBytes;
    std::size_t sent = 10;
    int rounds = 2;
    std::filesystem::path receiver
        = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "tarnquill-receive";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--connections")
            connections = std::stoul(argv[i + 1]);
        else if (option == "--declared")
            declared = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
        else if (option == "--sent")
            sent = std::stoul(argv[i + 1]);
        else if (option == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        else if (option == "--receiver")
            receiver = argv[i + 1];
        else {
            std::fprintf(stderr,
                "usage: offer_memory [--connections N] [--declared D] [--sent S] [--rounds R] [--receiver PATH]\n");
            return 2;
        }
    }
    sent = std::min<std::size_t>(sent, declared);

    std::string pattern = (std::filesystem::temp_directory_path() / "offer-memory-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path work = pattern;
    std::array<std::uint8_t, 32> key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto keyFile = work / "key";
    std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto events = work / "events";
    auto server = bench::Child::spawn({ receiver.native(), "serve", "--library", (work / "library").native(),
                                          "--key-file", keyFile.native(), "--address", "127.0.0.1", "--port", "0" },
        bench::Stream::null(), bench::Stream::file(events.native()), bench::Stream::file((work / "err").native()));
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 1000 && port == 0; ++attempt) {
        const auto text = readText(events);
        if (const auto at = text.find("\"port\":"); at != std::string::npos && text.find('\n', at) != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 7)));
        else
            std::this_thread::sleep_for(10ms);
    }
    if (port == 0) {
        std::fprintf(stderr, "tarnquill-receive did not start: %s\n", readText(work / "err").c_str());
        std::filesystem::remove_all(work);
        return 1;
    }
    const long baseline = settledKiBOf(server.pid);

    // The header and the first bytes of a body that never comes in full.
    std::vector<std::uint8_t> start { static_cast<std::uint8_t>(declared >> 24),
        static_cast<std::uint8_t>(declared >> 16), static_cast<std::uint8_t>(declared >> 8),
        static_cast<std::uint8_t>(declared) };
    start.resize(start.size() + sent, '{');

    // One client context for every connection, as the product's own sender would make for one.
    asio::ssl::context context(vellisto::LocalTransferProtocol::parameters(key).release());
    const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), port);
    std::printf("offer_memory: %zu paired connections, each an offer declaring %u bytes and sending %zu\n", connections,
        declared, sent);
    std::printf("  tarnquill-receive resident, baseline (no connection): %8.1f MiB\n", mib(baseline));
    std::size_t failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        asio::io_context io;
        using Connection = asio::ssl::stream<asio::ip::tcp::socket>;
        std::vector<std::unique_ptr<Connection>> open;
        const auto began = Clock::now();
        // A few handshakes at a time: the receiver drops the oldest of too many pending ones.
        constexpr std::size_t batch = 8;
        for (std::size_t first = 0; first < connections; first += batch) {
            for (std::size_t i = first; i < std::min(connections, first + batch); ++i) {
                open.push_back(std::make_unique<Connection>(io, context));
                asio::co_spawn(
                    io,
                    [&connection = *open.back(), &start, address]() -> asio::awaitable<void> {
                        co_await connection.lowest_layer().async_connect(address, asio::use_awaitable);
                        co_await connection.async_handshake(Connection::client, asio::use_awaitable);
                        co_await asio::async_write(connection, asio::buffer(start), asio::use_awaitable);
                    },
                    [&failed](std::exception_ptr error) {
                        if (error)
                            ++failed;
                    });
            }
            io.restart();
            io.run();
        }
        const double connecting = bench::secondsSince(began);
        const long held = settledKiBOf(server.pid);
        const long peak = bench::peakKiBOf(server.pid);

        for (auto& connection : open) {
            std::error_code ignored;
            connection->lowest_layer().close(ignored);
        }
        open.clear();
        // Every connection ends with an error event of its own once the receiver has seen it close.
        const std::string closed = "\"event\":\"error\"";
        const std::size_t expected = connections * static_cast<std::size_t>(round);
        for (const auto end = Clock::now() + 20s; Clock::now() < end && count(readText(events), closed) < expected;)
            std::this_thread::sleep_for(50ms);
        const std::size_t ended = count(readText(events), closed) - connections * static_cast<std::size_t>(round - 1);
        const long after = settledKiBOf(server.pid);

        std::printf("  round %d (%.1f s to open them):\n", round, connecting);
        std::printf("    while they are open:                %8.1f MiB  (%.2f x baseline, %.1f KiB a connection; "
                    "peak %.1f MiB)\n",
            mib(held), double(held) / double(baseline), double(held - baseline) / double(connections), mib(peak));
        std::printf("    once they have closed (%zu seen):   %8.1f MiB  (%.2f x baseline)\n", ended, mib(after),
            double(after) / double(baseline));
    }
    if (failed > 0)
        std::printf("  %zu connections failed\n", failed);
    server.terminate();
    std::filesystem::remove_all(work);

    return failed == 0 ? 0 : 1;
}
