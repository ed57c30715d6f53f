// Streams one large book through LocalConnection::send in 256 KiB pieces to the reference
// receiver on loopback, and the same number of bytes through `openssl s_client` into
// `openssl s_server` with the same suite and key, in one run. Prints the ratio of the median
// times (ours / OpenSSL's; below 1 is faster) and every process's peak memory.
//
//   stream_bench [--bytes N] [--runs R] [--receiver PATH]
//
// The receiver runs with --discard, so neither side touches the disk: the comparison is the
// TLS path alone.

#include "Median.h"
#include "platform/Random.h"
#include "transport/LocalConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t pieceBytes = 262'144;

struct Child {
    pid_t pid = -1;
    int input = -1; // our end of its standard input
    int output = -1; // our end of its standard output

    static Child spawn(std::vector<std::string> arguments, bool pipeInput, bool pipeOutput)
    {
        Child child;
        int in[2] = { -1, -1 }, out[2] = { -1, -1 };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipeInput) {
            if (pipe2(in, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        if (pipeOutput) {
            if (pipe2(out, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeInput) {
            ::close(in[0]);
            child.input = in[1];
        }
        if (pipeOutput) {
            ::close(out[1]);
            child.output = out[0];
        }
        return child;
    }

    // Peak resident memory in KiB, from the kernel's own account.
    long peakKiB() const { return peakOf(pid); }

    static long peakOf(pid_t pid)
    {
        std::ifstream status("/proc/" + (pid < 0 ? std::string("self") : std::to_string(pid)) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmHWM:"))
                return std::stol(line.substr(6));
        return -1;
    }

    // User and system time so far, from /proc/PID/stat.
    static double cpuSecondsOf(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stod(field);
            if (i == 15)
                break;
        }
        return ticks / double(::sysconf(_SC_CLK_TCK));
    }

    void stop()
    {
        if (input >= 0)
            ::close(input);
        if (output >= 0)
            ::close(output);
        input = output = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

std::string readLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char digits[3];
    for (auto byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

std::uint16_t freePort()
{
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, { asio::ip::address_v4::loopback(), 0 });
    return probe.local_endpoint().port();
}

// True once something listens on 127.0.0.1:port, seen in the kernel's socket table so that no
// connection is used up (s_server accepts exactly one).
bool waitUntilListening(std::uint16_t port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream table("/proc/net/tcp");
        std::string local, remote, state, skip;
        std::string line;
        std::getline(table, line);
        while (table >> skip >> local >> remote >> state) {
            if (local == wanted && state == "0A")
                return true;
            std::getline(table, line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One transfer through the product's connection: offer, accept, one requested book, totals.
double streamOnce(std::uint16_t port, std::span<const std::uint8_t, 32> key, std::uint64_t bytes,
    const std::vector<std::uint8_t>& piece)
{
    asio::io_context io;
    vellisto::LocalConnection connection(io.get_executor(), vellisto::HostEndpoint { "127.0.0.1", port }, key);
    double seconds = 0;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await connection.start();
            vellisto::FolderTransferOffer offer;
            offer.rootName = "bench";
            offer.sourceID = std::string(64, '0');
            offer.files.push_back({ { "book.epub" }, static_cast<std::int64_t>(bytes) });
            co_await connection.sendOffer(offer);
            co_await connection.receiveReply();
            const std::uint8_t goAhead[] = { 0x01 };
            co_await connection.send(goAhead);
            co_await connection.receiveReply();
            const auto begin = Clock::now();
            for (std::uint64_t sent = 0; sent < bytes;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, bytes - sent));
                co_await connection.send(std::span(piece.data(), n));
                sent += n;
            }
            const auto finished = co_await connection.receiveReply(); // after the receiver has every byte
            seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            if (finished.status != "finished")
                throw std::runtime_error("the receiver did not finish");
            connection.cancel();
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return seconds;
}

// The same bytes through OpenSSL's own tools: the bench feeds s_client's input and drains
// s_server's output, as the receiver drains its socket.
double opensslOnce(const std::string& keyHex, std::uint64_t bytes, const std::vector<std::uint8_t>& piece,
    long& serverPeak, long& clientPeak)
{
    const auto port = std::to_string(freePort());
    const std::vector<std::string> common { "-tls1_2", "-psk", keyHex, "-psk_identity", "vellisto-folder-transfer-v2",
        "-cipher", "PSK-AES128-GCM-SHA256", "-alpn", "vellisto-folder-transfer-v2", "-quiet" };
    std::vector<std::string> serverArguments { "openssl", "s_server", "-nocert", "-accept", "127.0.0.1:" + port,
        "-naccept", "1" };
    serverArguments.insert(serverArguments.end(), common.begin(), common.end());
    auto server = Child::spawn(serverArguments, true, true);

    std::vector<std::string> clientArguments { "openssl", "s_client", "-connect", "127.0.0.1:" + port, "-no_ign_eof" };
    clientArguments.insert(clientArguments.end(), common.begin(), common.end());
    if (!waitUntilListening(static_cast<std::uint16_t>(std::stoi(port))))
        throw std::runtime_error("openssl s_server did not start");
    std::optional<Child> client = Child::spawn(clientArguments, true, false);

    const auto begin = Clock::now();
    std::thread feeder([&] {
        for (std::uint64_t sent = 0; sent < bytes;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, bytes - sent));
            std::size_t at = 0;
            while (at < n) {
                const auto wrote = ::write(client->input, piece.data() + at, n - at);
                if (wrote <= 0)
                    return;
                at += static_cast<std::size_t>(wrote);
            }
            sent += n;
        }
    });
    std::vector<std::uint8_t> sink(pieceBytes);
    std::uint64_t received = 0;
    while (received < bytes) {
        const auto got = ::read(server.output, sink.data(), sink.size());
        if (got <= 0)
            break;
        received += static_cast<std::uint64_t>(got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    feeder.join();
    serverPeak = std::max(serverPeak, server.peakKiB());
    clientPeak = std::max(clientPeak, client->peakKiB());
    client->stop();
    server.stop();
    if (received != bytes)
        throw std::runtime_error("s_server received " + std::to_string(received) + " bytes");
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t bytes = 2ull << 30;
    int runs = 3;
    std::filesystem::path receiverPath
        = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "tarnquill-receive";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--bytes")
            bytes = std::stoull(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
        else if (option == "--receiver")
            receiverPath = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: stream_bench [--bytes N] [--runs R] [--receiver PATH]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::array<std::uint8_t, 32> key;
    vellisto::randomBytes(key);
    std::vector<std::uint8_t> piece(pieceBytes);
    vellisto::randomBytes(piece);

    const auto folder = std::filesystem::temp_directory_path() / ("stream-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto keyFile = folder / "key";
    {
        std::ofstream out(keyFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()), key.size());
    }
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::printf("streaming %.2f GiB in pieces of 256 KiB, %d runs each\n", double(bytes) / (1 << 30), runs);
    try {
        auto receiver = Child::spawn({ receiverPath.string(), "serve", "--discard", "--key-file", keyFile.string(),
                                         "--address", "127.0.0.1", "--port", "0" },
            false, true);
        const auto listening = readLine(receiver.output);
        const auto portAt = listening.find("\"port\":");
        if (portAt == std::string::npos)
            throw std::runtime_error("the receiver did not start: " + listening);
        const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(portAt + 7)));

        // Alternate the two so that load from elsewhere on the machine falls on both alike.
        std::vector<double> ours, theirs;
        long serverPeak = 0, clientPeak = 0;
        for (int run = 0; run < runs; ++run) {
            ours.push_back(streamOnce(port, key, bytes, piece));
            std::printf("  LocalConnection -> tarnquill-receive: %6.2f s  %7.1f MiB/s\n", ours.back(),
                double(bytes) / (1 << 20) / ours.back());
            std::fflush(stdout);
            theirs.push_back(opensslOnce(hex(key), bytes, piece, serverPeak, clientPeak));
            std::printf("  openssl s_client -> s_server:        %6.2f s  %7.1f MiB/s\n", theirs.back(),
                double(bytes) / (1 << 20) / theirs.back());
            std::fflush(stdout);
        }
        // The openssl tools run as children, so this process's peak is the sender's own.
        const long senderPeak = Child::peakOf(-1);
        const long receiverPeak = receiver.peakKiB();
        const double receiverCPU = Child::cpuSecondsOf(receiver.pid);
        receiver.stop();
        struct rusage self { };
        ::getrusage(RUSAGE_SELF, &self);
        const double senderCPU = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec)
            + double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;

        const double ratio = median(ours) / median(theirs);
        std::printf("median time ratio (LocalConnection / openssl tools): %.3f  (target at most 0.5)\n", ratio);
        std::printf("peak memory: sender (this process) %ld KiB, tarnquill-receive %ld KiB, "
                    "s_client %ld KiB, s_server %ld KiB\n",
            senderPeak, receiverPeak, clientPeak, serverPeak);
        std::printf("CPU for all runs: sender %.2f s (with feeding openssl), tarnquill-receive %.2f s\n", senderCPU,
            receiverCPU);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_bench: %s\n", e.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
