/*
 * Runs the unpack command and the Library class against real package files in a Sandbox and checks
 * status, messages and what lands on disk. Packages come either from AirDropPackage::prepare, as a
 * sender makes them, or from craftPackage, which takes names as given. Most tests call unpack in
 * this process and capture its streams; those that could hang or need signals go through
 * unpackInChild, which forks and enforces a time limit. filesBelow then shows which entries were
 * left in the library.
 */
#include "package/AirDropPackage.h"
#include "package/FolderPackageFormat.h"
#include "package/Sandbox.h"
#include "package/Sha256.h"
#include "platform/FileDescriptor.h"
#include "selection/SourceFolder.h"
#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/Library.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;
    namespace format = FolderPackageFormat;

    // Compared with the whole of standard error, so a change of wording in the command must be
    // made here too.
    constexpr std::string_view invalidText
        = "Не удалось прочитать пакет папки. Отправьте его ещё раз из актуальной версии Tarnquill Sender.";
    constexpr std::string_view damagedText = "В пакете найдена повреждённая книга. Отправьте папку с Mac ещё раз.";

    struct Book {
        std::vector<std::string> path;
        std::vector<std::uint8_t> bytes;
    };

    // A package with any offer at all, as a hostile or broken sender could write it.
    std::filesystem::path craftPackage(const Sandbox& sandbox, const std::string& rootName,
        const std::vector<Book>& books, const std::vector<std::vector<std::string>>& directories = {})
    {
        // The offer takes the names as they are, while the byte counts come from the real data, so
        // a crafted package is wrong only in what the test chose.
        FolderTransferOffer offer;
        offer.rootName = rootName;
        offer.sourceID = std::string(64, 'f');
        for (const auto& book : books)
            offer.files.push_back({ .path = book.path, .byteCount = static_cast<std::int64_t>(book.bytes.size()) });
        offer.directories = directories;
        // Appears as the skipped count of 1 in the summary line of every successful unpack of a
        // crafted package.
        offer.unsupportedCount = 1;
        const auto path = sandbox / "crafted.vellistotransfer";
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        format::writeHeader(offer, fd.get());
        // The body follows the header in the order of offer.files: each book's bytes, then at once
        // its 32-byte SHA-256 digest.
        for (const auto& book : books) {
            EXPECT_EQ(::write(fd.get(), book.bytes.data(), book.bytes.size()), static_cast<ssize_t>(book.bytes.size()));
            auto digest = Sha256::of(book.bytes);
            EXPECT_EQ(::write(fd.get(), digest.data(), digest.size()), 32);
        }
        return path;
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    // Runs the command in this process. Both captures must start before the call and be collected
    // after it, as gtest allows one active capture per stream; braces fix the order, so status,
    // output and errors are gathered left to right.
    Run unpack(const std::filesystem::path& package, const std::filesystem::path& library)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = tarnquill::receive::unpack({ package.string(), "--library", library.string() });
        Run run { status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr() };
        return run;
    }

    // Every file below `folder`, as relative paths.
    std::vector<std::string> filesBelow(const std::filesystem::path& folder)
    {
        // Folders are listed as well as files, and a missing folder gives the same empty list as
        // an empty one. Links to directories are listed but not entered.
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        // Directory iteration has no fixed order, so the names are sorted to make them comparable
        // with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TEST(Unpack, ImportsEveryBookByteForByteAndCountsExistingOnes)
    {
        Sandbox sandbox;
        const auto a = sandbox.write("Полка/a.epub", patternBytes(3'000'000, 1));
        const auto b = sandbox.write("Полка/Глава/b.pdf", patternBytes(10, 2));
        std::filesystem::create_directories(sandbox / "Полка" / "empty");
        // The one unsupported file, which accounts for the skipped count of 1 in both runs.
        sandbox.write("Полка/notes.txt", { 1 });
        const std::array<std::uint8_t, 32> key {};
        const auto package = AirDropPackage::prepare(SourceFolder(sandbox / "Полка"), key, {}, {}, sandbox.root());

        const auto library = sandbox / "library";
        auto run = unpack(package.url, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Добавлено: 2 · Уже в библиотеке: 0 · Пропущено: 1\n");
        EXPECT_EQ(readAll(library / "Полка" / "a.epub"), readAll(a));
        EXPECT_EQ(readAll(library / "Полка" / "Глава" / "b.pdf"), readAll(b));
        EXPECT_TRUE(std::filesystem::is_directory(library / "Полка" / "empty"));
        EXPECT_EQ(filesBelow(library).size(), 5u); // Полка, a.epub, Глава, b.pdf, empty

        // Unpacking the same package again must recognise both books by name and content: nothing
        // is added, and the tree still has five entries, so no numbered copy or temporary file
        // appeared.
        run = unpack(package.url, library);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Добавлено: 0 · Уже в библиотеке: 2 · Пропущено: 1\n");
        EXPECT_EQ(filesBelow(library).size(), 5u);
        package.remove();
    }

    TEST(Unpack, NamesThatBreakTheRulesAreRefusedBeforeAnythingIsWritten)
    {
        struct Case {
            std::string_view name;
            std::string rootName;
            std::vector<std::string> path;
            std::vector<std::vector<std::string>> directories;
        };
        // 63 folders and the file name, 64 components in all, which must be over the depth limit.
        std::vector<std::string> tooDeep(64, "d");
        tooDeep.back() = "x.epub";
        const Case cases[] = {
            { .name = "root climbs out", .rootName = "..", .path = { "x.epub" }, .directories = {} },
            { .name = "root is the library", .rootName = ".", .path = { "x.epub" }, .directories = {} },
            { .name = "empty root", .rootName = "", .path = { "x.epub" }, .directories = {} },
            { .name = "root with a slash", .rootName = "a/../../b", .path = { "x.epub" }, .directories = {} },
            { .name = "absolute root", .rootName = "/tmp", .path = { "x.epub" }, .directories = {} },
            { .name = "book climbs out", .rootName = "r", .path = { "..", "..", "x.epub" }, .directories = {} },
            { .name = "book with a slash", .rootName = "r", .path = { "../x.epub" }, .directories = {} },
            { .name = "book with a NUL", .rootName = "r", .path = { std::string("x\0.epub", 7) }, .directories = {} },
            { .name = "book with a zero-width joiner",
                .rootName = "r",
                .path = { "a\u200Db.epub" },
                .directories = {} },
            { .name = "book without a path", .rootName = "r", .path = {}, .directories = {} },
            { .name = "book too deep", .rootName = "r", .path = tooDeep, .directories = {} },
            { .name = "folder climbs out", .rootName = "r", .path = { "x.epub" }, .directories = { { ".." } } },
            { .name = "folder of spaces", .rootName = "r", .path = { "x.epub" }, .directories = { { "   " } } },
            { .name = "empty folder path", .rootName = "r", .path = { "x.epub" }, .directories = { {} } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto package
                = craftPackage(sandbox, c.rootName, { { .path = c.path, .bytes = patternBytes(10) } }, c.directories);
            // The library sits one level inside "deep" so that an escape would be seen. A root of
            // ".." would put the book at deep/x.epub, and r/../../x.epub leads to the same place,
            // where the check below would list it.
            const auto library = sandbox / "deep" / "library";
            auto run = unpack(package, library);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string(invalidText) + "\n");
            // The library folder itself does get created before the names are refused, but it must
            // stay empty.
            EXPECT_EQ(filesBelow(sandbox / "deep"), std::vector<std::string> { "library" });
        }
    }

    TEST(Unpack, LinksInTheLibraryAreNeverFollowed)
    {
        // The link is tried at both levels the book path passes through, r and then sub, because
        // each folder on the way has to be checked and not just the first.
        for (const bool linkAtRoot : { true, false }) {
            SCOPED_TRACE(linkAtRoot ? "root folder is a link" : "sub-folder is a link");
            Sandbox sandbox;
            const auto outside = sandbox / "outside";
            std::filesystem::create_directories(outside);
            const auto library = sandbox / "library";
            std::filesystem::create_directories(library / "r");
            if (linkAtRoot) {
                // A link cannot be created over an existing name, so the plain folder made above
                // has to go first.
                std::filesystem::remove(library / "r");
                std::filesystem::create_directory_symlink(outside, library / "r");
            } else {
                std::filesystem::create_directory_symlink(outside, library / "r" / "sub");
            }
            const auto package
                = craftPackage(sandbox, "r", { { .path = { "sub", "x.epub" }, .bytes = patternBytes(10) } });
            auto run = unpack(package, library);
            EXPECT_EQ(run.status, 1);
            EXPECT_FALSE(run.err.empty());
            // The status alone would not prove the point: a book could have been written through
            // the link before the failure.
            EXPECT_TRUE(filesBelow(outside).empty());
        }
    }

    TEST(Unpack, ADamagedBookIsNotLeftBehind)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "good.epub" }, .bytes = patternBytes(100, 1) },
                { .path = { "bad.epub" }, .bytes = patternBytes(2'000'000, 2) },
                { .path = { "later.epub" }, .bytes = patternBytes(100, 3) } });
        auto bytes = readAll(package);
        FileDescriptor fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        // The index gives the position of each book's first byte, so the test need not know how
        // long the header is.
        const auto index = format::readIndex(fd.get());
        // Flips one bit in the last of the 2,000,000 bytes of bad.epub. Length and header stay
        // valid, so the damage can be noticed only by the digest, after the whole book has been
        // read and possibly written.
        bytes[index.offsets[1] + 1'999'999] ^= 0x80;
        const auto damaged = sandbox.write("damaged.vellistotransfer", bytes);

        auto run = unpack(damaged, sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(damagedText) + "\n");
        // The import stops at the damaged book: good.epub, finished earlier, is kept, while
        // bad.epub leaves neither a file nor a temporary one and later.epub is not reached.
        EXPECT_EQ(filesBelow(sandbox / "library"), (std::vector<std::string> { "r", "r/good.epub" }));
        EXPECT_EQ(readAll(sandbox / "library" / "r" / "good.epub"), patternBytes(100, 1));
    }

    TEST(Unpack, MalformedPackagesAreInvalidAndWriteNothing)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(1000) } });
        auto bytes = readAll(package);
        // Removes the last byte of the digest that closes the package, so the file is one byte
        // shorter than its header implies.
        bytes.pop_back();
        auto run = unpack(sandbox.write("short.vellistotransfer", bytes), sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(invalidText) + "\n");
        EXPECT_TRUE(filesBelow(sandbox / "library").empty());

        run = unpack(sandbox / "missing.vellistotransfer", sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.err.empty());
        // The package on disk is still whole, since only the copy in memory was cut. The missing
        // option is thus the sole reason to fail, and it gives status 2 rather than the 1 of a
        // failed unpack.
        EXPECT_EQ(tarnquill::receive::unpack({ package.string() }), 2); // no --library
    }

    // Spins until `done` holds, for at most 30 s (a hang guard, not a wait for a deadline).
    bool eventually(const std::function<bool()>& done)
    {
        // The steady clock does not jump when the system time is changed.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    struct ChildRun {
        bool ended; // before the hang guard killed it
        int status; // as waitpid gives it
        std::string err;
    };

    // unpack in a child process writing to `out`, so that a hang is a failure rather than a stuck
    // test. `meanwhile` runs with the child's id before its standard error is read to the end.
    ChildRun unpackInChild(
        const tarnquill::receive::Arguments& arguments, int out, const std::function<void(pid_t)>& meanwhile = {})
    {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        // Text still buffered here would be copied by fork and written a second time by the child,
        // into `out`.
        std::cout.flush();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Readable through /proc by the test, even after a test in this process held a key.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // The child must leave through _exit, or it would return into gtest and run the
            // remaining tests a second time. _exit does not flush C++ streams, hence the explicit
            // flush before it.
            const int status = tarnquill::receive::unpack(arguments);
            std::cout.flush();
            ::_exit(status);
        }
        ::close(err[1]);
        // The parent has closed its own write end by now. Otherwise read would never see the end
        // of the pipe, and every run would last until the time limit.
        if (meanwhile)
            meanwhile(pid);
        ChildRun run { .ended = false, .status = 0, .err = {} };
        // The limit starts after `meanwhile` returns, so time spent there does not count against
        // it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // The remaining time is worked out anew on each round, so a child that keeps writing
            // small pieces cannot extend the 30 s.
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            pollfd ready { .fd = err[0], .events = POLLIN, .revents = 0 };
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
                break;
            char buffer[512];
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            // A read of 0 means the child has closed its standard error, which normally happens as
            // it exits. That is what counts as ended.
            if (n <= 0) {
                run.ended = true;
                break;
            }
            run.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err[0]);
        // waitpid below has no time limit, so a child that is still running must be killed first.
        // It is reaped on both paths and leaves no zombie.
        if (!run.ended)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
        return run;
    }

    TEST(Unpack, OnlyARegularFileIsReadAsAPackage)
    {
        Sandbox sandbox;
        ASSERT_EQ(::mkfifo((sandbox / "pipe.vellistotransfer").c_str(), 0644), 0);
        std::filesystem::create_directories(sandbox / "folder.vellistotransfer");
        const FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // Each path is a different trap: a pipe without a writer blocks a plain open for reading,
        // a folder can be opened but not read, and /dev/zero never ends. This is why the command
        // runs in a child here.
        for (const std::string& path : { (sandbox / "pipe.vellistotransfer").string(),
                 (sandbox / "folder.vellistotransfer").string(), std::string("/dev/zero") }) {
            SCOPED_TRACE(path);
            const auto run = unpackInChild({ path, "--library", (sandbox / "library").string() }, devNull.get());
            ASSERT_TRUE(run.ended) << "unpack hung";
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
            EXPECT_EQ(run.err, path + ": not a package file (a folder, pipe or device)\n");
            EXPECT_TRUE(filesBelow(sandbox / "library").empty());
        }
    }

    // An unpack that cannot go on (here: its summary line waits for a reader that never reads)
    // takes the first interrupt as a request to stop and ends at the second.
    TEST(Unpack, ASecondInterruptEndsAStuckUnpack)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(10) } });
        int out[2];
        // Non-blocking for now, so that filling the pipe ends with an error instead of stopping
        // the test itself.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
        const std::vector<char> filler(4096, 'x');
        // On Linux, writes of up to 4096 bytes go into a pipe whole or not at all, so when one
        // fails no smaller gap has been half filled.
        while (::write(out[1], filler.data(), filler.size()) > 0) { }
        // Clears O_NONBLOCK again. The flag belongs to the open pipe, which the child shares after
        // fork, and with it set the child's write would fail at once instead of waiting.
        ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

        // Reads one value from a /proc file of the child: the rest of the first line starting with
        // `key`, or the whole first line if `key` is empty. For a blocked process the syscall file
        // starts with the call number and its arguments in hex, so on x86-64 a write to standard
        // output reads "1 0x1 ...".
        auto field = [](pid_t pid, const std::string& file, const std::string& key) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
            std::string line;
            while (std::getline(in, line)) {
                if (key.empty())
                    return line;
                if (line.rfind(key, 0) == 0)
                    return line.substr(key.size());
            }
            return std::string();
        };
        // Waiting in a write to its standard output.
        auto blockedWriting
            = [&](pid_t pid) { return field(pid, "syscall", "").rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0; };
        // SigCgt is a hex mask of the signals that have a handler, with signal n at bit n - 1.
        // SIGTERM is 15, so it is bit 14, or 0x4000.
        auto catchesTerm = [&](pid_t pid) {
            return (std::stoull(field(pid, "status", "SigCgt:"), nullptr, 16) >> (SIGTERM - 1)) & 1;
        };
        // Recorded inside the callback and checked after the run, so that the child is always
        // reaped even if a wait fails.
        bool stuck = false;
        bool handled = false;
        const auto run
            = unpackInChild({ package.string(), "--library", (sandbox / "library").string() }, out[1], [&](pid_t pid) {
                  // The first signal waits until the child is stuck. The second must wait until
                  // the first has been handled, because two pending SIGTERMs merge into one and
                  // the child would then see a single interrupt.
                  stuck = eventually([&] { return blockedWriting(pid); });
                  ::kill(pid, SIGTERM);
                  // The first one has been taken once the handler is gone and the write waits again.
                  handled = eventually([&] { return !catchesTerm(pid) && blockedWriting(pid); });
                  ::kill(pid, SIGTERM);
              });
        ::close(out[0]);
        ::close(out[1]);
        // The read end stayed open during the whole run; closing it earlier would have made the
        // blocked write fail and freed the child.
        EXPECT_TRUE(stuck);
        EXPECT_TRUE(handled);
        ASSERT_TRUE(run.ended) << "unpack outlived two interrupts";
        // Death by the signal itself, not an exit with a status, shows that the default action was
        // back in force for the second SIGTERM.
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << run.status;
    }

    TEST(Library, ADifferentBookUnderTheSameNameIsKeptBesideTheOldOne)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        sandbox.write("library/r/Book.epub", patternBytes(10, 1));
        // Seed 1 is already in the library. The first book, seed 2, differs and becomes "Book
        // 2.epub"; the second equals that new file and counts as present; the third, seed 3,
        // matches neither and becomes "Book 3.epub". That makes two added and one existing, so
        // numbered names are compared too.
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) },
                { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) },
                { .path = { "Book.epub" }, .bytes = patternBytes(10, 3) } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Добавлено: 2 · Уже в библиотеке: 1 · Пропущено: 1\n");
        EXPECT_EQ(readAll(library / "r" / "Book.epub"), patternBytes(10, 1));
        EXPECT_EQ(readAll(library / "r" / "Book 2.epub"), patternBytes(10, 2));
        EXPECT_EQ(readAll(library / "r" / "Book 3.epub"), patternBytes(10, 3));
    }

    // Something that is not a file under the book's name is never opened in a way that can block:
    // the book goes beside it.
    TEST(Library, APipeUnderTheSameNameIsPassedBy)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        std::filesystem::create_directories(library / "r");
        // With nobody at the other end, a blocking open of this pipe would not return. unpack runs
        // in this process here, so such an open would hang the test.
        ASSERT_EQ(::mkfifo((library / "r" / "Book.epub").c_str(), 0644), 0);
        const auto package = craftPackage(sandbox, "r", { { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAll(library / "r" / "Book 2.epub"), patternBytes(10, 2));
    }

    TEST(Library, AnAbandonedBookLeavesNoTemporaryFile)
    {
        Sandbox sandbox;
        // Uses the Library directly, since a writer dropped halfway cannot be arranged through the
        // command line.
        tarnquill::receive::Library library(sandbox / "library");
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files = { { .path = { "a.epub" }, .byteCount = 3 } };
        library.prepare(offer);
        {
            auto writer = library.begin(offer, 0);
            // All 3 announced bytes are written, yet the writer goes out of scope without being
            // told to finish. A full byte count alone must not turn the temporary file into a
            // book.
            writer->write(patternBytes(3));
            EXPECT_EQ(filesBelow(sandbox / "library").size(), 2u); // r and the temporary file
        }
        EXPECT_EQ(filesBelow(sandbox / "library"), std::vector<std::string> { "r" });
        // The offer holds one file, so 0 is the only valid index.
        EXPECT_THROW(library.begin(offer, 1), std::out_of_range);
    }

} // namespace
} // namespace vellisto
