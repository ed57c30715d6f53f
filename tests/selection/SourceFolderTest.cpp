/*
 * Checks which names, files and folders a selection accepts, and what a SourceFolder reports about
 * those it takes. A test builds a real tree in a temporary Sandbox, constructs a SourceFolder on a
 * path in it, and compares the fields of the result or the text that scanError returns. The scan
 * runs inside the constructor, so there is no separate call to make first, and a refusal arrives
 * as an exception. In these tests scanError yields an empty string for a scan that succeeds. The
 * tests share nothing but the message constants and can run in any order.
 */
#include "BookFixtures.h"
#include "Scans.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vellisto {
namespace {

    using testing::Sandbox;
    using testing::scanError;
    using Path = std::vector<std::string>;

    // One text stands for a bad name, a tree that is too deep and a path that is too long. A test
    // that must tell which item was at fault has to look at the error's subject instead.
    constexpr std::string_view pathMessage = "The selection contains a path that is too deep or not allowed.";
    // Also expected when there are too many folders or skipped items, although the text speaks of
    // books and bytes.
    constexpr std::string_view limitMessage
        = "The selection is over the transfer limit. You can send up to 2,000 books and 8 GiB at a time.";
    constexpr std::string_view noBooks = "There are no EPUB or PDF files to send in the selected folder.";
    constexpr std::string_view unsupportedItem = "Select one EPUB, PDF, or folder of books.";

    // Reduces the files to their component lists, so that one comparison covers both the set of
    // books and their order. Sizes are left out and need a check of their own.
    std::vector<Path> paths(const SourceFolder& selection)
    {
        std::vector<Path> out;
        for (const auto& file : selection.files)
            out.push_back(file.path);
        return out;
    }

    TEST(NameRules, AcceptAndRefuse)
    {
        struct Case {
            std::string_view name;
            std::string text;
            bool valid;
        };
        // The length limit counts bytes: 253 letters and one two-byte letter make 255 and pass.
        // The NUL case gives its length of 3 because a string built from the bare literal would
        // end at the NUL and become the valid name "a". The byte-order mark is a literal of its
        // own because the "a" after it is a hex digit and would be read as part of the escape.
        const Case cases[] = {
            { "plain", "Book.epub", true },
            { "inner spaces", "  a  b  ", true },
            { "Cyrillic", "Война и мир.pdf", true },
            { "emoji without joiner", "📚.pdf", true },
            { "decomposed accent", "e\xCC\x81.pdf", true },
            { "private use", "\xEE\x80\x80", true },
            { "255 bytes", std::string(255, 'a'), true },
            { "255 bytes of two-byte letters", std::string(254, 'a').substr(0, 253) + "\xC3\xA9", true },
            { "empty", "", false },
            { "dot", ".", false },
            { "dot dot", "..", false },
            { "256 bytes", std::string(256, 'a'), false },
            { "spaces only", "   ", false },
            { "tab only", "\t", false },
            { "no-break and ideographic spaces only", "\xC2\xA0\xE3\x80\x80", false },
            { "slash", "a/b", false },
            { "tab inside", "a\tb", false },
            { "newline", "a\nb", false },
            { "NUL", std::string("a\0b", 3), false },
            { "DEL", "a\x7F", false },
            { "C1 control", "a\xC2\x85", false },
            { "zero-width space", "a\xE2\x80\x8B", false },
            { "zero-width joiner in an emoji", "👩\xE2\x80\x8D💻.pdf", false },
            { "byte-order mark",
                "\xEF\xBB\xBF"
                "a",
                false },
            { "soft hyphen",
                "Buch\xC2\xAD"
                "titel",
                false },
            { "not UTF-8", "\xFF.pdf", false },
            { "truncated sequence", "a\xE2\x80", false },
            { "encoded surrogate", "\xED\xA0\x80", false },
            { "overlong slash", "\xC0\xAF", false },
        };
        for (const auto& c : cases) {
            // The trace shows the case's label, not its text, which may hold control bytes or
            // invalid UTF-8.
            SCOPED_TRACE(c.name);
            EXPECT_EQ(validComponent(c.text), c.valid);
        }
    }

    TEST(SourceFolder, FolderScanListsBooksAndFoldersInOrder)
    {
        Sandbox sandbox;
        sandbox.file("lib/a.pdf", "1");
        sandbox.file("lib/B.pdf", "22");
        sandbox.file("lib/Book 2.epub", "333");
        sandbox.file("lib/Book 10.epub", "4444");
        // Together with y.Pdf below, this shows that the case of the extension does not matter.
        // Both files get the sandbox's default content of one byte, which counts in the total.
        sandbox.file("lib/a b/x.EPUB");
        sandbox.file("lib/a/b/y.Pdf");
        sandbox.folder("lib/a/empty");
        sandbox.file("lib/notes.txt");
        sandbox.file("lib/no extension");
        sandbox.file("lib/book.epub.zip");
        sandbox.file("lib/book.mobi");
        sandbox.file("lib/empty.epub", "");
        // Inside a folder a book that is too large is skipped and counted; the same size chosen
        // directly is an error, as ChosenItemErrors shows.
        sandbox.sparse("lib/huge.pdf", SourceFolder::maximumBookBytes + 1);
        sandbox.sparse("lib/largest.pdf", SourceFolder::maximumBookBytes);
        // A link's target is resolved from the folder that holds the link, so this one leads to
        // the good book lib/a.pdf. It is skipped for being a link, not for being broken.
        sandbox.link("a.pdf", "lib/link.pdf");
        sandbox.link("a", "lib/folder link");
        // The name has a book's extension, so the kind of file is all that can keep it out.
        sandbox.fifo("lib/pipe.epub");
        // Hidden items and everything below them are not seen at all, whatever their names.
        sandbox.file("lib/.hidden.epub");
        sandbox.file(std::vector<std::string> { "lib", ".git", "bad\x01name", "deep.epub" });

        const SourceFolder selection(sandbox / "lib");
        EXPECT_FALSE(selection.isSingleBook);
        EXPECT_EQ(selection.url, sandbox / "lib");
        EXPECT_EQ(selection.directoryURL, std::filesystem::path(sandbox / "lib"));
        // Names are compared component by component. "Book 10" precedes "Book 2" because '1' sorts
        // before '2'; numbers get no special treatment. The folder "a" precedes "a b" as the
        // shorter name, whereas the joined texts would sort the other way, a space being lower
        // than a slash.
        const std::vector<Path> expected {
            { "B.pdf" },
            { "Book 10.epub" },
            { "Book 2.epub" },
            { "a", "b", "y.Pdf" },
            { "a b", "x.EPUB" },
            { "a.pdf" },
            { "largest.pdf" },
        };
        EXPECT_EQ(paths(selection), expected);
        // A folder comes before what is inside it, and one without books is listed too. The hidden
        // .git is absent.
        const std::vector<Path> folders { { "a" }, { "a", "b" }, { "a", "empty" }, { "a b" } };
        EXPECT_EQ(selection.directories, folders);
        // txt, no extension, .epub.zip, .mobi, empty, too large, two links, pipe.
        EXPECT_EQ(selection.unsupportedCount, 9);
        // The small terms are a.pdf 1, B.pdf 2, Book 2 3, Book 10 4 and one byte for each of the
        // two nested books. The skipped files add nothing.
        EXPECT_EQ(selection.totalBytes(), 1 + 2 + 3 + 4 + 1 + 1 + SourceFolder::maximumBookBytes);
        // Index 1 is "Book 10.epub" with its four bytes, so sizes stay with their paths through
        // the sort.
        EXPECT_EQ(selection.files[1].byteCount(), 4);
        struct stat info { };
        ASSERT_EQ(::lstat((sandbox / "lib").c_str(), &info), 0);
        // The inode ties the recorded information to the chosen folder itself, not to something
        // inside it or above it.
        EXPECT_EQ(selection.rootInfo.st_ino, info.st_ino);
    }

    TEST(SourceFolder, CanonicallyEqualNamesKeepTheWalksOrder)
    {
        Sandbox sandbox;
        // The two spellings differ in bytes but are canonically equal, so the sort has no ground
        // to put one first. Both are expected after "f.pdf": the decomposed name is ranked as é,
        // not by its leading plain e, which would place it before f.
        const std::string composed = "\xC3\xA9.pdf"; // é
        const std::string decomposed = "e\xCC\x81.pdf"; // e + combining acute
        sandbox.file("lib/" + composed);
        sandbox.file("lib/" + decomposed);
        sandbox.file("lib/f.pdf");
        sandbox.file("lib/e.pdf");

        // The order in which readdir returns entries is up to the file system, so it is read here
        // and not written down. This holds as long as the folder does not change between this walk
        // and the scan.
        std::vector<Path> walkOrder;
        DIR* folder = ::opendir((sandbox / "lib").c_str());
        ASSERT_NE(folder, nullptr);
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name == composed || entry->d_name == decomposed)
                walkOrder.push_back({ entry->d_name });
        ::closedir(folder);

        std::vector<Path> expected { { "e.pdf" }, { "f.pdf" } };
        expected.insert(expected.end(), walkOrder.begin(), walkOrder.end());
        EXPECT_EQ(paths(SourceFolder(sandbox / "lib")), expected);
    }

    TEST(SourceFolder, ChosenItemErrors)
    {
        Sandbox sandbox;
        sandbox.file("book.epub", "");
        // One byte past the limit; SingleBookAtTheSizeLimitIsAccepted covers the limit itself.
        sandbox.sparse("big.epub", SourceFolder::maximumBookBytes + 1);
        sandbox.file("notes.txt");
        sandbox.file("book");
        sandbox.fifo("pipe.epub");
        sandbox.file("real.pdf", testing::pdfText());
        sandbox.link("real.pdf", "link.pdf");
        // A symbolic link may be made before its target exists. The folder follows on the next
        // line, so the link resolves by the time it is scanned.
        sandbox.link("only folders", "folder link");
        sandbox.folder("only folders/a");
        sandbox.file("only folders/a/notes.txt");
        sandbox.file("bad\xE2\x80\x8Bname.pdf", testing::pdfText());

        struct Case {
            std::string_view name;
            std::filesystem::path path;
            std::string_view error;
        };
        // The root has no last component and therefore no usable name. A path that continues below
        // a regular file counts as missing, not as unsupported. The trailing slash matters because
        // the system would follow the link for such a path, yet the link itself must still be
        // recognised and refused.
        const Case cases[] = {
            { "the root", "/", "The selected item has an unsupported name. Rename it and try again." },
            { "a name with a zero-width space", sandbox / "bad\xE2\x80\x8Bname.pdf",
                "The selected item has an unsupported name. Rename it and try again." },
            { "missing", sandbox / "missing.epub", "The selected item wasn’t found." },
            { "below a file", sandbox / "notes.txt/book.epub", "The selected item wasn’t found." },
            { "a link to a book", sandbox / "link.pdf", unsupportedItem },
            { "a link to a folder, with a trailing slash", sandbox / "folder link/", unsupportedItem },
            { "a pipe", sandbox / "pipe.epub", unsupportedItem },
            { "another kind of file", sandbox / "notes.txt", unsupportedItem },
            { "no extension", sandbox / "book", unsupportedItem },
            { "empty book", sandbox / "book.epub", "This file is empty. Choose a valid EPUB or PDF." },
            { "one byte over 250 MiB", sandbox / "big.epub", "Books up to 250 MiB are supported." },
            { "a folder without books", sandbox / "only folders", noBooks },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(scanError(c.path), c.error);
        }
    }

    // What the failure is about, where it names one: the offending item relative to the chosen
    // folder, the path as given for a missing one, where a chosen link leads.
    TEST(SourceFolder, FailuresNameTheirItem)
    {
        Sandbox sandbox;
        sandbox.file("lib/good.epub");
        sandbox.file(std::vector<std::string> { "lib", "sub", "a\x01.epub" });
        sandbox.file(std::vector<std::string> { "sub", "a\x01.epub" });
        sandbox.file(std::vector<std::string> { "latin1", "caf\xE9", "b.pdf" });
        // Gives 64 nested folders below the chosen "deep", with a book at the bottom. The 64th
        // folder already passes the depth limit, so the failure names that folder and not the
        // book.
        std::vector<std::string> deep(64, "d");
        deep.insert(deep.begin(), "deep");
        deep.push_back("book.epub");
        sandbox.file(deep);
        // With 25 folders the tree goes on well past the limit, so the expected subject shows that
        // the first folder over it is the one named.
        std::vector<std::string> longPath { "long" };
        for (int i = 0; i < 25; ++i)
            longPath.push_back(std::string(200, 'd'));
        longPath.push_back("book.epub");
        sandbox.file(longPath);
        sandbox.link("lib", "lib link");
        sandbox.link("nowhere", "dangling");

        std::string deepItem;
        for (int i = 0; i < 64; ++i)
            deepItem += i == 0 ? "d" : "/d";
        // "long/" and 21 folders of 200 bytes pass 4,096 bytes; 20 do not.
        std::string longItem;
        for (int i = 0; i < 21; ++i)
            longItem += (i == 0 ? "" : "/") + std::string(200, 'd');
        using Kind = FailureSubject::Kind;
        struct Case {
            std::string_view name;
            std::filesystem::path path;
            std::optional<FailureSubject> subject;
        };
        // The subject's text depends on the failure: "sub/a\x01.epub" is relative to the chosen
        // folder, while the same file chosen directly gives just its own name. The link's target
        // is compared in canonical form, since the temporary folder may itself be reached through
        // links. The dangling link has no target to name, hence no subject.
        const Case cases[] = {
            { "a control character", sandbox / "lib", FailureSubject { Kind::item, "sub/a\x01.epub" } },
            { "the chosen item's own name", sandbox / "sub/a\x01.epub", FailureSubject { Kind::item, "a\x01.epub" } },
            { "a folder name that is not UTF-8", sandbox / "latin1", FailureSubject { Kind::item, "caf\xE9" } },
            { "one level too deep", sandbox / "deep", FailureSubject { Kind::item, deepItem } },
            { "a path too long", sandbox / "long", FailureSubject { Kind::item, longItem } },
            { "a missing item", sandbox / "missing.epub",
                FailureSubject { Kind::item, (sandbox / "missing.epub").string() } },
            { "a link to a folder", sandbox / "lib link",
                FailureSubject { Kind::linkTarget, std::filesystem::canonical(sandbox / "lib").string() } },
            { "a link that leads nowhere", sandbox / "dangling", std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The constructor is called directly because scanError returns just the text, and the
            // subject is needed here. A scan that succeeds must fail the test explicitly, or the
            // missing exception would go unnoticed.
            try {
                SourceFolder selection(c.path);
                ADD_FAILURE() << "scanned";
            } catch (const TransferError& error) {
                EXPECT_EQ(error.subject, c.subject);
            }
        }
    }

    // Before anything is sent, an item the user may not read is a matter of permissions.
    TEST(SourceFolder, AnUnreadableChosenItemIsNoAccess)
    {
        Sandbox sandbox;
        // mkdtemp makes the sandbox with mode 0700. Without this change the unprivileged user
        // would be stopped at the sandbox's root, and the test would pass without reaching the
        // items it is about.
        ASSERT_EQ(::chmod(sandbox.root().c_str(), 0755), 0);
        sandbox.file("locked.pdf", testing::pdfText());
        sandbox.file("closed/book.epub");
        // The two modes fail at different points: the locked file can still be looked up but not
        // opened, while a book in the closed folder cannot even be looked up.
        ASSERT_EQ(::chmod((sandbox / "locked.pdf").c_str(), 0), 0);
        ASSERT_EQ(::chmod((sandbox / "closed").c_str(), 0), 0);
        // Reduces each way the scan can end to a string, so the comparison happens outside the
        // unprivileged call and a wrong result shows what came instead.
        auto errorCode = [](const std::filesystem::path& path) {
            try {
                SourceFolder selection(path);
                return std::string("scanned");
            } catch (const std::system_error& error) {
                return std::string(error.code() == std::errc::permission_denied ? "no access" : error.what());
            } catch (const TransferError& error) {
                return error.message;
            }
        };
        // Mode 0 does not keep root out, so the scan has to run as an ordinary user even when the
        // tests run as root.
        EXPECT_EQ(testing::asUnprivileged([&] { return errorCode(sandbox / "locked.pdf"); }), "no access");
        EXPECT_EQ(testing::asUnprivileged([&] { return errorCode(sandbox / "closed/book.epub"); }), "no access");
    }

    TEST(SourceFolder, SingleBookAtTheSizeLimitIsAccepted)
    {
        Sandbox sandbox;
        testing::writeEpubOfSize(sandbox / "largest.epub", SourceFolder::maximumBookBytes);
        const SourceFolder selection(sandbox / "largest.epub");
        EXPECT_EQ(selection.totalBytes(), SourceFolder::maximumBookBytes);
    }

    TEST(SourceFolder, SingleBookRecord)
    {
        Sandbox sandbox;
        // The upper-case extension is accepted and must survive unchanged in the recorded name.
        sandbox.file("real/shelf/Book.PDF", testing::pdfText());
        sandbox.file("real/shelf/other.epub"); // never looked at for a single book
        sandbox.link("real/shelf", "shortcut");

        // Reached through a link higher up: the folder is the resolved one, the name the chosen one.
        const SourceFolder selection(sandbox / "shortcut/Book.PDF");
        EXPECT_TRUE(selection.isSingleBook);
        // Resolved with canonical, not joined from the sandbox path, because the temporary folder
        // may lie behind a link too.
        const auto resolved = std::filesystem::canonical(sandbox / "real/shelf");
        EXPECT_EQ(selection.directoryURL, resolved);
        EXPECT_EQ(selection.url, resolved / "Book.PDF");
        ASSERT_EQ(selection.files.size(), 1U);
        EXPECT_EQ(selection.files[0].path, Path { "Book.PDF" });
        EXPECT_TRUE(selection.directories.empty());
        EXPECT_EQ(selection.unsupportedCount, 0);
        // For a single book the recorded information is that of the folder around it, so the inode
        // is compared with the folder's.
        struct stat folderInfo { };
        ASSERT_EQ(::stat(resolved.c_str(), &folderInfo), 0);
        EXPECT_EQ(selection.rootInfo.st_ino, folderInfo.st_ino);
        // The book is reopened through the resolved folder.
        EXPECT_TRUE(selection.openFile(selection.files[0]));
    }

    TEST(SourceFolder, FolderReachedThroughALinkIsScannedWhereItIs)
    {
        Sandbox sandbox;
        sandbox.file("real/lib/book.epub");
        sandbox.link("real", "shortcut");
        // A link is refused as the last component but followed higher up. The trailing slash must
        // not end up in the recorded path, which is compared with the canonical one.
        const SourceFolder selection(sandbox / "shortcut/lib/");
        EXPECT_EQ(selection.directoryURL, std::filesystem::canonical(sandbox / "real/lib"));
        // For a folder the two are the same path; for a single book the url adds the file's name.
        EXPECT_EQ(selection.url, selection.directoryURL);
        EXPECT_TRUE(selection.openFile(selection.files[0]));
    }

    TEST(SourceFolder, AnUnacceptableNameAnywhereFailsTheWholeScan)
    {
        // Each name breaks a different rule: a control character, a joiner, nothing but spaces,
        // bytes that are not UTF-8, and a soft hyphen.
        const std::string names[] = {
            "a\x01.epub",
            "notes\xE2\x80\x8D.txt", // not a book, still visited
            "   ",
            "\xFF\xFE",
            "folder\xC2\xAD",
        };
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            Sandbox sandbox;
            // Gives the scan something to send, so a failure cannot come from a selection without
            // books.
            sandbox.file("lib/good.epub");
            sandbox.file(std::vector<std::string> { "lib", "sub", name });
            EXPECT_EQ(scanError(sandbox / "lib"), pathMessage);
        }
    }

    TEST(SourceFolder, DepthLimit)
    {
        for (int depth : { 63, 64 }) {
            SCOPED_TRACE(depth);
            Sandbox sandbox;
            // Below "lib" come depth - 1 folders and the file, which makes depth components. At 63
            // that is 62 folders and a book, which passes; at 64 it is 63 folders and a text file,
            // which fails. The limit therefore holds for items that would merely be skipped.
            std::vector<std::string> path(static_cast<std::size_t>(depth - 1), "d");
            path.insert(path.begin(), "lib");
            path.push_back(depth == 63 ? "deep.epub" : "deep.txt");
            sandbox.file("lib/book.epub");
            sandbox.file(path);
            EXPECT_EQ(scanError(sandbox / "lib"), depth == 63 ? "" : pathMessage);
        }
    }

    TEST(SourceFolder, PathLengthLimit)
    {
        // The text "lib/<folders…>/<name>" of 4095 bytes passes, 4096 fails.
        for (std::size_t textLength : { 4095U, 4096U }) {
            SCOPED_TRACE(textLength);
            Sandbox sandbox;
            std::vector<std::string> path { "lib" };
            std::size_t length = 3;
            // Each round adds a slash and 200 bytes. For 4,095 the loop stops after 20 folders at
            // 3 + 20 * 201 = 4,023 bytes; rest is then 71, that is 67 letters and ".pdf". For
            // 4,096 it is one letter more. With 21 components the depth limit stays out of play.
            while (textLength - length > 256 + 10) {
                path.push_back(std::string(200, 'd'));
                length += 201;
            }
            const std::size_t rest = textLength - length - 1;
            path.push_back(std::string(rest - 4, 'b') + ".pdf");
            sandbox.file(path);
            EXPECT_EQ(scanError(sandbox / "lib"), textLength == 4095 ? "" : pathMessage);
        }
    }

    TEST(SourceFolder, CountLimitsAreInclusive)
    {
        struct Case {
            std::string_view name;
            int books;
            int folders;
            int skipped;
        };
        // The last folder case has no books either, and the limit message must win over the one
        // about a folder without books.
        const Case cases[] = {
            { "2000 books", 2000, 0, 0 },
            { "2001 books", 2001, 0, 0 },
            { "2000 folders", 1, 2000, 0 },
            { "2001 folders, no books", 0, 2001, 0 },
            { "10000 skipped", 1, 0, 10000 },
            { "10001 skipped", 1, 0, 10001 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            sandbox.folder("lib");
            for (int i = 0; i < c.books; ++i)
                sandbox.file("lib/" + std::to_string(i) + ".epub");
            for (int i = 0; i < c.folders; ++i)
                sandbox.folder("lib/" + std::to_string(i));
            for (int i = 0; i < c.skipped; ++i)
                sandbox.file("lib/" + std::to_string(i) + ".txt");
            const bool over = c.books > 2000 || c.folders > 2000 || c.skipped > 10000;
            const std::string error = scanError(sandbox / "lib");
            if (over) {
                EXPECT_EQ(error, limitMessage);
            } else {
                EXPECT_EQ(error, "");
                // scanError gives no access to the selection, so the counts need a second scan of
                // the same tree.
                const SourceFolder selection(sandbox / "lib");
                EXPECT_EQ(selection.files.size(), static_cast<std::size_t>(c.books));
                EXPECT_EQ(selection.directories.size(), static_cast<std::size_t>(c.folders));
                EXPECT_EQ(selection.unsupportedCount, c.skipped);
            }
        }
    }

    TEST(SourceFolder, TotalBytesLimitIsInclusive)
    {
        // 32 books of 250 MiB and one that brings the sum to exactly 8 GiB; sparse, so free.
        const std::int64_t last = SourceFolder::maximumFolderBytes - 32 * SourceFolder::maximumBookBytes;
        // 8 GiB are 8,192 MiB and the 32 books take 8,000, which leaves 192 MiB for the last one.
        // That is below the limit for one book, so with the extra byte the sum is all that can be
        // over.
        for (std::int64_t extra : { 0, 1 }) {
            SCOPED_TRACE(extra);
            Sandbox sandbox;
            for (int i = 0; i < 32; ++i)
                sandbox.sparse("lib/" + std::to_string(i) + ".pdf", SourceFolder::maximumBookBytes);
            sandbox.sparse("lib/last.pdf", last + extra);
            const std::string error = scanError(sandbox / "lib");
            EXPECT_EQ(error, extra == 0 ? "" : limitMessage);
            if (extra == 0) {
                EXPECT_EQ(SourceFolder(sandbox / "lib").totalBytes(), SourceFolder::maximumFolderBytes);
            }
        }
    }

    TEST(SourceFolder, UnreadableFoldersFailAfterTheWalk)
    {
        Sandbox sandbox;
        // Opens the sandbox's root to the unprivileged user, as in
        // AnUnreadableChosenItemIsNoAccess.
        ASSERT_EQ(::chmod(sandbox.root().c_str(), 0755), 0);
        sandbox.file("lib/book.epub");
        sandbox.file("lib/locked/inside.epub");
        sandbox.file("locked lib/book.epub");
        ASSERT_EQ(::chmod((sandbox / "lib/locked").c_str(), 0), 0);
        ASSERT_EQ(::chmod((sandbox / "locked lib").c_str(), 0), 0);
        // A readable book beside the locked folder does not save the scan: the folder is neither
        // skipped nor counted as unsupported. The message tells a folder further down from the
        // chosen one, which the next check covers.
        EXPECT_EQ(testing::asUnprivileged([&] { return scanError(sandbox / "lib"); }),
            "Couldn’t read the contents of the selected folder.");
        EXPECT_EQ(testing::asUnprivileged([&] { return scanError(sandbox / "locked lib"); }),
            "Couldn’t read the selected folder.");
    }

    TEST(SourceFolder, SocketsAreSkipped)
    {
        Sandbox sandbox;
        sandbox.file("lib/book.epub");
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = (sandbox / "lib/socket.epub").native();
        // The socket address holds a short fixed array. A path of exactly its size is turned away
        // too, since the zero-initialised array must keep one byte for the terminator.
        if (path.size() >= sizeof address.sun_path)
            GTEST_SKIP() << "temporary folder path too long for a socket";
        std::copy(path.begin(), path.end(), address.sun_path);
        // Binding is what creates the socket's entry in the folder, so it has to happen before the
        // scan.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(SourceFolder(sandbox / "lib").unsupportedCount, 1);
        ::close(fd);
    }

} // namespace
} // namespace vellisto
