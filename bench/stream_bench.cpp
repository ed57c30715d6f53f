// Streams large books to the reference receiver on loopback three ways, alternating, in one run:
//
//   LocalConnection::send  the transport alone: the books' bytes from memory in 256 KiB pieces;
//   streamBook             the controller's book streaming: each book read from its file and sent
//                          over the system's connection (SystemServices::connect), run on the
//                          I/O executor and awaited from main as FolderSender::send runs it;
//   openssl tools          `openssl s_client → openssl s_server`, same suite and key, s_client
//                          reading the same books from one file, one after another.
//
// Both of ours hold the same offer (the scan of the books' folder) and answer one request per
// book; the clock runs from the go-ahead after the offer to the receiver's totals. The openssl
// clock includes the tools' start-up and handshake (a few milliseconds). Prints the ratio of the
// median times (ours / OpenSSL's; below 1 is faster), CPU seconds per GiB and peak memory.
//
//   stream_bench [--bytes N] [--book-mib M] [--runs R] [--receiver PATH]
//
// The receiver runs with --discard and the benchmark drops s_server's output, so no side writes
// to the disk; the books are read from the page cache.

#include "EndToEnd.h"
#include "Median.h"
#include "Processes.h"
#include "controller/BookStream.h"
#include "controller/FolderSender.h"
#include "controller/system/SystemServices.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/Random.h"
#include "platform/Runtime.h"
#include "selection/SourceFolder.h"
#include "transport/LocalConnection.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::Clock;
constexpr std::size_t pieceBytes = 262'144;

// Peak memory of a process from now on: the kernel's high-water mark starts again from the
// current size.
void resetPeak(pid_t pid)
{
    std::ofstream("/proc/" + (pid < 0 ? std::string("self") : std::to_string(pid)) + "/clear_refs") << "5";
}

// User and system time of a running process, from /proc/PID/stat.
double cpuSecondsOf(pid_t pid)
{
    const auto text = bench::readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The conversation of one transfer after the handshake: the offer, the go-ahead, then each
// requested book through `sendBook` until the totals. Returns the seconds from the go-ahead on.
template<class Connection>
asio::awaitable<double> converse(Connection& connection, const vellisto::FolderTransferOffer& offer,
    std::function<asio::awaitable<void>(std::size_t)> sendBook)
{
    co_await connection.sendOffer(offer);
    auto reply = co_await connection.receiveReply();
    if (reply.status != "accepted")
        throw std::runtime_error("the receiver did not accept the offer");
    const std::uint8_t goAhead = 0x01;
    co_await connection.send(std::span(&goAhead, 1));
    const auto begin = Clock::now();
    for (;;) {
        reply = co_await connection.receiveReply();
        if (reply.status) {
            if (*reply.status != "finished" || !reply.totals
                || reply.totals->added != static_cast<std::int64_t>(offer.files.size()))
                throw std::runtime_error("the receiver did not take every book");
            break;
        }
        if (!reply.index || *reply.index < 0 || *reply.index >= static_cast<std::int64_t>(offer.files.size()))
            throw std::runtime_error("a request out of range");
        co_await sendBook(static_cast<std::size_t>(*reply.index));
    }
    co_return bench::secondsSince(begin);
}

// The transport alone: LocalConnection::send of every requested book's bytes, from memory.
double connectionOnce(std::uint16_t port, std::span<const std::uint8_t, 32> key, const vellisto::SourceFolder& folder,
    const vellisto::FolderTransferOffer& offer, const std::vector<std::uint8_t>& piece)
{
    asio::io_context io;
    vellisto::LocalConnection connection(io.get_executor(), vellisto::HostEndpoint { "127.0.0.1", port }, key);
    double seconds = 0;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await connection.start();
            seconds = co_await converse(connection, offer, [&](std::size_t index) -> asio::awaitable<void> {
                const auto bytes = static_cast<std::uint64_t>(folder.files[index].byteCount());
                for (std::uint64_t sent = 0; sent < bytes;) {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, bytes - sent));
                    co_await connection.send(std::span(piece.data(), n));
                    sent += n;
                }
            });
            connection.cancel();
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return seconds;
}

// The controller's book streaming, arranged as in the command-line sender: main and io on this
// thread, two pool threads, the connection from the system's services, each book streamed on the
// I/O executor and awaited from main, progress posted back to main.
double streamBookOnce(std::uint16_t port, std::span<const std::uint8_t, 32> key, const vellisto::SourceFolder& folder,
    const vellisto::FolderTransferOffer& offer)
{
    vellisto::RuntimeHost host;
    const auto runtime = host.runtime();
    vellisto::SystemServices services(runtime);
    std::shared_ptr<vellisto::PeerConnection> connection
        = services.connect(vellisto::HostEndpoint { "127.0.0.1", port }, key);
    double seconds = 0;
    std::int64_t reported = 0;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        runtime.main,
        [&]() -> asio::awaitable<void> {
            co_await connection->start();
            // A check and a report like the job's: an atomic flag, and a post to main.
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            vellisto::CancellationCheck check = [cancelled] {
                if (cancelled->load())
                    throw vellisto::CancellationError();
            };
            auto report = [&reported, main = runtime.main](
                              std::int64_t count) { asio::post(main, [&reported, count] { reported += count; }); };
            seconds = co_await converse(*connection, offer, [&](std::size_t index) -> asio::awaitable<void> {
                auto streaming = asio::co_spawn(runtime.io,
                    vellisto::streamBook(folder.files[index], folder, *connection, runtime.pool, check, report),
                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
                co_await std::move(streaming);
            });
            connection->cancel();
        },
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    host.runUntil([&] { return done; }, std::chrono::hours(1));
    if (failure)
        std::rethrow_exception(failure);
    // The last progress reports, already posted to main.
    host.runUntil([&] { return reported == folder.totalBytes(); }, std::chrono::seconds(1));
    if (reported != folder.totalBytes())
        throw std::runtime_error("streamBook reported " + std::to_string(reported) + " bytes");
    return seconds;
}

struct Path {
    explicit Path(const char* name) : name(name) { }
    const char* name;
    std::vector<double> seconds, senderCPU, receiverCPU;
    long senderPeak = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t bytes = 2ull << 30;
    std::size_t bookMiB = 128; // under the 250 MiB limit of one book
    int runs = 3;
    std::filesystem::path receiverPath = bench::Programs::inBuildTree().receive;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--bytes")
            bytes = std::max<std::uint64_t>(1, std::stoull(argv[i + 1]));
        else if (option == "--book-mib")
            bookMiB = std::clamp<std::size_t>(std::stoul(argv[i + 1]), 1, 250);
        else if (option == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
        else if (option == "--receiver")
            receiverPath = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: stream_bench [--bytes N] [--book-mib M] [--runs R] [--receiver PATH]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "stream_bench: %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::array<std::uint8_t, 32> key;
    vellisto::randomBytes(key);
    std::vector<std::uint8_t> piece(pieceBytes);
    vellisto::randomBytes(piece);

    try {
        bench::WorkFolder work("stream-bench");
        const auto keyFile = work.path / "key";
        {
            std::ofstream out(keyFile, std::ios::binary);
            out.write(reinterpret_cast<const char*>(key.data()), key.size());
        }
        std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // Books of the given size, the last one holding the rest.
        const std::uint64_t bookBytes = std::uint64_t(bookMiB) << 20;
        const auto folderPath = work.path / "Books";
        const auto stream = work.path / "Books, one after another";
        auto books = bench::makeBooks(folderPath, static_cast<std::size_t>(bytes / bookBytes),
            static_cast<std::size_t>(bookBytes), 0x2545f4914f6cdd1dull, stream);
        if (const auto rest = bytes % bookBytes) {
            const auto last = bench::makeBooks(work.path / "rest", 1, static_cast<std::size_t>(rest), 7, stream);
            books.push_back(folderPath / "Book 9999.epub");
            std::filesystem::rename(last.front(), books.back());
        }
        const vellisto::SourceFolder folder(folderPath);
        const auto offer = folder.offer(key);

        std::printf("streaming %.2f GiB in %zu books, pieces of 256 KiB, %d runs each\n", double(bytes) / (1 << 30),
            books.size(), runs);
        auto receiver = bench::Child::spawn({ receiverPath.native(), "serve", "--discard", "--key-file",
                                                keyFile.native(), "--address", "127.0.0.1", "--port", "0" },
            bench::Stream::null(), bench::Stream::pipe());
        std::string listening;
        for (char c; ::read(receiver.output, &c, 1) == 1 && c != '\n';)
            listening.push_back(c);
        const auto portAt = listening.find("\"port\":");
        if (portAt == std::string::npos)
            throw std::runtime_error("the receiver did not start: " + listening);
        const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(portAt + 7)));
        // The receiver writes one event line per book: drain them, or it stops once the pipe is full.
        std::thread events([fd = receiver.output] {
            bench::drain(fd, ~0ull);
            ::close(fd);
        });
        receiver.output = -1;

        Path paths[] = { Path("LocalConnection::send"), Path("streamBook") };
        std::vector<bench::PeerRun> theirs;
        const double gib = double(bytes) / (1u << 30);
        for (int run = 0; run < runs; ++run) {
            for (int which = 0; which < 2; ++which) {
                Path& path = paths[which];
                resetPeak(-1);
                const double ownBefore = bench::ownCPUSeconds(), receiverBefore = cpuSecondsOf(receiver.pid);
                path.seconds.push_back(which == 0 ? connectionOnce(port, key, folder, offer, piece)
                                                  : streamBookOnce(port, key, folder, offer));
                path.senderCPU.push_back(bench::ownCPUSeconds() - ownBefore);
                path.receiverCPU.push_back(cpuSecondsOf(receiver.pid) - receiverBefore);
                path.senderPeak = std::max(path.senderPeak, bench::peakKiBOf(-1));
                std::printf("  %-22s -> tarnquill-receive: %6.2f s  %7.1f MiB/s\n", path.name, path.seconds.back(),
                    gib * 1024 / path.seconds.back());
                std::fflush(stdout);
            }
            theirs.push_back(bench::opensslOnce(vellisto::hex::encode(key), stream, bytes));
            std::printf("  openssl s_client -> s_server:             %6.2f s  %7.1f MiB/s\n", theirs.back().seconds,
                gib * 1024 / theirs.back().seconds);
            std::fflush(stdout);
        }
        const long receiverPeak = bench::peakKiBOf(receiver.pid);
        receiver.terminate();
        events.join();

        auto medianOf = [&](auto field) {
            std::vector<double> values;
            for (const auto& run : theirs)
                values.push_back(field(run));
            return median(values);
        };
        const double opensslSeconds = medianOf([](const bench::PeerRun& r) { return r.seconds; });
        long clientPeak = 0, serverPeak = 0;
        for (const auto& run : theirs)
            clientPeak = std::max(clientPeak, run.client.peakKiB),
            serverPeak = std::max(serverPeak, run.server.peakKiB);
        for (const auto& path : paths) {
            const double seconds = median(path.seconds);
            std::printf("%s: median %.2f s (%.1f MiB/s), ratio to the openssl tools %.3f (target at most 0.5)\n",
                path.name, seconds, gib * 1024 / seconds, seconds / opensslSeconds);
            std::printf(
                "  CPU per GiB (median): sender %.2f s, tarnquill-receive %.2f s; sender peak memory %.1f MiB\n",
                median(path.senderCPU) / gib, median(path.receiverCPU) / gib, double(path.senderPeak) / 1024);
        }
        std::printf("openssl tools: median %.2f s (%.1f MiB/s)\n", opensslSeconds, gib * 1024 / opensslSeconds);
        std::printf("  CPU per GiB (median): s_client %.2f s, s_server %.2f s\n",
            medianOf([](const bench::PeerRun& r) { return r.client.cpuSeconds; }) / gib,
            medianOf([](const bench::PeerRun& r) { return r.server.cpuSeconds; }) / gib);
        std::printf("peak memory: tarnquill-receive %.1f MiB, s_client %.1f MiB, s_server %.1f MiB\n",
            double(receiverPeak) / 1024, double(clientPeak) / 1024, double(serverPeak) / 1024);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
