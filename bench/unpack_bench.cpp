// Unpacking many small books onto the disk: `tarnquill-receive unpack` of a package of 2,000
// books of 20 KiB into a fresh library, against `tar x` of the same books followed by an fsync of
// each file it wrote (the benchmark opens and syncs them, inside the clock), alternating, in one
// run. Both write into the work folder (the per-user temporary folder, or --in DIR), so they meet
// the same file system; the package and the tar file are in the page cache. Prints the ratio of
// the median times (ours / tar's) and the peak memory of both.
//
//   unpack_bench [--runs R] [--books N] [--kib K] [--in DIR]

#include "EndToEnd.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One timed round. For tar, `seconds` also covers the syncing done by this process, while `usage`
// describes the child process alone.
struct Run {
    double seconds = 0;
    bench::Usage usage;
};

// Returns the first entry the iterator yields. Directory order is unspecified, so the answer is
// definite only while the folder holds a single entry, as the package output folder is meant to.
// An empty folder throws.
fs::path onlyEntry(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        return entry.path();
    throw std::runtime_error("nothing in " + folder.native());
}

// Runs an untimed preparation step to its end. The failure message reads `arguments[1]`, so a
// caller must pass at least a program and one argument.
void run(const std::vector<std::string>& arguments, const fs::path& errors)
{
    auto child = bench::Child::spawn(
        arguments, bench::Stream::null(), bench::Stream::null(), bench::Stream::file(errors.native()));
    if (!child.wait().succeeded())
        throw std::runtime_error(arguments[0] + " " + arguments[1] + " failed: see " + errors.native());
}

Run unpackOnce(const fs::path& receive, const fs::path& package, const fs::path& library, const fs::path& errors)
{
    // Clearing the previous round's library stays outside the clock, and gives every round a fresh
    // one. On the first round there is nothing to remove, which is no error.
    fs::remove_all(library);
    Run result;
    const auto begin = bench::Clock::now();
    auto child = bench::Child::spawn(
        { receive.native(), "unpack", package.native(), "--library", library.native(), "--quiet" },
        bench::Stream::null(), bench::Stream::null(), bench::Stream::file(errors.native()));
    result.usage = child.wait();
    // The clock stops once the child has ended, so starting the process counts too, as it does for
    // tar.
    result.seconds = bench::secondsSince(begin);
    if (!result.usage.succeeded())
        throw std::runtime_error("tarnquill-receive unpack failed: see " + errors.native());
    return result;
}

Run tarOnce(const fs::path& archive, const fs::path& into, const fs::path& errors)
{
    fs::remove_all(into);
    // tar's -C needs a folder that already exists, so it is made again after the removal, before
    // the clock starts.
    fs::create_directories(into);
    Run result;
    const auto begin = bench::Clock::now();
    auto child = bench::Child::spawn({ "tar", "xf", archive.native(), "-C", into.native() }, bench::Stream::null(),
        bench::Stream::null(), bench::Stream::file(errors.native()));
    result.usage = child.wait();
    // fsync acts on the file, not on the descriptor that wrote it, so reopening read-only is
    // enough to flush what tar left in the page cache. Folders are skipped. The walk and the opens
    // count in tar's time.
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        if (!entry.is_regular_file())
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            throw std::runtime_error("cannot sync " + entry.path().native());
        ::close(fd);
    }
    result.seconds = bench::secondsSince(begin);
    if (!result.usage.succeeded())
        throw std::runtime_error("tar x failed: see " + errors.native());
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::size_t books = 2000;
    std::size_t kib = 20;
    std::string in;
    // Options are taken in pairs; a last one without its value is left for the check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--runs")
            runs = std::max(1, std::stoi(value));
        else if (option == "--books")
            books = std::clamp<std::size_t>(std::stoul(value), 1, 100000);
        else if (option == "--kib")
            kib = std::clamp<std::size_t>(std::stoul(value), 1, 1 << 20);
        else if (option == "--in")
            in = value;
        else {
            std::fprintf(stderr, "usage: unpack_bench [--runs R] [--books N] [--kib K] [--in DIR]\n");
            return 2;
        }
    }
    // The program's name plus whole pairs makes argc odd. With `--runs 3 --kib` argc is 4: the
    // loop takes the first pair, stops at i = 3, and `--kib` is reported here.
    if (argc % 2 == 0) {
        std::fprintf(stderr, "unpack_bench: %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    // Must come before the work folder is made, since TMPDIR decides where that goes.
    if (!in.empty())
        ::setenv("TMPDIR", in.c_str(), 1);

    try {
        const auto programs = bench::Programs::inBuildTree();
        bench::WorkFolder work("unpack-bench");
        const auto folder = work.path / "Books";
        // `kib << 10` turns KiB into bytes: 20 becomes 20480.
        bench::makeBooks(folder, books, kib << 10, 0x2545f4914f6cdd1dull, work.path / "stream");
        fs::remove(work.path / "stream");
        const auto packages = work.path / "package";
        fs::create_directories(packages);
        run({ programs.send.native(), "package", folder.native(), "--output", packages.native(), "--quiet" },
            work.path / "package.err");
        const auto package = onlyEntry(packages);
        const auto archive = work.path / "books.tar";
        // With -C the archive holds names relative to the work folder, starting at `Books`, so
        // extraction lands inside whichever folder `tarOnce` gives it.
        run({ "tar", "cf", archive.native(), "-C", work.path.native(), "Books" }, work.path / "tar.err");
        // Both inputs exist now, so the source books can go before timing starts.
        fs::remove_all(folder);

        std::printf("%zu books of %zu KiB into %s, %d runs each, alternating\n", books, kib, work.path.c_str(), runs);
        std::vector<Run> ours, theirs;
        // Alternating spreads any drift in the machine's speed over both sides instead of charging
        // it to one.
        for (int r = 0; r < runs; ++r) {
            ours.push_back(unpackOnce(programs.receive, package, work.path / "library", work.path / "unpack.err"));
            std::printf("  tarnquill-receive unpack:     %8.3f s\n", ours.back().seconds);
            std::fflush(stdout);
            theirs.push_back(tarOnce(archive, work.path / "tar", work.path / "tar.err"));
            std::printf("  tar x + fsync of each file:   %8.3f s\n", theirs.back().seconds);
            std::fflush(stdout);
        }
        // Each round clears only its own side's earlier output, so the last round's trees are
        // still here.
        fs::remove_all(work.path / "library");
        fs::remove_all(work.path / "tar");
        auto times = [](const std::vector<Run>& rs) {
            std::vector<double> values;
            for (const auto& r : rs)
                values.push_back(r.seconds);
            return median(values);
        };
        auto peak = [](const std::vector<Run>& rs) {
            // Memory is the largest peak of any round, not a median; 2048 KiB gives 2.0 MiB.
            long peakKiB = 0;
            for (const auto& r : rs)
                peakKiB = std::max(peakKiB, r.usage.peakKiB);
            return double(peakKiB) / 1024;
        };
        const double a = times(ours), b = times(theirs);
        std::printf("  median: unpack %.3f s (%.0f books/s), tar x + fsync %.3f s (%.0f books/s)\n", a,
            double(books) / a, b, double(books) / b);
        // Below 1 means unpack was faster: 0.9 s against 1.0 s prints 0.900.
        std::printf("  ratio (unpack / tar x + fsync): %.3f  (goal at most 1.2)\n", a / b);
        std::printf("  peak memory: tarnquill-receive %.1f MiB, tar %.1f MiB\n", peak(ours), peak(theirs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unpack_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
