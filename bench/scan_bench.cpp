// The selection scan against `find TREE -printf '%s\n'` over the same generated tree: 2000 books
// in 2000 folders plus 10,000 skipped files. Prints the median time of each and their ratio.
//   scan_bench [--runs N] [--keep]
#include "selection/SourceFolder.h"

#include "Median.h"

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

double findSeconds(const std::filesystem::path& root)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp takes pointers to mutable characters, hence this copy and the local arrays
    // instead of string literals.
    std::string tree = root.native();
    char find[] = "find";
    char format[] = "-printf";
    char pattern[] = "%s\n";
    char* argv[] = { find, tree.data(), format, pattern, nullptr };
    // The interval runs from before the spawn until find has been reaped, so it includes process
    // start-up and exit as well as the walk.
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "find", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "scan_bench: cannot run find\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "scan_bench: find failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        // A trailing --runs without a value falls through to the usage message; a value that is
        // not a number parses as 0 and is raised to 1.
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else {
            std::fprintf(stderr, "usage: scan_bench [--runs N] [--keep]\n");
            return 2;
        }
    }

    // mkdtemp replaces the X's in place, so from then on this string is the real folder's path,
    // which the clean-up at the end removes together with Library.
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

    if (!keep)
        std::filesystem::remove_all(pattern);
    else
        std::fprintf(stderr, "scan_bench: kept %s\n", root.c_str());
    return 0;
}
