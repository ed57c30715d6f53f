// Many books end to end: 2,000 books of 20 KiB and 1,000 books of 2 MiB sent by
// `tarnquill-send send --to` to `tarnquill-receive serve --discard` on loopback, against the same
// bytes through `openssl s_client → openssl s_server` (TLS 1.2 PSK, PSK-AES128-GCM-SHA256, the
// same key; s_client reads the books from one file, one after another), alternating, in one run. Prints for each set
// the ratio of the median times (ours / OpenSSL's; below 1 is faster), books per second, and the peak memory and CPU
// time of every process. See EndToEnd.h for what the clock covers.
//
//   many_books [--runs R] [--small N] [--large N] [--only small|large]
//              [--send PATH] [--receive PATH] [--store DIR]
//
// With --store the receiver stores the books into a library in DIR (made afresh for each run and
// removed after it), each synced to the disk before it counts as added, instead of discarding
// them: the same peer, so the ratio shows what storing adds.
//
// Without --runs, each set runs 3 times, or fewer where more would take past 120 s: while the
// sender's connection keeps Nagle's algorithm on, every book waits about 40 ms for the
// receiver's delayed acknowledgement, and one run of the small books takes about 90 s.
//
// The pairing key lives in a private gnome-keyring in a private D-Bus session that the benchmark
// starts for itself; it needs gnome-keyring-daemon, dbus-run-session and openssl.

#include "EndToEnd.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

struct Job {
    const char* name;
    std::size_t count;
    std::size_t bookBytes;
    const char* goal;
    const char* socatGoal;
};

} // namespace

int main(int argc, char** argv)
{
    if (auto status = bench::runInPrivateKeyring(argc, argv, "many-books"))
        return *status;

    int runs = 3;
    double budget = 120; // seconds per set of books, unless --runs is given
    Job small { "small", 2000, 20 << 10, "1.2", nullptr };
    Job large { "large", 1000, 2 << 20, "0.6", "1.0" };
    std::string only;
    auto programs = bench::Programs::inBuildTree();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--runs")
            runs = std::max(1, std::stoi(value)), budget = 0;
        else if (option == "--small")
            small.count = std::clamp<std::size_t>(std::stoul(value), 1, 2000);
        else if (option == "--large")
            large.count = std::clamp<std::size_t>(std::stoul(value), 1, 2000);
        else if (option == "--only" && (value == "small" || value == "large"))
            only = value;
        else if (option == "--send")
            programs.send = value;
        else if (option == "--receive")
            programs.receive = value;
        else if (option == "--store")
            programs.store = value;
        else {
            std::fprintf(stderr,
                "usage: many_books [--runs R] [--small N] [--large N] [--only small|large] "
                "[--send PATH] [--receive PATH] [--store DIR]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "many_books: %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    try {
        bench::WorkFolder work("many-books");
        const auto pairing = bench::pair(programs, work.path);
        const auto socat = bench::Socat::make(work.path);
        for (const Job& job : { small, large }) {
            if (!only.empty() && only != job.name)
                continue;
            const auto folder = work.path / (std::string(job.name) + " books");
            const auto stream = work.path / (std::string(job.name) + " books, one after another");
            bench::makeBooks(folder, job.count, job.bookBytes, job.bookBytes, stream);
            const std::uint64_t bytes = std::uint64_t(job.count) * job.bookBytes;
            std::printf("%zu books of %zu KiB (%.1f MiB), %d runs each, alternating\n", job.count, job.bookBytes >> 10,
                double(bytes) / (1 << 20), runs);
            std::fflush(stdout);
            const auto comparison
                = bench::compare(programs, pairing, folder, job.count, stream, bytes, runs, budget, work.path, socat);
            std::printf("  books per second (median): tarnquill-send %.1f, openssl tools %.1f\n",
                double(job.count) / comparison.ourSeconds(), double(job.count) / comparison.theirSeconds());
            bench::report(comparison, bytes, job.goal, job.socatGoal);
            std::filesystem::remove_all(folder);
            std::filesystem::remove(stream);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "many_books: %s\n", e.what());
        return 1;
    }
    return 0;
}
