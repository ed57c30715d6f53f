// Start-up of `tarnquill-send --help` against `openssl version`, both started the same way and
// alternated in one run: a command-line tool that only prints its usage must start about as fast
// as another small tool. Prints the median wall time of each, their ratio and the peak resident
// memory of each.
//   startup_bench [--runs N] [--program PATH-TO-tarnquill-send]
#include "Median.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "startup_bench: %s\n", what);
    std::exit(1);
}

struct Run {
    double seconds;
    long peakKiB;
};

// One start of `arguments`, its output thrown away; found on PATH unless it names a file.
Run start(std::vector<std::string> arguments)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto begin = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die(("cannot run " + arguments[0]).c_str());
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die((arguments[0] + " failed").c_str());
    return { seconds, usage.ru_maxrss };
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
