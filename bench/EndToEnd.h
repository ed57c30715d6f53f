#pragma once

// One end-to-end send as the user runs it, and the same bytes through the openssl tools:
//
//   ours:   tarnquill-send send FOLDER --to 127.0.0.1:PORT  →  tarnquill-receive serve --discard
//   theirs: openssl s_client < BOOKS-ONE-AFTER-ANOTHER        →  openssl s_server → the benchmark
//
// Both servers are listening before the clock starts; the clock stops when the sender has exited
// (after the receiver's totals) and, for the openssl tools, when every byte has come out of
// s_server and s_client has exited. The receiver discards what it reads, as the benchmark
// discards s_server's output (through a 1 MiB pipe, which costs s_server no more than writing to
// /dev/null), so neither side writes to the disk and the comparison is the sender, the protocol
// and TLS. Our time includes everything the program does: start-up, the keyring, the scan, the
// offer, opening every book and one request per book; theirs includes start-up and the handshake
// and reads the same bytes from one file.

#include "Median.h"
#include "Processes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Programs {
    std::filesystem::path send;
    std::filesystem::path receive;
    // Where the receiver stores the books (a fresh library for each run, removed after it);
    // empty: it discards them.
    std::filesystem::path store;

    // Beside the benchmark in the build tree, unless given.
    static Programs inBuildTree()
    {
        const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
        return { build / "tools" / "tarnquill-send", build / "tools" / "tarnquill-receive", {} };
    }
};

struct Pairing {
    std::vector<std::uint8_t> key;
    std::filesystem::path keyFile; // the pairing code, for the receiver
};

inline std::string readText(const std::filesystem::path& file)
{
    std::ifstream stream(file);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// The installation's pairing key, as `tarnquill-send pair --show-code` makes it in the keyring.
inline Pairing pair(const Programs& programs, const std::filesystem::path& work)
{
    const auto out = work / "pair.out";
    auto child = Child::spawn({ programs.send.native(), "pair", "--show-code" }, Stream::null(),
        Stream::file(out.native()), Stream::file((work / "pair.err").native()));
    if (!child.wait().succeeded())
        throw std::runtime_error("tarnquill-send pair failed: " + readText(work / "pair.err"));
    auto text = readText(out);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto code = text.substr(text.rfind('\n') + 1);
    Pairing pairing { keyOfCode(code), work / "pairing-code" };
    std::ofstream(pairing.keyFile) << code << '\n';
    std::filesystem::permissions(
        pairing.keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return pairing;
}

struct SendRun {
    double seconds = 0;
    Usage sender;
    Usage receiver;
};

inline SendRun sendOnce(const Programs& programs, const Pairing& pairing, const std::filesystem::path& books,
    std::size_t bookCount, const std::filesystem::path& work)
{
    const auto events = work / "receiver.events";
    std::vector<std::string> serve { programs.receive.native(), "serve", "--key-file", pairing.keyFile.native(),
        "--address", "127.0.0.1", "--port", "0" };
    const auto library = programs.store.empty() ? programs.store : programs.store / "library";
    if (library.empty()) {
        serve.emplace_back("--discard");
    } else {
        std::filesystem::remove_all(library);
        std::filesystem::create_directories(library);
        serve.insert(serve.end(), { "--library", library.native() });
    }
    auto receiver = Child::spawn(
        serve, Stream::null(), Stream::file(events.native()), Stream::file((work / "receiver.err").native()));
    std::string port;
    for (int attempt = 0; attempt < 1000 && port.empty(); ++attempt) {
        const auto text = readText(events);
        if (const auto at = text.find("\"port\":"); at != std::string::npos && text.find('\n', at) != std::string::npos)
            port = std::to_string(std::stoi(text.substr(at + 7)));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port.empty())
        throw std::runtime_error("tarnquill-receive did not start: " + readText(work / "receiver.err"));

    SendRun run;
    const auto begin = Clock::now();
    auto sender = Child::spawn({ programs.send.native(), "send", books.native(), "--to", "127.0.0.1:" + port },
        Stream::null(), Stream::file((work / "send.out").native()), Stream::file((work / "send.err").native()));
    run.sender = sender.wait();
    run.seconds = secondsSince(begin);
    run.receiver = receiver.terminate();
    if (!run.sender.succeeded())
        throw std::runtime_error(
            "tarnquill-send send failed: " + readText(work / "send.out") + readText(work / "send.err"));
    if (!library.empty())
        std::filesystem::remove_all(library);
    const auto received = readText(events);
    const auto finished = received.find("\"event\":\"finished\"");
    if (finished == std::string::npos
        || received.find("\"added\":" + std::to_string(bookCount) + ",", finished) == std::string::npos)
        throw std::runtime_error("the receiver did not take every book: "
            + received.substr(received.size() > 600 ? received.size() - 600 : 0));
    return run;
}

struct PeerRun {
    double seconds = 0;
    Usage client;
    Usage server;
};

// Times one peer pair from `begin`: `client` sends the stream, `server` writes what it received on
// its output. The output is drained on a thread of its own, so that a client that fails cannot
// leave the benchmark waiting on a server that never ends: the server is stopped once the client
// is gone. `name` names the pair in its failure.
inline PeerRun timePeers(
    Child& client, Child& server, Clock::time_point begin, std::uint64_t bytes, const std::string& name)
{
    PeerRun run;
    std::uint64_t received = 0;
    Clock::time_point drained;
    const int output = server.output;
    server.output = -1;
    std::thread drainer([&, fd = output] {
        received = drain(fd, bytes);
        drained = Clock::now();
    });
    run.client = client.wait();
    const auto clientEnded = Clock::now();
    run.server = server.waitAtMost(std::chrono::seconds(10));
    drainer.join();
    ::close(output);
    run.seconds = std::chrono::duration<double>(std::max(drained, clientEnded) - begin).count();
    if (received != bytes || !run.client.succeeded())
        throw std::runtime_error(name + " passed on " + std::to_string(received) + " of " + std::to_string(bytes)
            + " bytes; its client ended with status " + std::to_string(run.client.status));
    return run;
}

// `stream` holds the books one after another: s_client reads it as its input, as our sender reads
// the books, with no process or pipe between (a `cat BOOK… |` in front costs the tools about 40%).
inline PeerRun opensslOnce(const std::string& keyHex, const std::filesystem::path& stream, std::uint64_t bytes)
{
    std::uint16_t port = 0;
    auto server = startOpensslServer(keyHex, port);
    const auto begin = Clock::now();
    auto client
        = Child::spawn(opensslArguments("s_client", keyHex, port), Stream::file(stream.native()), Stream::null());
    return timePeers(client, server, begin, bytes, "s_server");
}

// The same bytes through `socat` with TLS on both ends: the books go from s_client's file into
// `socat -u STDIN OPENSSL:…` and out of `socat -u OPENSSL-LISTEN:… STDOUT` into the benchmark.
// socat speaks no TLS-PSK, so it uses a self-signed P-256 certificate (unchecked) with the same
// bulk cipher, AES-128-GCM in TLS 1.2; it reads and writes 256 KiB at a time (`-b`), as our
// sender's pieces. Empty `certificate`: socat is not installed and is left out.
struct Socat {
    std::filesystem::path certificate; // the key and the certificate, one PEM file

    static Socat make(const std::filesystem::path& work)
    {
        if (!std::filesystem::exists("/usr/bin/socat"))
            return {};
        const auto key = work / "socat.key", cert = work / "socat.crt";
        auto req = Child::spawn(
            { "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                key.native(), "-out", cert.native(), "-subj", "/CN=localhost", "-days", "2" },
            Stream::null(), Stream::null());
        if (!req.wait().succeeded())
            throw std::runtime_error("openssl req could not make the certificate for socat");
        Socat socat { work / "socat.pem" };
        std::ofstream(socat.certificate) << readText(key) << readText(cert);
        return socat;
    }
    bool available() const { return !certificate.empty(); }

    std::string tls(const std::string& first) const
    {
        return first
            + ",verify=0,cipher=ECDHE-ECDSA-AES128-GCM-SHA256,openssl-min-proto-version=TLS1.2,"
              "openssl-max-proto-version=TLS1.2";
    }

    PeerRun once(const std::filesystem::path& stream, std::uint64_t bytes) const
    {
        const auto port = std::to_string(freePort());
        auto server = Child::spawn(
            { "socat", "-u", "-b", "262144",
                tls("OPENSSL-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,cert=" + certificate.native()), "STDOUT" },
            Stream::null(), Stream::pipe());
        if (!waitUntilListening(static_cast<std::uint16_t>(std::stoi(port))))
            throw std::runtime_error("socat did not start listening");
        const auto begin = Clock::now();
        auto client = Child::spawn({ "socat", "-u", "-b", "262144", "STDIN", tls("OPENSSL:127.0.0.1:" + port) },
            Stream::file(stream.native()), Stream::null());
        return timePeers(client, server, begin, bytes, "socat");
    }
};

// The figures of one job, alternating the two so that load from elsewhere on the machine falls
// on both alike.
struct Comparison {
    std::vector<SendRun> ours;
    std::vector<PeerRun> theirs;
    std::vector<PeerRun> socat; // empty where socat is not installed

    template<class F> double medianOf(const std::vector<SendRun>& runs, F field) const
    {
        std::vector<double> values;
        for (const auto& run : runs)
            values.push_back(field(run));
        return median(values);
    }
    template<class F> double medianOf(const std::vector<PeerRun>& runs, F field) const
    {
        std::vector<double> values;
        for (const auto& run : runs)
            values.push_back(field(run));
        return median(values);
    }
    double ourSeconds() const
    {
        return medianOf(ours, [](const SendRun& r) { return r.seconds; });
    }
    double theirSeconds() const
    {
        return medianOf(theirs, [](const PeerRun& r) { return r.seconds; });
    }
    double ratio() const { return ourSeconds() / theirSeconds(); }
    double socatSeconds() const
    {
        return medianOf(socat, [](const PeerRun& r) { return r.seconds; });
    }
};

// `runs` pairs of runs; with a `budget` (seconds, 0 for none), fewer once another pair would end
// past it, but never fewer than one.
inline Comparison compare(const Programs& programs, const Pairing& pairing, const std::filesystem::path& folder,
    std::size_t bookCount, const std::filesystem::path& stream, std::uint64_t bytes, int runs, double budget,
    const std::filesystem::path& work, const Socat& socat = {})
{
    const auto keyHex = vellisto::hex::encode(pairing.key);
    const double mib = double(bytes) / (1 << 20);
    Comparison comparison;
    const auto begin = Clock::now();
    for (int run = 0; run < runs; ++run) {
        if (run > 0 && budget > 0 && secondsSince(begin) / run * (run + 1) > budget) {
            std::printf(
                "  (%d of %d runs: another would pass the budget of %.0f s; --runs R runs R)\n", run, runs, budget);
            break;
        }
        comparison.ours.push_back(sendOnce(programs, pairing, folder, bookCount, work));
        const auto& ours = comparison.ours.back();
        std::printf("  tarnquill-send -> tarnquill-receive: %8.3f s  %7.1f MiB/s  %8.1f books/s\n", ours.seconds,
            mib / ours.seconds, double(bookCount) / ours.seconds);
        std::fflush(stdout);
        comparison.theirs.push_back(opensslOnce(keyHex, stream, bytes));
        const auto& theirs = comparison.theirs.back();
        std::printf("  openssl s_client -> s_server:        %8.3f s  %7.1f MiB/s  %8.1f books/s\n", theirs.seconds,
            mib / theirs.seconds, double(bookCount) / theirs.seconds);
        std::fflush(stdout);
        if (socat.available()) {
            comparison.socat.push_back(socat.once(stream, bytes));
            const auto& s = comparison.socat.back();
            std::printf("  socat -> socat (TLS):                %8.3f s  %7.1f MiB/s  %8.1f books/s\n", s.seconds,
                mib / s.seconds, double(bookCount) / s.seconds);
            std::fflush(stdout);
        }
    }
    return comparison;
}

// Prints the medians, the ratio against its goal, peak memory and CPU time of every process.
inline void report(const Comparison& c, std::uint64_t bytes, const char* goal, const char* socatGoal = nullptr)
{
    auto maxPeak = [](const auto& runs, auto member) {
        long peak = 0;
        for (const auto& run : runs)
            peak = std::max(peak, (run.*member).peakKiB);
        return double(peak) / 1024;
    };
    const double gib = double(bytes) / (1u << 30);
    const double ours = c.ourSeconds(), theirs = c.theirSeconds();
    std::printf("  median: tarnquill-send %.3f s (%.1f MiB/s), openssl tools %.3f s (%.1f MiB/s)\n", ours,
        gib * 1024 / ours, theirs, gib * 1024 / theirs);
    std::printf("  ratio (tarnquill-send / openssl tools): %.3f  (goal at most %s)\n", c.ratio(), goal);
    std::printf("  peak memory: tarnquill-send %.1f MiB, tarnquill-receive %.1f MiB, s_client %.1f MiB, "
                "s_server %.1f MiB\n",
        maxPeak(c.ours, &SendRun::sender), maxPeak(c.ours, &SendRun::receiver), maxPeak(c.theirs, &PeerRun::client),
        maxPeak(c.theirs, &PeerRun::server));
    if (!c.socat.empty()) {
        const double socat = c.socatSeconds();
        std::printf("  median: socat %.3f s (%.1f MiB/s); ratio (tarnquill-send / socat): %.3f  (goal at most %s)\n",
            socat, gib * 1024 / socat, ours / socat, socatGoal ? socatGoal : "none set");
        std::printf("  peak memory: socat client %.1f MiB, server %.1f MiB; CPU per GiB (median) %.2f s, %.2f s\n",
            maxPeak(c.socat, &PeerRun::client), maxPeak(c.socat, &PeerRun::server),
            c.medianOf(c.socat, [](const PeerRun& r) { return r.client.cpuSeconds; }) / gib,
            c.medianOf(c.socat, [](const PeerRun& r) { return r.server.cpuSeconds; }) / gib);
    } else {
        std::printf("  (socat is not installed: no figure against it)\n");
    }
    const double sender = c.medianOf(c.ours, [](const SendRun& r) { return r.sender.cpuSeconds; });
    const double receiver = c.medianOf(c.ours, [](const SendRun& r) { return r.receiver.cpuSeconds; });
    const double client = c.medianOf(c.theirs, [](const PeerRun& r) { return r.client.cpuSeconds; });
    const double server = c.medianOf(c.theirs, [](const PeerRun& r) { return r.server.cpuSeconds; });
    std::printf("  CPU per GiB (median): tarnquill-send %.2f s, tarnquill-receive %.2f s; "
                "s_client %.2f s, s_server %.2f s\n",
        sender / gib, receiver / gib, client / gib, server / gib);
}

} // namespace bench
