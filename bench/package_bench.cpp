// Package preparation against `openssl dgst -sha256` over the same books, both reading from the
// page cache: a package should cost no more than hashing its books once. Two selections of 2 GiB
// each, 1,000 books of about 2 MiB and 16 books of 128 MiB, measured in turn with openssl in the same
// run; then the peak resident memory of one preparation of both together (4 GiB, 1,016 books,
// made of hard links), which must stay as small as that of either half.
//   package_bench [--gib N] [--runs N] [--keep] [--in DIR] [--only small|large]
// --gib sets the size of each selection (default 2; the 4 GiB figure is twice that); --in the
// folder that holds the books and the packages (default: the per-user temporary folder); --only
// measures one of the selections and leaves out the 4 GiB preparation.
#include "package/PackageFile.h"
#include "platform/UserFolders.h"
#include "selection/SourceFolder.h"

#include "Median.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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
    std::fprintf(stderr, "package_bench: %s\n", what);
    std::exit(1);
}

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// `count` books of `bytes` each with bytes that do not repeat from book to book.
std::vector<std::filesystem::path> makeBooks(
    const std::filesystem::path& folder, std::size_t count, std::size_t bytes, std::uint64_t seed)
{
    std::filesystem::create_directories(folder);
    std::vector<std::uint8_t> piece(1 << 20);
    std::uint64_t x = 88172645463325252ull ^ seed;
    std::vector<std::filesystem::path> books;
    for (std::size_t b = 0; b < count; ++b) {
        char name[32];
        std::snprintf(name, sizeof name, "Book %04zu.epub", b);
        auto path = folder / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot create a book");
        for (std::size_t written = 0; written < bytes;) {
            for (std::size_t i = 0; i < piece.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&piece[i], &x, 8);
            }
            const std::size_t n = std::min(piece.size(), bytes - written);
            if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n))
                die("cannot write a book");
            written += n;
        }
        ::close(fd);
        books.push_back(path);
    }
    return books;
}

struct Preparation {
    double seconds;
    double cpuSeconds;
    long peakKiB;
};

// In a child process, so that its peak resident memory and CPU time are its own.
Preparation prepare(const std::filesystem::path& selection, const std::filesystem::path& temporary)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        die("pipe");
    pid_t child = ::fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        ::close(pipeFds[0]);
        try {
            const vellisto::SourceFolder source(selection);
            const std::array<std::uint8_t, 32> key {};
            const auto start = Clock::now();
            const auto package = vellisto::PackageFile::prepare(source, key, {}, {}, temporary);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            package.remove();
            if (::write(pipeFds[1], &elapsed, sizeof elapsed) != sizeof elapsed)
                ::_exit(1);
            ::_exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "package_bench: %s\n", error.what());
            ::_exit(1);
        }
    }
    ::close(pipeFds[1]);
    double elapsed = 0;
    const bool got = ::read(pipeFds[0], &elapsed, sizeof elapsed) == sizeof elapsed;
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("preparation failed");
    // The scan before the timed part costs little CPU next to gigabytes of hashing.
    return { elapsed, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss };
}

double opensslSeconds(const std::vector<std::filesystem::path>& books)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments = { "openssl", "dgst", "-sha256" };
    for (const auto& book : books)
        arguments.push_back(book.native());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ) != 0)
        die("cannot run openssl");
    int status = 0;
    ::waitpid(child, &status, 0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("openssl failed");
    return elapsed;
}

struct Selection {
    const char* name;
    std::filesystem::path folder;
    std::vector<std::filesystem::path> books;
    std::size_t bookBytes;
};

struct Result {
    double preparation;
    double cpu;
    double digest;
    long peakKiB;
};

// Warms the page cache for both, then alternates them, so drift in the machine's load reaches both.
Result measure(const Selection& selection, const std::filesystem::path& temporary, int runs)
{
    opensslSeconds(selection.books);
    prepare(selection.folder, temporary);
    std::vector<double> preparations, cpu, digests;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        const auto run = prepare(selection.folder, temporary);
        preparations.push_back(run.seconds);
        cpu.push_back(run.cpuSeconds);
        peak = std::max(peak, run.peakKiB);
        digests.push_back(opensslSeconds(selection.books));
    }
    return { median(preparations), median(cpu), median(digests), peak };
}

} // namespace

int main(int argc, char** argv)
{
    double gib = 2.0;
    int runs = 5;
    bool keep = false;
    std::string only;
    std::filesystem::path in = vellisto::user_folders::temporaryFolder();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--in") == 0 && i + 1 < argc)
            in = argv[++i];
        else if (std::strcmp(argv[i], "--gib") == 0 && i + 1 < argc)
            gib = std::max(0.25, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc
            && (std::strcmp(argv[i + 1], "small") == 0 || std::strcmp(argv[i + 1], "large") == 0))
            only = argv[++i];
        else {
            std::fprintf(
                stderr, "usage: package_bench [--gib N] [--runs N] [--keep] [--in DIR] [--only small|large]\n");
            return 2;
        }
    }

    // The per-user temporary folder is on disk, like the packages the application writes; --in
    // puts the books and the packages elsewhere (a tmpfs, another file system).
    std::string pattern = (in / "package-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        die("mkdtemp");
    const std::filesystem::path work = pattern;
    const auto temporary = work / "tmp";
    std::filesystem::create_directories(temporary);

    const auto bytes = static_cast<std::uint64_t>(gib * (1u << 30));
    // 500 books per GiB (2 GiB: 1,000 books of 2,147,483 bytes, not a whole number of pieces), and
    // books of 128 MiB (2 GiB: 16 of them).
    const auto smallCount = static_cast<std::size_t>(std::max(1.0, gib * 500));
    const auto smallBytes = static_cast<std::size_t>(bytes / smallCount);
    const std::size_t largeBytes = 128u << 20;
    const auto largeCount = static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes / largeBytes));
    if (smallCount + largeCount > vellisto::SourceFolder::maximumEntries)
        die("--gib too large for one selection of both sets");
    std::vector<Selection> selections;
    if (only != "large")
        selections.push_back({ "books of about 2 MiB", work / "Small", {}, smallBytes });
    if (only != "small")
        selections.push_back({ "books of 128 MiB", work / "Large", {}, largeBytes });
    std::fprintf(
        stderr, "package_bench: generating %zu × %.2f GiB of books in %s\n", selections.size(), gib, work.c_str());
    for (std::size_t i = 0; i < selections.size(); ++i) {
        auto& selection = selections[i];
        const bool small = selection.bookBytes == smallBytes;
        selection.books
            = makeBooks(selection.folder, small ? smallCount : largeCount, selection.bookBytes, small ? 1 : 2);
    }

    long peakHalf = 0;
    for (const auto& selection : selections) {
        const auto result = measure(selection, temporary, runs);
        peakHalf = std::max(peakHalf, result.peakKiB);
        const double mib = static_cast<double>(selection.books.size() * selection.bookBytes) / (1u << 20);
        std::printf("%zu %s (%.0f MiB in the page cache), median of %d runs:\n", selection.books.size(), selection.name,
            mib, runs);
        std::printf("  package preparation:  %.3f s (%.0f MiB/s), %.2f CPU-s, peak resident memory %.1f MiB\n",
            result.preparation, mib / result.preparation, result.cpu, result.peakKiB / 1024.0);
        std::printf("  openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", result.digest, mib / result.digest);
        std::printf(
            "  ratio preparation/openssl: %.3f (goal at most 1.1, aim 0.8)\n", result.preparation / result.digest);
        std::fflush(stdout);
    }

    if (only.empty()) {
        // Both sets in one selection, as hard links: twice the bytes, the same books.
        const auto both = work / "Both";
        for (const auto& selection : selections) {
            const auto folder = both / selection.folder.filename();
            std::filesystem::create_directories(folder);
            for (const auto& book : selection.books)
                std::filesystem::create_hard_link(book, folder / book.filename());
        }
        prepare(both, temporary); // the new half of the cache
        const auto whole = prepare(both, temporary);
        const double total = static_cast<double>(smallCount * smallBytes + largeCount * largeBytes) / (1u << 20);
        std::printf("peak resident memory of a preparation of %.0f MiB (%zu books): %.1f MiB, of half that: %.1f MiB "
                    "(goal under 64 MiB, not growing with size)\n",
            total, smallCount + largeCount, whole.peakKiB / 1024.0, peakHalf / 1024.0);
    }

    if (!keep)
        std::filesystem::remove_all(work);
    else
        std::fprintf(stderr, "package_bench: kept %s\n", work.c_str());
    return 0;
}
