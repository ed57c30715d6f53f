/*
 * Builds folder packages, most of them by hand so that they can hold things a real selection would
 * not, runs the receiving side on them, and compares exit status, printed text and the resulting
 * library tree with what is expected. The path is usually craftPackage or PackageFile::prepare,
 * then unpack in this process with its output captured, then filesBelow and readAll on the
 * library. Tests that could hang, or that need signals or a preloaded library, run the command in
 * a forked child or spawn the real program under a 30 second guard. The Library tests skip the
 * package file and pass a FolderTransferOffer straight to check, prepare and begin. Tests work in
 * a Sandbox of their own, and the order of calls inside one matters, since later steps build on
 * the files earlier ones left.
 */
#include "package/FolderPackageFormat.h"
#include "package/PackageFile.h"
#include "package/Sha256.h"
#include "platform/FileDescriptor.h"
#include "selection/SourceFolder.h"
#include "support/Sandbox.h"
#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/Library.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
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

    // The command prints this one text for a package refused as a whole, whichever rule it breaks.
    // Library::check reports the same breaches with more specific texts, see limitText and
    // pathText.
    constexpr std::string_view invalidText
        = "Couldn’t read the folder package. Send it again from the latest version of Tarnquill Sender.";
    // Stands for a package whose layout is right but where a book's bytes do not match the digest
    // that follows them. Books stored before the damaged one stay, so it can come after a summary
    // that counts additions.
    constexpr std::string_view damagedText
        = "The package contains a damaged book. Send the folder from your computer again.";

    // One book to put in a crafted package. The path is a list of components below the package's
    // root folder, and nothing here checks them, so a component may hold a slash, be ".." or the
    // list may be empty.
    struct Book {
        std::vector<std::string> path;
        std::vector<std::uint8_t> bytes;
    };

    // A package with any offer at all, as a hostile or broken sender could write it.
    std::filesystem::path craftPackage(const Sandbox& sandbox, const std::string& rootName,
        const std::vector<Book>& books, const std::vector<std::vector<std::string>>& directories = {},
        std::int64_t unsupported = 1)
    {
        // The default of one unsupported item is why most summaries expected below end in
        // "Skipped: 1", although no file was really skipped.
        FolderTransferOffer offer;
        offer.rootName = rootName;
        offer.sourceID = std::string(64, 'f');
        // The sizes in the header come from the real byte vectors, so header and body agree, and a
        // test that wants damage has to change the finished file.
        for (const auto& book : books)
            offer.files.push_back({ .path = book.path, .byteCount = static_cast<std::int64_t>(book.bytes.size()) });
        offer.directories = directories;
        offer.unsupportedCount = unsupported;
        const auto path = sandbox / "crafted.vellistotransfer";
        // The name is fixed and the file is truncated, so a second call in the same sandbox
        // replaces the first package. Tests that need several variants read the bytes back and
        // write the changed copies under other names.
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        format::writeHeader(offer, fd.get());
        // The body follows the header in the order of the offer: a book's bytes, then the 32 bytes
        // of its SHA-256, with nothing between books. Three books of 100, 5000 and 100 bytes thus
        // take 5200 + 96 bytes after the header.
        for (const auto& book : books) {
            EXPECT_EQ(::write(fd.get(), book.bytes.data(), book.bytes.size()), static_cast<ssize_t>(book.bytes.size()));
            auto digest = Sha256::of(book.bytes);
            EXPECT_EQ(::write(fd.get(), digest.data(), digest.size()), 32);
        }
        return path;
    }

    // What a caller of the command can observe: its exit status and the two output streams, kept
    // apart because the summary goes to one and the reason for a failure to the other.
    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    // Runs the command in this process, which is quick but leaves no way out of a hang. Tests
    // where it might block for good use unpackInChild or runProgram instead.
    Run unpack(const std::filesystem::path& package, const std::filesystem::path& library)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The status is stored first so that the captures are collected only after the command has
        // returned. Both captures have to be ended before the next run, because gtest allows one
        // capture per stream at a time.
        int status = tarnquill::receive::unpack({ package.string(), "--library", library.string() });
        Run run { status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr() };
        return run;
    }

    // Every file below `folder`, as relative paths.
    std::vector<std::string> filesBelow(const std::filesystem::path& folder)
    {
        // Folders are listed as well as files, and a folder that does not exist gives the same
        // empty list as an empty one. Tests that care about the difference ask
        // std::filesystem::exists themselves.
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder))
            return names;
        // The iterator does not descend into links. relative() does resolve them, so a link is
        // listed by where it points and not by its own name, which is why the tests with links in
        // the listed tree compare the number of entries.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        // Directory order is unspecified, so the names are sorted by byte value to be compared
        // with literal lists. Uppercase comes before lowercase, and "Same 2.epub" before
        // "Same.epub", as a space is less than a dot.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The one full round trip with a package made by the sending code. The second run shows that
    // importing again is harmless to the library: books already there are recognised by content
    // and counted, not stored beside themselves.
    TEST(Unpack, ImportsEveryBookByteForByteAndCountsExistingOnes)
    {
        Sandbox sandbox;
        // Three million bytes make the book far larger than a small read buffer, so the copy has
        // to be put together from several pieces. The names outside ASCII check that path
        // components pass through unchanged.
        const auto a = sandbox.write("Полка/a.epub", patternBytes(3'000'000, 1));
        const auto b = sandbox.write("Полка/Глава/b.pdf", patternBytes(10, 2));
        std::filesystem::create_directories(sandbox / "Полка" / "empty");
        // A text file is no book, so it is the single skipped item in both summaries, and it must
        // not appear in the library.
        sandbox.write("Полка/notes.txt", { 1 });
        const std::array<std::uint8_t, 32> key {};
        const auto package = PackageFile::prepare(SourceFolder(sandbox / "Полка"), key, {}, {}, sandbox.root());

        const auto library = sandbox / "library";
        auto run = unpack(package.url, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Added: 2 · Already in library: 0 · Skipped: 1\n");
        EXPECT_EQ(readAll(library / "Полка" / "a.epub"), readAll(a));
        EXPECT_EQ(readAll(library / "Полка" / "Глава" / "b.pdf"), readAll(b));
        EXPECT_TRUE(std::filesystem::is_directory(library / "Полка" / "empty"));
        EXPECT_EQ(filesBelow(library).size(), 5u); // Полка, a.epub, Глава, b.pdf, empty

        // Same package, same library: the two books move from "Added" to "Already in library",
        // while the skipped count comes from the package and stays 1.
        run = unpack(package.url, library);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Added: 0 · Already in library: 2 · Skipped: 1\n");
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
        // Sixty-three folders and a file name make 64 components, one more than the 63 that
        // OffersAreHeldToTheLimitsOfASelection shows to be taken.
        std::vector<std::string> tooDeep(64, "d");
        tooDeep.back() = "x.epub";
        // Each case breaks one rule and keeps the rest valid, so a refusal can be put down to that
        // rule. The NUL case passes the length 7 explicitly, since a string built from the bare
        // literal would end at "x" and be an ordinary name.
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
            // The folder above the library is there: the library itself is made, and nothing in it.
            std::filesystem::create_directories(sandbox / "deep");
            // The library sits one level down so that what climbs out lands where the test looks.
            // With root "r", the path "..", "..", "x.epub" leads from library/r up to deep, and
            // the file would show there as deep/x.epub.
            const auto library = sandbox / "deep" / "library";
            auto run = unpack(package, library);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(invalidText) + "\n");
            // The list must hold the empty library folder and nothing else, neither beside it nor
            // in it.
            EXPECT_EQ(filesBelow(sandbox / "deep"), std::vector<std::string> { "library" });
        }
    }

    // A link may stand where the package needs a folder, either as the root folder r or as the
    // sub-folder in it. Followed, the book would end up as outside/sub/x.epub in the first case
    // and outside/x.epub in the second, so an empty "outside" proves that neither link was used.
    TEST(Unpack, LinksInTheLibraryAreNeverFollowed)
    {
        for (const bool linkAtRoot : { true, false }) {
            SCOPED_TRACE(linkAtRoot ? "root folder is a link" : "sub-folder is a link");
            Sandbox sandbox;
            const auto outside = sandbox / "outside";
            std::filesystem::create_directories(outside);
            const auto library = sandbox / "library";
            std::filesystem::create_directories(library / "r");
            // r is made as a real folder for both cases. A link cannot be created over an existing
            // name, so the root case has to remove the folder first.
            if (linkAtRoot) {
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
            EXPECT_TRUE(filesBelow(outside).empty());
        }
    }

    TEST(Unpack, ADamagedBookIsNotLeftBehind)
    {
        Sandbox sandbox;
        // The order matters: one good book before the damaged one shows what is kept, and one
        // after it shows that the import stops there instead of going on to the next.
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "good.epub" }, .bytes = patternBytes(100, 1) },
                { .path = { "bad.epub" }, .bytes = patternBytes(2'000'000, 2) },
                { .path = { "later.epub" }, .bytes = patternBytes(100, 3) } });
        auto bytes = readAll(package);
        FileDescriptor fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        // The index is read from the intact package. Flipping a bit moves nothing, so its offsets,
        // which tell where each book's bytes begin, hold for the damaged copy too.
        const auto index = format::readIndex(fd.get());
        // Changes the top bit of the very last byte of the second book. The mismatch can be known
        // only after all 2,000,000 bytes have been read, when the book has had every chance to
        // leave something in the library.
        bytes[index.offsets[1] + 1'999'999] ^= 0x80;
        const auto damaged = sandbox.write("damaged.vellistotransfer", bytes);

        auto run = unpack(damaged, sandbox / "library");
        EXPECT_EQ(run.status, 1);
        // What the library kept, in the words of the summary, then why the import stopped.
        EXPECT_EQ(run.out, "Added: 1 · Already in library: 0 · Not added: 1 · Skipped: 1 · Remaining: 1\n");
        EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(damagedText) + "\n");
        // No partial bad.epub and no temporary file may be listed, since filesBelow would show
        // either.
        EXPECT_EQ(filesBelow(sandbox / "library"), (std::vector<std::string> { "r", "r/good.epub" }));
        EXPECT_EQ(readAll(sandbox / "library" / "r" / "good.epub"), patternBytes(100, 1));
    }

    // The folders an import made for books it never stored go with it; what was there before and
    // what holds a book stays.
    TEST(Unpack, AnImportThatStopsLeavesNoEmptyFolderOfItsOwn)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        std::filesystem::create_directories(library / "r" / "there before");
        // The six listed folders cover the different fates: "a" gets a book, "b" and "b/c" belong
        // to the damaged one, "d" to a book never reached, "empty" belongs to no book, and "there
        // before" is older than the import.
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "a", "good.epub" }, .bytes = patternBytes(100, 1) },
                { .path = { "b", "c", "bad.epub" }, .bytes = patternBytes(5000, 2) },
                { .path = { "d", "later.epub" }, .bytes = patternBytes(100, 3) } },
            { { "a" }, { "b" }, { "b", "c" }, { "d" }, { "empty" }, { "there before" } });
        auto bytes = readAll(package);
        FileDescriptor fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        const auto index = format::readIndex(fd.get());
        bytes[index.offsets[1] + 10] ^= 0x01;
        const auto damaged = sandbox.write("damaged.vellistotransfer", bytes);

        auto run = unpack(damaged, library);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(damagedText) + "\n");
        // Listed folders go as well when the import stops: "empty" was asked for by the package,
        // but it holds nothing and was made by this import.
        EXPECT_EQ(filesBelow(library), (std::vector<std::string> { "r", "r/a", "r/a/good.epub", "r/there before" }));

        // The first book damaged: nothing is kept but what was there.
        bytes = readAll(package);
        bytes[index.offsets[0] + 10] ^= 0x01;
        // Takes away what the first run stored, so that the library is back to r with "there
        // before" and the next run starts from the same state. The index still applies because it
        // describes the undamaged package.
        std::filesystem::remove_all(library / "r" / "a");
        run = unpack(sandbox.write("first.vellistotransfer", bytes), library);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(filesBelow(library), (std::vector<std::string> { "r", "r/there before" }));
        std::filesystem::remove_all(library / "r");
        // Now r does not exist either, so the import makes it itself. With no book stored, r has
        // to go with the rest and the library ends up without any entry.
        run = unpack(sandbox.write("first.vellistotransfer", bytes), library);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(filesBelow(library), std::vector<std::string> {});
    }

    TEST(Unpack, ACountOfSkippedItemsNoSelectionHasIsRefused)
    {
        // The count of skipped items is a bare number in the header, so it is checked for range.
        // The cases sit on both sides of each end: 0 and 10,000 are taken, -1 and 10,001 refused.
        struct Case {
            std::string_view name;
            std::int64_t unsupported;
            std::string_view out; // empty: refused
        };
        const Case cases[] = {
            { "none", 0, "Added: 1 · Already in library: 0 · Skipped: 0\n" },
            { "the most", 10'000, "Added: 1 · Already in library: 0 · Skipped: 10000\n" },
            { "one more", 10'001, "" },
            { "below zero", -1, "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto package = craftPackage(
                sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(10, 1) } }, {}, c.unsupported);
            const auto run = unpack(package, sandbox / "library");
            if (!c.out.empty()) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.out, c.out);
                continue;
            }
            EXPECT_EQ(run.status, 1);
            // No summary at all, not one with zeros: the refusal comes before the import begins.
            // Compare the damaged book above, where the summary is printed together with the
            // error.
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(invalidText) + "\n");
            EXPECT_EQ(filesBelow(sandbox / "library"), std::vector<std::string> {});
        }
    }

    // Gives prefix0 up to prefix(count - 1), so numbered("d", 3) is d0, d1, d2. The names are
    // distinct, which matters where a test counts folders, as equal paths would be one folder.
    std::vector<std::string> numbered(std::string_view prefix, std::size_t count)
    {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i)
            names.push_back(std::string(prefix) + std::to_string(i));
        return names;
    }

    // A package that no selection can produce is refused whole: not one folder or book of it is
    // made, not even of the part that comes before what breaks the limits.
    TEST(Unpack, PackagesPastTheLimitsOfASelectionMakeNothing)
    {
        struct Case {
            std::string_view name;
            std::vector<std::vector<std::string>> books;
            std::vector<std::vector<std::string>> directories;
        };
        // A vector and not an array, because the cases are built step by step. push_back copies,
        // so c can be altered for the next case without touching the one already stored.
        std::vector<Case> cases;
        {
            Case c { .name = "2001 listed folders", .books = { { "a.epub" } }, .directories = {} };
            for (const auto& name : numbered("d", 2001))
                c.directories.push_back({ name });
            cases.push_back(c);
            // The same count made by a book's folder that the offer does not list.
            c.name = "2000 listed folders and one more above a book";
            // Dropping one name leaves 2000 listed folders. The folder "unlisted" exists only as
            // the parent of b.epub, and it brings the count to 2001, so folders that are merely
            // implied by a book have to be counted too.
            c.directories.pop_back();
            c.books = { { "a.epub" }, { "unlisted", "b.epub" } };
            cases.push_back(c);
        }
        {
            // Few entries, but each one 63 folders deep: 2016 folders in all.
            Case c { .name = "32 listed paths 63 folders deep", .books = { { "a.epub" } }, .directories = {} };
            for (const auto& top : numbered("t", 32)) {
                auto path = numbered("f", 63);
                // Without a top name of its own every path would be the same f0/f1/... and count
                // as 63 folders. With t0 to t31 in front, nothing is shared and 32 × 63 = 2016
                // folders result from 32 entries.
                path.front() = top;
                c.directories.push_back(path);
            }
            cases.push_back(c);
        }
        // Sixteen names of 255 bytes are 4080, and the 15 slashes between them and "r/" in front
        // bring that to 4097. Each single name stays within 255 bytes, so it is the whole path
        // that is too long.
        cases.push_back({ .name = "a path longer than 4096 bytes",
            .books = { { "a.epub" } },
            .directories = { std::vector<std::string>(16, std::string(255, 'p')) } });
        // a.epub would have to be a file and a folder at once. The first of the two books is fine
        // taken alone, so the clash has to be found by looking at the whole offer before storing
        // it.
        cases.push_back({ .name = "a book and a folder of one name",
            .books = { { "a.epub" }, { "a.epub", "b.epub" } },
            .directories = {} });
        cases.push_back({ .name = "a listed folder named like a book",
            .books = { { "x.epub" } },
            .directories = { { "x.epub" } } });

        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            std::vector<Book> books;
            // The number of books so far serves as the pattern's seed, which gives each book
            // different content. The size is read before the new book is appended, so the first
            // seed is 0.
            for (const auto& path : c.books)
                books.push_back({ .path = path, .bytes = patternBytes(10, static_cast<std::uint32_t>(books.size())) });
            const auto package = craftPackage(sandbox, "r", books, c.directories);
            auto run = unpack(package, sandbox / "library");
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(invalidText) + "\n");
            EXPECT_TRUE(filesBelow(sandbox / "library").empty());
        }
    }

    // What the library already holds is looked at before anything is written: a file where the
    // package needs a folder stops it with nothing of it stored.
    TEST(Unpack, AFileWhereAFolderGoesIsFoundBeforeAnythingIsWritten)
    {
        // Here the package itself is valid, and it is the library that stands in the way: r/a.epub
        // is a file, but the second book needs a folder of that name.
        Sandbox sandbox;
        const auto library = sandbox / "library";
        sandbox.write("library/r/a.epub", patternBytes(10, 1));
        // first.epub and the folder "new" could both be made without trouble. They are there to
        // show that the check comes before the first write and not when the second book's turn
        // comes.
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "first.epub" }, .bytes = patternBytes(10, 2) },
                { .path = { "a.epub", "b.epub" }, .bytes = patternBytes(10, 3) } },
            { { "new" } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // In the product's words, as every failure of the tool.
        EXPECT_EQ(run.err,
            "tarnquill-receive: Couldn’t prepare the transfer. Check access to your selection and the available space "
            "on this "
            "computer.\n");
        EXPECT_EQ(filesBelow(library), (std::vector<std::string> { "r", "r/a.epub" }));
        EXPECT_EQ(readAll(library / "r" / "a.epub"), patternBytes(10, 1));
    }

    // A folder nothing can be created in, even by root: read-only, and immutable where the file
    // system allows. Writable again when it goes.
    class LockedFolder {
    public:
        // The sequence is fixed: create the folder while that is still possible, then take the
        // write permission, then set the flag. Permission bits do not hold back root, so the
        // immutable flag is tried only when running as root.
        explicit LockedFolder(std::filesystem::path path) : path_(std::move(path))
        {
            std::filesystem::create_directories(path_);
            ::chmod(path_.c_str(), 0555);
            if (::geteuid() == 0)
                immutable_ = setFlag(true);
        }
        ~LockedFolder()
        {
            // The flag has to be cleared before the chmod, since the mode of an immutable folder
            // cannot be changed. It is cleared only if the constructor managed to set it, so a
            // flag set by someone else stays.
            if (immutable_)
                setFlag(false);
            ::chmod(path_.c_str(), 0755);
        }
        // Finds out by trying, because neither the chmod nor the flag is sure to work for this
        // user and file system. rmdir runs only if the probe folder could be made, and then takes
        // it away again. A test should skip itself when this returns false.
        bool locked() const
        {
            return ::mkdirat(AT_FDCWD, (path_ / "probe").c_str(), 0755) != 0 || ::rmdir((path_ / "probe").c_str()) != 0;
        }

    private:
        bool setFlag(bool on) const
        {
            FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // The present flags are read first and a single bit is changed, because the second
            // ioctl replaces the whole set. False means that the folder could not be opened or
            // that the file system does not support the call.
            int flags = 0;
            if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
                return false;
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
        }

        std::filesystem::path path_;
        // Remembers that the flag was really set, which tells the destructor whether there is
        // something to undo.
        bool immutable_ = false;
    };

    TEST(Library, FoldersMadeForAnOfferGoAgainWhenTheRestCannotBeMade)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        // Declared after the sandbox and so destroyed before it, which makes the folder writable
        // again before the sandbox goes. Making it also creates library/r, so r counts as there
        // before the offer.
        LockedFolder locked(library / "r" / "locked");
        if (!locked.locked())
            GTEST_SKIP() << "no folder here can be made read-only for this user";
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files = { { .path = { "c.epub" }, .byteCount = 1 } };
        // "a" and "a/b" can be made, "locked/x" cannot. prepare has to throw and leave neither of
        // the first two behind.
        offer.directories = { { "a" }, { "a", "b" }, { "locked", "x" } };
        tarnquill::receive::Library receiving(library);
        try {
            const auto prepared = receiving.prepare(offer);
            ADD_FAILURE() << "prepared";
        } catch (const std::system_error& error) {
            // The message is searched for the path that failed, so the error has to name the
            // folder and not just give the system's reason.
            EXPECT_NE(std::string(error.what()).find("r/locked/x"), std::string::npos) << error.what();
        }
        EXPECT_EQ(filesBelow(library), (std::vector<std::string> { "r", "r/locked" }));
    }

    // Dropping a preparation removes only what it made and nothing came into, and never goes
    // through a link: not one put in place of a folder it made, nor one above it.
    TEST(Library, APreparationDroppedRemovesOnlyTheEmptyFoldersItMade)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        const auto outside = sandbox / "outside";
        // x/y exists so that the link put in place of "linked" leads to an empty folder called y.
        // Removal by plain path would follow it and delete outside/x/y, which is checked at the
        // end.
        std::filesystem::create_directories(outside / "x" / "y");
        std::filesystem::create_directories(library / "r" / "old");
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files = { { .path = { "full", "b.epub" }, .byteCount = 1 } };
        offer.directories
            = { { "full" }, { "old" }, { "old", "new" }, { "swapped" }, { "linked" }, { "linked", "y" }, { "plain" } };
        tarnquill::receive::Library receiving(library);
        {
            const auto prepared = receiving.prepare(offer);
            // The eight are r, full, old, old/new, swapped, linked, linked/y and plain. r and old
            // were there before, so six of them belong to the preparation.
            EXPECT_EQ(filesBelow(library).size(), 8u);
            sandbox.write("library/r/full/note.txt", { 1 });
            // Empty folders of the same names, but not the ones made.
            std::filesystem::remove(library / "r" / "swapped");
            std::filesystem::create_directory_symlink(outside, library / "r" / "swapped");
            // y goes first, since remove() takes away only empty folders. The closing brace of
            // this block then drops the preparation, and that is the moment under test.
            std::filesystem::remove(library / "r" / "linked" / "y");
            std::filesystem::remove(library / "r" / "linked");
            std::filesystem::create_directory_symlink(outside / "x", library / "r" / "linked");
        }
        const auto r = library / "r";
        EXPECT_TRUE(std::filesystem::exists(r / "full" / "note.txt"));
        // "old" is empty again once old/new has gone, yet it stays: being empty is not enough, the
        // preparation must also have made it.
        EXPECT_TRUE(std::filesystem::is_directory(r / "old"));
        EXPECT_FALSE(std::filesystem::exists(r / "old" / "new"));
        EXPECT_FALSE(std::filesystem::exists(r / "plain"));
        EXPECT_TRUE(std::filesystem::is_symlink(r / "swapped"));
        EXPECT_TRUE(std::filesystem::is_symlink(r / "linked"));
        EXPECT_TRUE(std::filesystem::is_directory(outside / "x" / "y"));
        EXPECT_EQ(filesBelow(library).size(), 6u); // r, full, note.txt, old and the two links

        // Kept, a transfer that finished leaves everything it made.
        std::filesystem::remove_all(r);
        // The preparation is a temporary and is destroyed at the end of this statement. keep() has
        // to be called before that, or the folders just made would be removed again. The count is
        // 8 as before, this time with r and old newly made.
        receiving.prepare(offer).keep();
        EXPECT_EQ(filesBelow(library).size(), 8u);
    }

    TEST(Unpack, MalformedPackagesAreInvalidAndWriteNothing)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(1000) } });
        auto bytes = readAll(package);
        // The file ends with the digest of its last book, so the lost byte belongs to the digest
        // and the 1000 bytes of the book are complete. The package is still refused whole, with
        // the text for an invalid package and not the one for a damaged book.
        bytes.pop_back();
        auto run = unpack(sandbox.write("short.vellistotransfer", bytes), sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tarnquill-receive: " + std::string(invalidText) + "\n");
        EXPECT_TRUE(filesBelow(sandbox / "library").empty());

        run = unpack(sandbox / "missing.vellistotransfer", sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.err.empty());
        // Wrong arguments end with status 2, so a script can tell them from an import that failed,
        // which gives 1.
        EXPECT_EQ(tarnquill::receive::unpack({ package.string() }), 2); // no --library
    }

    // Spins until `done` holds, for at most `bound` (a hang guard, not a wait for a deadline).
    bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30))
    {
        // A steady clock is used so that a change of the system time neither shortens nor
        // stretches the wait. The condition is tested before the limit, so one that already holds
        // returns true without sleeping, and false means that time ran out.
        const auto limit = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Here "ended" means that the child's standard error reached its end. When it is false, the
    // status shows the SIGKILL of the guard and tells nothing about the command.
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
        // Only standard error comes back through a pipe. Until `meanwhile` has returned nobody
        // reads it, so a child that writes more than the pipe holds would wait in that write.
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        // Text still in the buffer would be copied by the fork and printed a second time when the
        // child flushes.
        std::cout.flush();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Readable through /proc by the test, even after a test in this process held a key.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            const int status = tarnquill::receive::unpack(arguments);
            // _exit skips the destructors and the flushing at exit. That keeps the child from
            // tearing down what it shares with the test, such as the sandbox folder, but it makes
            // this explicit flush necessary for the summary to be written.
            std::cout.flush();
            ::_exit(status);
        }
        ::close(err[1]);
        // The parent has closed its copy of the pipe's write end by now. While it held one, read
        // would never report the end of the stream, and each run would last until the guard.
        if (meanwhile)
            meanwhile(pid);
        ChildRun run { .ended = false, .status = 0, .err = {} };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            pollfd ready { .fd = err[0], .events = POLLIN, .revents = 0 };
            // poll gets the time that is left, not a fresh 30 seconds, so a child that keeps
            // writing cannot extend the limit. The end of the stream also wakes it, although only
            // POLLIN is asked for.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0)
                break;
            char buffer[512];
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            // Zero bytes means that the last write end is closed, which happens when the child
            // ends. It is the normal way out of the loop.
            if (n <= 0) {
                run.ended = true;
                break;
            }
            run.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err[0]);
        // The kill has to come before waitpid, which would otherwise wait for a hung child without
        // limit. waitpid runs in both cases, so no zombie process is left.
        if (!run.ended)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
        return run;
    }

    TEST(Unpack, OnlyARegularFileIsReadAsAPackage)
    {
        Sandbox sandbox;
        // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
        // does here. /dev/zero would open at once but never come to an end. Both are reasons to
        // run this in a child.
        ASSERT_EQ(::mkfifo((sandbox / "pipe.vellistotransfer").c_str(), 0644), 0);
        std::filesystem::create_directories(sandbox / "folder.vellistotransfer");
        const FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        for (const std::string& path : { (sandbox / "pipe.vellistotransfer").string(),
                 (sandbox / "folder.vellistotransfer").string(), std::string("/dev/zero") }) {
            SCOPED_TRACE(path);
            const auto run = unpackInChild({ path, "--library", (sandbox / "library").string() }, devNull.get());
            ASSERT_TRUE(run.ended) << "unpack hung";
            // Ending is not enough: a normal exit with status 1 is required, so a child killed by
            // a signal fails here.
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
            EXPECT_EQ(
                run.err, "tarnquill-receive: Not a package file (a folder, pipe or device).\nItem: " + path + "\n");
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
        ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
        const std::vector<char> filler(4096, 'x');
        // The pipe is filled before the child starts. It is non-blocking at this point, so the
        // loop ends when a write fails because nothing more fits, instead of stopping the test
        // itself.
        while (::write(out[1], filler.data(), filler.size()) > 0) { }
        // Makes the pipe blocking again. The flag belongs to the open pipe and is shared with the
        // descriptor the child inherits, so without this the child's write would fail at once and
        // not get stuck.
        ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);

        // Reads one entry of the child's /proc files: the whole first line if the key is empty,
        // otherwise what follows the key on its line. A missing file or key gives an empty string.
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
        // SigCgt is a hexadecimal mask of the signals that have a handler, with signal n at bit n
        // - 1. SIGTERM is 15, so a mask of 4000 shifted right by 14 leaves 1: a handler is set.
        auto catchesTerm = [&](pid_t pid) {
            return (std::stoull(field(pid, "status", "SigCgt:"), nullptr, 16) >> (SIGTERM - 1)) & 1;
        };
        bool stuck = false;
        bool handled = false;
        const auto run
            = unpackInChild({ package.string(), "--library", (sandbox / "library").string() }, out[1], [&](pid_t pid) {
                  // The first signal is sent only once the write is known to be stuck. Sent
                  // earlier, it could stop the import before the state this test is about. The
                  // result is kept and checked after the child has gone, so a failure here does
                  // not leave the child running.
                  stuck = eventually([&] { return blockedWriting(pid); });
                  ::kill(pid, SIGTERM);
                  // The first one has been taken once the handler is gone and the write waits again.
                  handled = eventually([&] { return !catchesTerm(pid) && blockedWriting(pid); });
                  ::kill(pid, SIGTERM);
              });
        ::close(out[0]);
        ::close(out[1]);
        EXPECT_TRUE(stuck);
        EXPECT_TRUE(handled);
        ASSERT_TRUE(run.ended) << "unpack outlived two interrupts";
        // The child has to die of SIGTERM itself rather than exit with a status. That shows the
        // second signal met the default action, not a handler.
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << run.status;
    }

    struct ProgramRun {
        bool ended; // before the hang guard killed it
        int status; // as waitpid gives it
        std::string out;
        std::string err;
    };

    // tarnquill-receive itself with `arguments`, this process's environment and `extra` besides;
    // `meanwhile` runs while it does. Killed if it is still running 30 s later (a hang guard).
    ProgramRun runProgram(const Sandbox& sandbox, const std::vector<std::string>& arguments,
        const std::vector<std::string>& extra, const std::function<void()>& meanwhile)
    {
        // The strings are complete before pointers into them are taken. Adding to the vector
        // afterwards could move them and leave argv pointing at freed memory, and the same goes
        // for the environment below.
        std::vector<std::string> strings { TARNQUILL_RECEIVE_PROGRAM };
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : strings)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // `extra` comes first because a lookup takes the first match: a variable given there wins
        // over one of the same name that this process already has.
        std::vector<std::string> variables = extra;
        for (char** variable = environ; *variable != nullptr; ++variable)
            variables.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        // Output goes to files and not to pipes, so the program cannot stall on a full pipe while
        // `meanwhile` is busy, and nothing has to be read until it has ended.
        const auto out = sandbox / "program.out";
        const auto err = sandbox / "program.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number instead of setting errno, so the returned value is
        // what goes into the exception.
        if (spawned != 0)
            throw std::system_error(spawned, std::generic_category(), "posix_spawn");
        meanwhile();
        ProgramRun run { .ended = false, .status = 0, .out = {}, .err = {} };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // waitpid returns 0 while the program runs and its id once it has ended. It is asked
        // before the clock, so a program that ends just at the limit still counts as ended. The
        // status is collected exactly once, here or after the kill.
        while (!(run.ended = ::waitpid(pid, &run.status, WNOHANG) == pid) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!run.ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &run.status, 0);
        }
        const auto text = [](const std::filesystem::path& path) {
            const auto bytes = readAll(path);
            return std::string(bytes.begin(), bytes.end());
        };
        run.out = text(out);
        run.err = text(err);
        return run;
    }

    // The files of books whose bytes are written but not yet flushed and named.
    std::size_t arrivingBooks(const std::filesystem::path& folder)
    {
        // Unfinished books are known by the ".tarnquill-" at the start of their name. Only the
        // folder itself is looked at, not its sub-folders, and a folder the program has not made
        // yet counts as 0.
        std::size_t count = 0;
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                count += entry.path().filename().string().starts_with(".tarnquill-") ? 1 : 0;
        return count;
    }

    // Every flush of a book waits while `gate` is missing (on a disk slow to flush, say): while
    // some are held, the program reads and writes the next books, and names none before its own
    // flush has returned. Once the flushes end, the books are named in the order of the package.
    // Where the flush of one of them fails, the books before it stay, and the ones after it,
    // written already, go unnamed: nothing is left of them.
    TEST(Unpack, TheNextBooksAreWrittenWhileTheDiskFlushesAndEachIsNamedOnlyOnceFlushed)
    {
        constexpr std::size_t count = 40;
        // Two different books share a name, so the order of naming shows in the result: the first
        // in the package gets "Same.epub" and the second "Same 2.epub".
        std::vector<Book> books {
            { .path = { "Same.epub" }, .bytes = patternBytes(70'000, 1) },
            { .path = { "Same.epub" }, .bytes = patternBytes(70'001, 2) },
        };
        std::vector<std::string> all { "Same 2.epub", "Same.epub" };
        // Fills up to 40 with b12.epub to b49.epub. Book i is 100 + i bytes long, so the sizes
        // from 102 to 139 are all different and a size is enough to pick one book for a failing
        // flush.
        while (books.size() < count) {
            const auto i = books.size();
            all.push_back("b" + std::to_string(10 + i) + ".epub");
            books.push_back({ .path = { all.back() }, .bytes = patternBytes(100 + i, static_cast<std::uint32_t>(i)) });
        }
        std::sort(all.begin(), all.end());
        struct Case {
            std::string_view name;
            std::int64_t failingSize; // the book of this size fails to flush; 0: none
            std::string out;
            std::string_view err;
            std::vector<std::string> named; // in r/
        };
        // In the second case 102 bytes is the book with i = 2, the third of the package. Two were
        // named before it, so the summary adds up as 2 added, 1 not added and 37 remaining, 40 in
        // all.
        const Case cases[] = {
            { .name = "every flush ends well",
                .failingSize = 0,
                .out = "Added: 40 · Already in library: 0 · Skipped: 1\n",
                .err = "",
                .named = all },
            { .name = "the third book's flush fails",
                .failingSize = 102,
                .out = "Added: 2 · Already in library: 0 · Not added: 1 · Skipped: 1 · Remaining: 37\n",
                .err = "tarnquill-receive: Couldn’t prepare the transfer. Check access to your selection and the "
                       "available space on this computer.\n",
                .named = { "Same 2.epub", "Same.epub" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto package = craftPackage(sandbox, "r", books);
            const auto library = sandbox / "library";
            const auto gate = sandbox / "flushes may end";
            const auto flushes = sandbox / "flushes";
            // The state folder is put into the sandbox so that the run does not touch the user's
            // own. The address sanitizer option is needed because its runtime otherwise refuses to
            // start when another library is loaded ahead of it.
            std::vector<std::string> extra { std::string("LD_PRELOAD=") + HELD_SYNC_LIBRARY,
                "TARNQUILL_TEST_SYNC_GATE=" + gate.string(), "TARNQUILL_TEST_SYNC_LOG=" + flushes.string(),
                "XDG_STATE_HOME=" + (sandbox / "state").string(), "ASAN_OPTIONS=verify_asan_link_order=0" };
            if (c.failingSize != 0)
                extra.push_back("TARNQUILL_TEST_SYNC_FAIL_SIZE=" + std::to_string(c.failingSize));
            // The size of the log in bytes is taken as the number of flushes begun, which holds as
            // long as the preloaded library writes one byte for each. The file is missing until
            // the first flush, and that counts as 0.
            const auto flushesBegun
                = [&] { return std::filesystem::exists(flushes) ? std::filesystem::file_size(flushes) : 0; };
            // Filled in while the flushes are held and checked after the run. Checking inside the
            // callback could leave it early with the gate still closed.
            std::size_t begun = 0;
            std::size_t arriving = 0;
            std::vector<std::string> namedMeanwhile;
            const auto run
                = runProgram(sandbox, { "unpack", package.string(), "--library", library.string() }, extra, [&] {
                      // Flushes held, and more books written than those being flushed; then nothing
                      // moves until the gate opens.
                      eventually(
                          [&] {
                              // More unfinished files than flushes begun means that at least one
                              // book was written without waiting for an earlier flush. The result
                              // of the wait is not used, as the two EXPECT_GT lines below fail if
                              // this state was never reached.
                              const auto held = flushesBegun();
                              return held > 0 && arrivingBooks(library / "r") > held;
                          },
                          std::chrono::seconds(10));
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      begun = flushesBegun();
                      arriving = arrivingBooks(library / "r");
                      // Temporary names are left out, so what remains would be books named before
                      // their flush returned. The list has to be empty.
                      for (const auto& name : filesBelow(library / "r"))
                          if (!name.starts_with(".tarnquill-"))
                              namedMeanwhile.push_back(name);
                      // Creating the empty gate file is what lets the flushes end. Without it the
                      // program would wait until the guard in runProgram kills it.
                      std::ofstream { gate };
                  });
            EXPECT_GT(begun, 0U);
            EXPECT_GT(arriving, begun);
            EXPECT_EQ(namedMeanwhile, std::vector<std::string> {});
            ASSERT_TRUE(run.ended) << "unpack did not end";
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == (c.err.empty() ? 0 : 1)) << run.status;
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
            // Unfinished files would be listed too, so an exact match also proves that the books
            // written after the failed one have left nothing.
            EXPECT_EQ(filesBelow(library / "r"), c.named);
            // These two hold in both cases, since the books named Same.epub come before the one
            // whose flush fails.
            EXPECT_EQ(readAll(library / "r" / "Same.epub"), books[0].bytes);
            EXPECT_EQ(readAll(library / "r" / "Same 2.epub"), books[1].bytes);
        }
    }

    // Failures begin with the program's name and name the file they concern; a package that cannot
    // be opened says the system's reason, anything else is said in the product's words (the
    // out-of-space and no-access texts need a full disk or another user; see unpack-failures.sh).
    TEST(Unpack, FailuresNameTheProgramAndWhatTheyConcern)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(1000) } });
        sandbox.write("a file", { 1 });
        std::filesystem::create_directories(sandbox / "a folder");
        constexpr std::string_view general
            = "Couldn’t prepare the transfer. Check access to your selection and the available space on this computer.";
        // Builds the second line of a message, which gives the full path of the file or folder
        // concerned.
        const auto item = [](const std::filesystem::path& path) { return "\nItem: " + path.string(); };

        struct Case {
            std::string_view name;
            std::filesystem::path package;
            std::filesystem::path library;
            std::string err; // after "tarnquill-receive: ", before the last new line
        };
        // In two cases the package is at fault and in two the library path. The general text
        // carries no "Item:" line, unlike the other three.
        const Case cases[] = {
            // The file and the system's reason: the user must know which file and why.
            { .name = "no such package",
                .package = sandbox / "missing",
                .library = sandbox / "library",
                .err = "Couldn’t open the package file: No such file or directory." + item(sandbox / "missing") },
            // A folder, a pipe or a device for the package has a text of its own: see
            // OnlyARegularFileIsReadAsAPackage.
            // A file of the kernel's, whose end cannot be sought: the product's general text.
            { .name = "a package without an end",
                .package = "/proc/self/status",
                .library = sandbox / "library",
                .err = std::string(general) },
            { .name = "a file for the library",
                .package = package,
                .library = sandbox / "a file",
                .err = "The library isn’t a folder." + item(sandbox / "a file") },
            { .name = "a file on the library's path",
                .package = package,
                .library = sandbox / "a file" / "library",
                .err = "Couldn’t make the library folder: Not a directory." + item(sandbox / "a file" / "library") },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto run = unpack(c.package, c.library);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "tarnquill-receive: " + c.err + "\n");
            EXPECT_EQ(run.out, "");
        }
        // A package that cannot be opened or read is found out before the library folder is made,
        // so a mistyped package name does not leave an empty library behind.
        EXPECT_FALSE(std::filesystem::exists(sandbox / "library"));
    }

    TEST(Library, ADifferentBookUnderTheSameNameIsKeptBesideTheOldOne)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        sandbox.write("library/r/Book.epub", patternBytes(10, 1));
        // All four books have 10 bytes, so size cannot tell them apart. The first crafted book
        // differs from the one in the library and becomes "Book 2.epub", the second equals that
        // new copy and counts as existing, and the third becomes "Book 3.epub".
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) },
                { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) },
                { .path = { "Book.epub" }, .bytes = patternBytes(10, 3) } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Added: 2 · Already in library: 1 · Skipped: 1\n");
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
        // Nobody writes to this pipe, so opening it for reading in the ordinary way to compare
        // contents would wait for ever. The run is in this process, so that would show as a stuck
        // test.
        ASSERT_EQ(::mkfifo((library / "r" / "Book.epub").c_str(), 0644), 0);
        const auto package = craftPackage(sandbox, "r", { { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAll(library / "r" / "Book 2.epub"), patternBytes(10, 2));
    }

    // The texts Library::check gives in its TransferError: this one for too many books, folders or
    // bytes, the next for paths and for negative sizes. The unpack command answers such packages
    // with invalidText instead.
    constexpr std::string_view limitText
        = "The selection is over the transfer limit. You can send up to 2,000 books and 8 GiB at a time.";
    constexpr std::string_view pathText = "The selection contains a path that is too deep or not allowed.";

    // An offer is held to what a selection can hold, each limit inclusive, with the selection's
    // texts.
    TEST(Library, OffersAreHeldToTheLimitsOfASelection)
    {
        using Offer = FolderTransferOffer;
        auto books = [](std::size_t count, std::int64_t bytes = 1) {
            Offer offer;
            offer.rootName = "r";
            for (const auto& name : numbered("b", count))
                offer.files.push_back({ .path = { name + ".epub" }, .byteCount = bytes });
            return offer;
        };
        // Keeps one book in the offer, so that the number of folders is the only thing that
        // varies.
        auto folders = [&](std::size_t count) {
            Offer offer = books(1);
            for (const auto& name : numbered("d", count))
                offer.directories.push_back({ name });
            return offer;
        };
        // 2 bytes for "r/", then 15 components of 255 bytes and one of `last`, each with its "/".
        auto longPath = [&](std::size_t last) {
            // In numbers: 2 + 15 × 256 = 3842, and the last name with its slash adds last + 1. So
            // 253 gives 4096 and 254 gives 4097, while the name itself stays below 255 bytes in
            // both cases.
            Offer offer = books(0);
            std::vector<std::string> path(15, std::string(255, 'p'));
            path.push_back(std::string(last - 5, 'b') + ".epub");
            offer.files.push_back({ .path = path, .byteCount = 1 });
            return offer;
        };
        auto bytesInAll = [&](std::int64_t total) {
            // Thirty-two books of 250 MiB are 8000 MiB, and the last one makes up the rest, 192
            // MiB for a total of 8 GiB. No book is over the limit for a single one, so the sum
            // alone decides.
            Offer offer = books(32, SourceFolder::maximumBookBytes);
            offer.files.push_back(
                { .path = { "last.epub" }, .byteCount = total - 32 * SourceFolder::maximumBookBytes });
            return offer;
        };
        auto deep = [&](std::size_t depth) {
            Offer offer = books(0);
            auto path = numbered("f", depth);
            path.back() = "x.epub";
            offer.files.push_back({ .path = path, .byteCount = 1 });
            return offer;
        };
        // 1000 books each two unlisted folders deep make 2000 folders.
        auto made = [&](std::size_t listed) {
            // Each f folder has a "g" of its own, since the parents differ, so 1000 books imply
            // 2000 folders while staying far below the limit on books. One listed folder more
            // makes 2001.
            Offer offer = books(0);
            for (const auto& name : numbered("f", 1000))
                offer.files.push_back({ .path = { name, "g", "b.epub" }, .byteCount = 1 });
            for (const auto& name : numbered("d", listed))
                offer.directories.push_back({ name });
            return offer;
        };
        Offer clash = books(1);
        clash.files.push_back({ .path = { "b0.epub", "c.epub" }, .byteCount = 1 });
        // The same path twice is no clash as long as it is a book both times or a folder both
        // times. The import sorts out equal books by content and name, as the test of different
        // books under one name shows.
        Offer sameBook = books(1);
        sameBook.files.push_back(sameBook.files.front());
        sameBook.directories = { { "d" }, { "d" }, { "d", "e" } };

        struct Case {
            std::string_view name;
            Offer offer;
            std::string_view refusal; // empty: taken
        };
        const std::size_t entries = SourceFolder::maximumEntries;
        // The limits are tested in pairs, the largest value taken and the next one refused. The
        // numbers come from SourceFolder's constants, so both sides are held to the same limits.
        const Case cases[] = {
            { "2000 books", books(entries), "" },
            { "2001 books", books(entries + 1), limitText },
            { "2000 listed folders", folders(entries), "" },
            { "2001 listed folders", folders(entries + 1), limitText },
            { "2000 folders above books", made(0), "" },
            { "one folder more", made(1), limitText },
            { "a book of 250 MiB", books(1, SourceFolder::maximumBookBytes), "" },
            { "a byte more", books(1, SourceFolder::maximumBookBytes + 1), limitText },
            { "8 GiB in all", bytesInAll(SourceFolder::maximumFolderBytes), "" },
            { "a byte more in all", bytesInAll(SourceFolder::maximumFolderBytes + 1), limitText },
            { "a negative size", books(1, -1), pathText },
            { "63 components", deep(63), "" },
            { "64 components", deep(64), pathText },
            { "a path of 4096 bytes", longPath(253), "" },
            { "a path of 4097 bytes", longPath(254), pathText },
            { "a book and a folder of one name", clash, pathText },
            { "repeated books and folders", sameBook, "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.refusal.empty()) {
                // check is called on the class and needs no library folder, so nothing is written
                // even for the offers that are taken.
                EXPECT_NO_THROW(tarnquill::receive::Library::check(c.offer));
                continue;
            }
            try {
                tarnquill::receive::Library::check(c.offer);
                ADD_FAILURE() << "taken";
            } catch (const TransferError& error) {
                EXPECT_EQ(error.message, c.refusal);
            }
        }
    }

    // The bytes this process has read so far, all files together.
    std::uint64_t bytesRead()
    {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            // rchar counts what went through read calls, whether it came from the disk or from the
            // cache, so a second run with warm caches gives a comparable number.
            if (key == "rchar:")
                return value;
        }
        throw std::runtime_error("no /proc/self/io");
    }

    // The n-th book of one name costs no more than the first: it is compared with an earlier copy
    // only when the sizes and digests agree, and each copy is read for its digest once. Measured
    // in bytes read, on books of one size that differ only in their last byte, where comparing
    // with every copy reads about n² books.
    TEST(Library, ManyBooksOfOneNameAreEachReadAboutOnce)
    {
        constexpr std::size_t count = 64;
        constexpr std::size_t size = 64 * 1024;
        auto book = [&](std::size_t number) {
            // All books share the size and the first 65,535 bytes. Sizes cannot tell them apart,
            // and a direct comparison would have to read to the last byte before finding a
            // difference.
            auto bytes = patternBytes(size, 7);
            bytes.back() = static_cast<std::uint8_t>(number);
            return bytes;
        };
        Sandbox sandbox;
        sandbox.write("library/r/Book.epub", book(200)); // there before
        tarnquill::receive::Library library(sandbox / "library");
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files.assign(count + 2, { .path = { "Book.epub" }, .byteCount = static_cast<std::int64_t>(size) });
        // Held until the end of the test, because dropping a preparation removes the empty folders
        // it made.
        const auto prepared = library.prepare(offer);

        std::vector<tarnquill::receive::Library::Outcome> outcomes;
        const auto before = bytesRead();
        for (std::size_t i = 0; i < count + 2; ++i) {
            // The last two are the book that was there before and one stored just now.
            const auto bytes = i == count ? book(200) : book(i == count + 1 ? 10 : i);
            auto writer = library.begin(offer, i);
            // The bytes are handed over from memory and add nothing to the count. What is measured
            // is the reading the library does on its own to recognise earlier copies.
            writer->write(bytes);
            outcomes.push_back(writer->commit());
        }
        const auto read = bytesRead() - before;
        // The bound is 192 books' worth for 66 books, which leaves room for a few readings of
        // each. Comparing each new book with all earlier copies would take about two thousand.
        EXPECT_LE(read, 3 * count * size);

        using Outcome = tarnquill::receive::Library::Outcome;
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::added), count);
        EXPECT_EQ(outcomes[count], Outcome::existing);
        EXPECT_EQ(outcomes[count + 1], Outcome::existing);
        EXPECT_EQ(filesBelow(sandbox / "library" / "r").size(), count + 1);
        EXPECT_EQ(readAll(sandbox / "library" / "r" / "Book.epub"), book(200));
        EXPECT_EQ(readAll(sandbox / "library" / "r" / "Book 2.epub"), book(0));
        // Book.epub was taken, so book k is stored as number k + 2: book 0 as "Book 2.epub" and
        // book 63 as "Book 65.epub". With the old one that makes 65 files.
        EXPECT_EQ(
            readAll(sandbox / "library" / "r" / ("Book " + std::to_string(count + 1) + ".epub")), book(count - 1));
    }

    TEST(Library, AnAbandonedBookLeavesNoTemporaryFile)
    {
        Sandbox sandbox;
        tarnquill::receive::Library library(sandbox / "library");
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files = { { .path = { "a.epub" }, .byteCount = 3 } };
        const auto prepared = library.prepare(offer);
        {
            // The block ends without commit(), so the destruction of the writer is what gives the
            // book up.
            auto writer = library.begin(offer, 0);
            writer->write(patternBytes(3));
            EXPECT_EQ(filesBelow(sandbox / "library").size(), 2u); // r and the temporary file
        }
        // Only the temporary file goes. r stays because the preparation that made it is still
        // held.
        EXPECT_EQ(filesBelow(sandbox / "library"), std::vector<std::string> { "r" });
        // The offer has one file, so index 1 is the first one past the end, and it is refused with
        // an exception instead of being used.
        EXPECT_THROW(library.begin(offer, 1), std::out_of_range);
    }

} // namespace
} // namespace vellisto
