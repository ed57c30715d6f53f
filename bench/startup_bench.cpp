// Start-up of `tarnquill-send --help` against `openssl version`, both started the same way and
// alternated in one run: a command-line tool that only prints its usage must start about as fast
// as another small tool. Prints the median wall time of each, their ratio and the peak resident
// memory of each.
//   startup_bench [--runs N] [--program PATH-TO-tarnquill-send]
#include "Median.h"
#include "TimedRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "startup_bench: %s\n", what);
    std::exit(1);
}

using bench::Run;

// One run of `arguments`, its output thrown away; found on PATH unless it names a file.
Run start(std::vector<std::string> arguments)
{
    const auto ran = bench::runQuietly(arguments);
    if (!ran)
        die(("cannot run " + arguments[0] + " or it failed").c_str());
    return *ran;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 200;
    std::string program = TARNQUILL_SEND;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = argv[++i];
        else {
            std::fprintf(stderr, "usage: startup_bench [--runs N] [--program PATH-TO-tarnquill-send]\n");
            return 2;
        }
    }

    const std::vector<std::string> help = { program, "--help" };
    const std::vector<std::string> openssl = { "openssl", "version" };
    // Both warm the page cache and the loader's caches first; then they alternate, so drift in
    // the machine's load reaches both alike.
    for (int i = 0; i < 10; ++i) {
        start(help);
        start(openssl);
    }
    std::vector<double> helps, openssls;
    long helpPeak = 0, opensslPeak = 0;
    for (int i = 0; i < runs; ++i) {
        const auto a = start(help);
        helps.push_back(a.seconds);
        helpPeak = std::max(helpPeak, a.peakKiB);
        const auto b = start(openssl);
        openssls.push_back(b.seconds);
        opensslPeak = std::max(opensslPeak, b.peakKiB);
    }
    const double helpTime = median(helps);
    const double opensslTime = median(openssls);
    std::printf("tarnquill-send --help: median %.2f ms over %d runs, peak resident memory %.1f MiB\n", helpTime * 1e3,
        runs, helpPeak / 1024.0);
    std::printf("openssl version: median %.2f ms over %d runs, peak resident memory %.1f MiB\n", opensslTime * 1e3,
        runs, opensslPeak / 1024.0);
    std::printf("ratio tarnquill-send --help/openssl version: %.3f (target at most 2.0)\n", helpTime / opensslTime);
    return 0;
}
