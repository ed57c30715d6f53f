// The selection scan against `find TREE -printf '%s\n'` over the same generated tree: 2000 books
// in 2000 folders plus 10,000 skipped files. Prints the median time of each and their ratio.
// Then `tarnquill-send scan TREE` as a program, start-up included, against find the same way.
//   scan_bench [--runs N] [--keep] [--program TARNQUILL-SEND]...
#include "selection/SourceFolder.h"

#include "Median.h"
#include "TimedRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Builds a throwaway tree of books and notes, then times two ways of walking it: constructing a
// SourceFolder inside this process, and running find as a child process. After one untimed pass of
// each, main alternates the two timers and compares the medians of their wall-clock times. The
// counts that makeTree produces are repeated as literals in scanSeconds, so a change to the tree's
// shape must be made in both places.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// 40 shelves of 49 sub-folders each: 2000 folders, one book and five other files in each.
void makeTree(const std::filesystem::path& root)
{
    const std::string chapter(4096, 'x');
    int folder = 0;
    // The counter is captured by reference, so numbering runs on across shelves and its parity
    // picks the extension: folder 0 gets "Book 0.pdf", folder 1 gets "Book 1.epub".
    auto fill = [&](const std::filesystem::path& at) {
        std::filesystem::create_directories(at);
        std::ofstream(at / ("Book " + std::to_string(folder) + (folder % 2 ? ".epub" : ".pdf"))) << chapter;
        for (int k = 0; k < 5; ++k)
            std::ofstream(at / ("notes " + std::to_string(k) + ".txt")) << "n";
        ++folder;
    };
    // Each shelf holds a book itself as well as its sub-folders: 40 × (1 + 49) = 2000 folders and
    // books, and 2000 × 5 = 10,000 notes.
    for (int shelf = 0; shelf < 40; ++shelf) {
        const auto shelfPath = root / ("Shelf " + std::to_string(shelf));
        fill(shelfPath);
        for (int sub = 0; sub < 49; ++sub)
            fill(shelfPath / ("Series " + std::to_string(sub)));
    }
}

double scanSeconds(const std::filesystem::path& root)
{
    const auto start = Clock::now();
    const vellisto::SourceFolder selection(root);
    const auto end = Clock::now();
    // Checked after the clock has stopped, so it adds nothing to the timing. The root holds no
    // book of its own and is not among the 2000 directories expected.
    if (selection.files.size() != 2000 || selection.directories.size() != 2000 || selection.unsupportedCount != 10000) {
        std::fprintf(stderr, "scan_bench: unexpected scan result\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

// One run of a program (see TimedRun.h); a failure ends the benchmark.
bench::Run spawned(std::vector<std::string> arguments)
{
    const auto ran = bench::runQuietly(arguments);
    if (!ran) {
        std::fprintf(stderr, "scan_bench: cannot run %s or it failed\n", arguments[0].c_str());
        std::exit(1);
    }
    return *ran;
}

bench::Run findRun(const std::filesystem::path& root)
{
    return spawned({ "find", root.native(), "-printf", "%s\n" });
}

double findSeconds(const std::filesystem::path& root)
{
    return findRun(root).seconds;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    bool keep = false;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            programs.emplace_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: scan_bench [--runs N] [--keep] [--program TARNQUILL-SEND]...\n");
            return 2;
        }
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "scan-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) {
        std::perror("scan_bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path root = std::filesystem::path(pattern) / "Library";
    std::fprintf(stderr, "scan_bench: generating %s\n", root.c_str());
    makeTree(root);

    // Both warm the same page and inode caches first; then they alternate, so drift in the
    // machine's load reaches both alike.
    scanSeconds(root);
    findSeconds(root);
    std::vector<double> scans, finds;
    for (int i = 0; i < runs; ++i) {
        scans.push_back(scanSeconds(root));
        finds.push_back(findSeconds(root));
    }
    const double scan = median(scans);
    const double find = median(finds);
    std::printf("scan: median %.3f ms over %d runs\n", scan * 1e3, runs);
    std::printf("find -printf '%%s\\n': median %.3f ms over %d runs\n", find * 1e3, runs);
    std::printf("ratio scan/find: %.3f (target at most 1.0)\n", scan / find);

    // The command as a script runs it, start-up included: each program given (the one of the
    // build tree when none is) against find, alternating, with the peak memory of each.
    if (programs.empty())
        programs.push_back(
            (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "tarnquill-send")
                .native());
    // The same for a folder of one book: the start-up alone.
    const auto single = std::filesystem::path(pattern) / "One book";
    std::filesystem::create_directories(single);
    std::ofstream(single / "Book.pdf") << "%PDF-1.4\n";
    for (const auto& tree : { root, single }) {
        for (const auto& program : programs) {
            std::vector<double> commands, peers;
            long commandPeak = 0, peerPeak = 0;
            spawned({ program, "scan", tree.native() });
            for (int i = 0; i < runs; ++i) {
                const auto command = spawned({ program, "scan", tree.native() });
                const auto peer = findRun(tree);
                commands.push_back(command.seconds);
                peers.push_back(peer.seconds);
                commandPeak = std::max(commandPeak, command.peakKiB);
                peerPeak = std::max(peerPeak, peer.peakKiB);
            }
            std::printf("%s scan %s: median %.3f ms, peak resident memory %.1f MiB; find: median %.3f ms, "
                        "%.1f MiB; ratio %.3f\n",
                program.c_str(), tree == root ? "of the tree" : "of one book", median(commands) * 1e3,
                commandPeak / 1024.0, median(peers) * 1e3, peerPeak / 1024.0, median(commands) / median(peers));
        }
    }

    if (!keep)
        std::filesystem::remove_all(pattern);
    else
        std::fprintf(stderr, "scan_bench: kept %s\n", root.c_str());
    return 0;
}
