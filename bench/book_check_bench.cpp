// The single-book check of a PDF against `qpdf --show-npages` on the same file, both run as
// programs and alternated in one run: `tarnquill-send scan BOOK` opens the book, reads its
// cross-reference table and walks its page tree to the first page, where qpdf reads the same
// table and the page count. Measured on a generated flat tree of a million pages, and on the
// real PDFs given (the PGF manual, where it is installed). Prints the median wall time of each,
// their ratio and the peak resident memory of each.
//   book_check_bench [--runs N] [--pages N] [--pdf PATH]... [--program PATH-TO-tarnquill-send]
#include "Median.h"
#include "TimedRun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "book_check_bench: %s\n", what.c_str());
    std::exit(1);
}

using bench::Run;

// One run of `arguments`, its output thrown away; found on PATH unless it names a file.
Run run(std::vector<std::string> arguments)
{
    const auto ran = bench::runQuietly(arguments);
    if (!ran)
        die("cannot run " + arguments[0] + " " + arguments[1] + " " + arguments.back() + " or it failed");
    return *ran;
}

// A PDF whose one page-tree node holds `pages` pages, each an object of its own, with a correct
// cross-reference table; written as it is made, so the benchmark's own memory stays small.
void writeFlatPdf(const std::filesystem::path& path, long pages)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        die("cannot create " + path.native());
    std::vector<long> offsets;
    offsets.reserve(static_cast<std::size_t>(pages) + 2);
    std::fputs("%PDF-1.4\n", out);
    offsets.push_back(std::ftell(out));
    std::fputs("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n", out);
    offsets.push_back(std::ftell(out));
    std::fprintf(out, "2 0 obj\n<< /Type /Pages /Count %ld /Kids [", pages);
    for (long page = 0; page < pages; ++page)
        std::fprintf(out, "%ld 0 R ", page + 3);
    std::fputs("] >>\nendobj\n", out);
    for (long page = 0; page < pages; ++page) {
        offsets.push_back(std::ftell(out));
        std::fprintf(out, "%ld 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>\nendobj\n", page + 3);
    }
    const long xref = std::ftell(out);
    std::fprintf(out, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size() + 1);
    for (long at : offsets)
        std::fprintf(out, "%010ld 00000 n \n", at);
    std::fprintf(out, "trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets.size() + 1, xref);
    if (std::fclose(out) != 0)
        die("cannot write " + path.native());
}

void compare(const std::string& program, const std::filesystem::path& pdf, int runs)
{
    const auto size = std::filesystem::file_size(pdf);
    std::printf("%s (%.1f MiB)\n", pdf.c_str(), static_cast<double>(size) / (1 << 20));
    // One of each warms the page cache; then they alternate, so drift in the machine's load
    // reaches both alike.
    run({ program, "scan", pdf.native() });
    run({ "qpdf", "--show-npages", pdf.native() });
    std::vector<double> checks, counts;
    long checkPeak = 0, countPeak = 0;
    for (int i = 0; i < runs; ++i) {
        const Run check = run({ program, "scan", pdf.native() });
        const Run count = run({ "qpdf", "--show-npages", pdf.native() });
        checks.push_back(check.seconds);
        counts.push_back(count.seconds);
        checkPeak = std::max(checkPeak, check.peakKiB);
        countPeak = std::max(countPeak, count.peakKiB);
    }
    const double check = median(checks);
    const double count = median(counts);
    std::printf("  tarnquill-send scan:  median %9.3f ms, peak RSS %7.1f MiB\n", check * 1e3, checkPeak / 1024.0);
    std::printf("  qpdf --show-npages:   median %9.3f ms, peak RSS %7.1f MiB\n", count * 1e3, countPeak / 1024.0);
    std::printf("  ratio scan/qpdf: time %.3f, peak memory %.3f (%d runs)\n", check / count,
        static_cast<double>(checkPeak) / static_cast<double>(countPeak), runs);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    long pages = 1'000'000;
    std::string program = TARNQUILL_SEND;
    std::vector<std::filesystem::path> real;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc)
            pages = std::max(1L, std::atol(argv[++i]));
        else if (std::strcmp(argv[i], "--pdf") == 0 && i + 1 < argc)
            real.emplace_back(argv[++i]);
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = argv[++i];
        else
            die("usage: book_check_bench [--runs N] [--pages N] [--pdf PATH]... [--program PATH-TO-tarnquill-send]");
    }
    const std::filesystem::path manual = "/usr/share/doc/texlive-doc/pgf/pgfmanual.pdf";
    if (real.empty() && std::filesystem::exists(manual))
        real.push_back(manual);

    const char* base = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(base && *base ? base : "/var/tmp") / "book-check-XXXXXX").native();
    if (!::mkdtemp(pattern.data()))
        die("cannot create a folder in " + pattern);
    const std::filesystem::path flat = std::filesystem::path(pattern) / "flat.pdf";
    std::fprintf(stderr, "book_check_bench: writing %ld pages to %s\n", pages, flat.c_str());
    writeFlatPdf(flat, pages);
    compare(program, flat, runs);
    std::filesystem::remove_all(pattern);
    for (const auto& pdf : real)
        compare(program, pdf, runs);
    return 0;
}
