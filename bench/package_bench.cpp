// Package preparation against `openssl dgst -sha256` over the same books, both reading from the
// page cache: the package must cost little more than hashing the books once. Also prints the
// peak resident memory of a preparation of half the books and of all of them, which must be
// small and the same for both.
//   package_bench [--gib N] [--runs N] [--keep]
#include "package/AirDropPackage.h"
#include "package/UserFolders.h"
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

constexpr std::size_t bookBytes = 240u << 20; // under the 250 MiB limit of one book

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "package_bench: %s\n", what);
    std::exit(1);
}

std::vector<std::filesystem::path> makeBooks(const std::filesystem::path& folder, double gib)
{
    const auto count = static_cast<std::size_t>(std::max(1.0, gib * (1u << 30) / bookBytes + 0.999));
    std::filesystem::create_directories(folder);
    std::vector<std::uint8_t> piece(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    std::vector<std::filesystem::path> books;
    for (std::size_t b = 0; b < count; ++b) {
        auto path = folder / ("Book " + std::to_string(b) + ".epub");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot create a book");
        for (std::size_t written = 0; written < bookBytes; written += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); i += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&piece[i], &x, 8);
            }
            if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                die("cannot write a book");
        }
        ::close(fd);
        books.push_back(path);
    }
    return books;
}

struct Preparation {
    double seconds;
    long peakKiB;
};

// In a child process, so that its peak resident memory is its own.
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
            const auto package = vellisto::AirDropPackage::prepare(source, key, {}, {}, temporary);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            package.remove();
            if (::write(pipeFds[1], &seconds, sizeof seconds) != sizeof seconds)
                ::_exit(1);
            ::_exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "package_bench: %s\n", error.what());
            ::_exit(1);
        }
    }
    ::close(pipeFds[1]);
    double seconds = 0;
    const bool got = ::read(pipeFds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("preparation failed");
    return { seconds, usage.ru_maxrss };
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
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("openssl failed");
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    double gib = 2.0;
    int runs = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gib") == 0 && i + 1 < argc)
            gib = std::max(0.25, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else {
            std::fprintf(stderr, "usage: package_bench [--gib N] [--runs N] [--keep]\n");
            return 2;
        }
    }

    // The per-user temporary folder is on disk, like the packages the application writes.
    std::string pattern = (vellisto::user_folders::temporaryFolder() / "package-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        die("mkdtemp");
    const std::filesystem::path work = pattern;
    const auto all = work / "All";
    const auto half = work / "Half";
    const auto temporary = work / "tmp";
    std::filesystem::create_directories(temporary);
    std::fprintf(stderr, "package_bench: generating %.2f GiB of books in %s\n", gib, all.c_str());
    const auto books = makeBooks(all, gib);
    // The same files again under a second folder (hard links), for the half-size preparation.
    std::filesystem::create_directories(half);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, books.size() / 2); ++i)
        std::filesystem::create_hard_link(books[i], half / books[i].filename());

    // Warm the page cache for both; then alternate, so drift in the machine's load reaches both.
    opensslSeconds(books);
    prepare(all, temporary);
    std::vector<double> preparations, digests;
    long peakAll = 0;
    for (int i = 0; i < runs; ++i) {
        const auto run = prepare(all, temporary);
        preparations.push_back(run.seconds);
        peakAll = std::max(peakAll, run.peakKiB);
        digests.push_back(opensslSeconds(books));
    }
    const long peakHalf = prepare(half, temporary).peakKiB;

    const double total = static_cast<double>(books.size() * bookBytes) / (1u << 20);
    const double preparation = median(preparations);
    const double digest = median(digests);
    std::printf("books: %zu, %.0f MiB in the page cache\n", books.size(), total);
    std::printf(
        "package preparation: median %.3f s (%.0f MiB/s) over %d runs\n", preparation, total / preparation, runs);
    std::printf("openssl dgst -sha256: median %.3f s (%.0f MiB/s) over %d runs\n", digest, total / digest, runs);
    std::printf("ratio preparation/openssl: %.3f (target at most 1.25)\n", preparation / digest);
    std::printf("peak resident memory of a preparation: %.1f MiB for %.0f MiB, %.1f MiB for %.0f MiB "
                "(target under 64 MiB, not growing with size)\n",
        peakAll / 1024.0, total, peakHalf / 1024.0, total * static_cast<double>(books.size() / 2) / books.size());

    if (!keep)
        std::filesystem::remove_all(work);
    else
        std::fprintf(stderr, "package_bench: kept %s\n", work.c_str());
    return 0;
}
