// The large send end to end: 2 GiB of large books (16 of 128 MiB) sent by `tarnquill-send send
// --to` to `tarnquill-receive serve --discard` on loopback, against the same bytes through
// `openssl s_client → openssl s_server` (TLS 1.2 PSK, PSK-AES128-GCM-SHA256, the same key;
// s_client reads the books from one file, one after another), alternating, in one run. Prints the ratio of the median
// times (ours / OpenSSL's; below 1 is faster), MiB/s, and the peak memory and CPU seconds per GiB of every process. See
// EndToEnd.h for what the clock covers.
//
//   send_bench [--gib G] [--book-mib M] [--runs R] [--send PATH] [--receive PATH]
//
// Without --runs, it runs 3 times each, or fewer where more would take past 150 s.
//
// The pairing key lives in a private gnome-keyring in a private D-Bus session that the benchmark
// starts for itself; it needs gnome-keyring-daemon, dbus-run-session and openssl.

#include "EndToEnd.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (auto status = bench::runInPrivateKeyring(argc, argv, "send-bench"))
        return *status;

    double gib = 2;
    std::size_t bookMiB = 128; // well under the 250 MiB limit of one book
    int runs = 3;
    double budget = 150; // seconds per set of books, unless --runs is given
    auto programs = bench::Programs::inBuildTree();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--gib")
            gib = std::max(1.0 / 64, std::stod(value));
        else if (option == "--book-mib")
            bookMiB = std::clamp<std::size_t>(std::stoul(value), 1, 250);
        else if (option == "--runs")
            runs = std::max(1, std::stoi(value)), budget = 0;
        else if (option == "--send")
            programs.send = value;
        else if (option == "--receive")
            programs.receive = value;
        else {
            std::fprintf(
                stderr, "usage: send_bench [--gib G] [--book-mib M] [--runs R] [--send PATH] [--receive PATH]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "send_bench: %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    try {
        bench::WorkFolder work("send-bench");
        const auto pairing = bench::pair(programs, work.path);
        const auto socat = bench::Socat::make(work.path);
        const auto count = static_cast<std::size_t>(std::max(1.0, std::ceil(gib * 1024 / double(bookMiB))));
        const auto folder = work.path / "Books";
        const auto stream = work.path / "Books, one after another";
        bench::makeBooks(folder, count, bookMiB << 20, 0x9e3779b97f4a7c15ull, stream);
        const std::uint64_t bytes = std::uint64_t(count) * (bookMiB << 20);
        std::printf("%zu books of %zu MiB (%.2f GiB), %d runs each, alternating\n", count, bookMiB,
            double(bytes) / (1u << 30), runs);
        std::fflush(stdout);
        const auto comparison
            = bench::compare(programs, pairing, folder, count, stream, bytes, runs, budget, work.path, socat);
        bench::report(comparison, bytes, "0.3", "0.7");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
