/*
 * Feeds generated and stored EPUB and PDF files to the scan and compares the error text it gives:
 * empty for an accepted book, `mismatch` for contents that do not fit the extension, `encrypted`
 * for a locked PDF. The tests are largely tables of cases, each written to a Sandbox and passed to
 * testing::scanError. EPUB cases vary the archive's structure; PDF cases vary the page tree, the
 * cross-reference table and the encryption. Two helpers look beyond the scan's answer: one asks
 * unzip for a second opinion, the other captures standard error.
 */
#include "BookFixtures.h"
#include "Scans.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <qpdf/qpdf-c.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::Sandbox;
    using testing::ZipEntry;

    constexpr std::string_view mismatch
        = "The contents don’t match the book’s file type. Choose an original EPUB or PDF.";
    constexpr std::string_view encrypted = "This PDF is encrypted. Choose an unencrypted copy.";

    // The standard EPUB entries with only the first replaced, so a refusal can come from nothing
    // but that entry.
    std::vector<ZipEntry> withFirst(ZipEntry first)
    {
        auto entries = testing::epubEntries();
        entries.front() = std::move(first);
        return entries;
    }

    // One archive and the verdict expected. `centralDirectory` is passed on to writeZip; the case
    // that turns it off shows that good entries alone are not enough.
    struct ZipCase {
        std::string_view name;
        std::vector<ZipEntry> entries = {};
        bool centralDirectory = true;
        bool accepted;
    };

    TEST(BookContent, EpubArchivesAreCheckedByTheirFirstEntryAndTheirContainer)
    {
        // The first entry must be the mimetype, stored (method 8 is deflate), without the
        // encryption flag or an extra field, and hold exactly the 20 bytes application/epub+zip; a
        // newline makes it 21 and is refused. A data descriptor gives the sizes after the data, so
        // the length has to be held to there too, with or without the descriptor's optional
        // signature.
        const ZipCase cases[] = {
            { .name = "stored mimetype first", .entries = testing::epubEntries(), .accepted = true },
            { .name = "data descriptor with signature",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zip", .descriptor = true }),
                .accepted = true },
            { .name = "data descriptor without signature",
                .entries = withFirst({ .name = "mimetype",
                    .data = "application/epub+zip",
                    .descriptor = true,
                    .descriptorSignature = false }),
                .accepted = true },
            { .name = "deflated mimetype",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zip", .method = 8 }),
                .accepted = false },
            { .name = "encrypted mimetype",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zip", .flags = 1 }),
                .accepted = false },
            { .name = "extra field",
                .entries = withFirst(
                    { .name = "mimetype", .data = "application/epub+zip", .extra = std::string("\xfe\xca\0\0", 4) }),
                .accepted = false },
            { .name = "other media type",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zap" }),
                .accepted = false },
            { .name = "longer mimetype content",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zip\n" }),
                .accepted = false },
            { .name = "descriptor with other sizes",
                .entries = withFirst({ .name = "mimetype", .data = "application/epub+zip\n", .descriptor = true }),
                .accepted = false },
            { .name = "container first (a plain ZIP)",
                .entries = { testing::containerEntry(), testing::mimetypeEntry() },
                .accepted = false },
            { .name = "no container",
                .entries = { testing::mimetypeEntry(), { .name = "content.opf", .data = "<package/>" } },
                .accepted = false },
            { .name = "container in other letter case",
                .entries = { testing::mimetypeEntry(), testing::containerEntry("META-INF/Container.xml") },
                .accepted = false },
            { .name = "container named differently in the central directory",
                .entries = { testing::mimetypeEntry(),
                    [] {
                        // The local name stays right and just the central directory's copy
                        // differs, so this case shows that a matching local header does not make
                        // up for the wrong name there.
                        auto entry = testing::containerEntry();
                        entry.centralName = "meta-inf/container.xml";
                        return entry;
                    }() },
                .accepted = false },
            { .name = "no central directory",
                .entries = testing::epubEntries(),
                .centralDirectory = false,
                .accepted = false },
        };
        Sandbox sandbox;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto path = sandbox / "book.epub";
            testing::writeZip(path, c.entries, c.centralDirectory);
            EXPECT_EQ(testing::scanError(path), c.accepted ? "" : mismatch);
        }
    }

    // Info-ZIP's own answer, as its listing gives it: whether it reads the archive from its
    // standard input and finds the container there.
    bool listingFindsContainer(const std::filesystem::path& archive)
    {
        // Close-on-exec, so the child does not keep this number; the dup2 below makes descriptor 0
        // from it, and a duplicate is without that flag.
        const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw std::runtime_error("cannot open " + archive.native());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        // Only the exit status is wanted, so the listing and its complaints are thrown away.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -Z asks for the listing mode and -1 for bare names; the last argument limits it to the
        // container, so exit status 0 stands for an archive that was read and holds that name. The
        // strings are kept in an array because argv needs writable char pointers that stay valid
        // during the call.
        std::string arguments[] = { "unzip", "-Z", "-1", "/dev/fd/0", "META-INF/container.xml" };
        char* argv[] = { arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(),
            arguments[4].data(), nullptr };
        std::string lang = "LANG=C";
        // The child gets this environment and nothing else, so options a user keeps in the UNZIP
        // or ZIPINFO variables cannot change the answer.
        char* envp[] = { lang.data(), nullptr };
        pid_t pid = 0;
        // posix_spawn returns the error number itself. Clean-up comes before it is looked at, so
        // the throw below leaves neither the actions nor `in` behind.
        const int spawned = posix_spawn(&pid, "/usr/bin/unzip", &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in);
        if (spawned != 0)
            throw std::runtime_error("cannot run /usr/bin/unzip (scripts/install-deps installs it)");
        int status = 0;
        // A signal may interrupt the wait. Without the retry `status` could still be 0, which
        // reads as a normal exit with success.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        // A child ended by a signal counts as not having found the container.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Archives that are off only in their end record or after it (tests/assets/selection,
    // written by make-archives.py there): the check answers as the listing does.
    TEST(BookContent, EpubEndRecordIsReadAsTheListingReadsIt)
    {
        struct Case {
            std::string_view file;
            bool listed;
        };
        const Case cases[] = {
            { .file = "comment-missing.epub", .listed = true },
            { .file = "disk-one.epub", .listed = true },
            { .file = "trailing-70000.epub", .listed = true },
            { .file = "entry-counts-differ.epub", .listed = true },
            { .file = "disks-differ.epub", .listed = false },
            { .file = "end-record-in-comment.epub", .listed = false },
        };
        const auto assets = std::filesystem::path(VELLISTO_SOURCE_DIR) / "tests" / "assets" / "selection";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            // Pins down what the installed unzip answers before the scan is held to the same flag.
            // If another unzip judged a file differently, this check would fail and show that the
            // scan is not the one that changed.
            EXPECT_EQ(listingFindsContainer(assets / c.file), c.listed);
            EXPECT_EQ(testing::scanError(assets / c.file), c.listed ? "" : mismatch);
        }
    }

    TEST(BookContent, ContentMustMatchTheExtension)
    {
        struct Case {
            std::string_view name;
            std::string file;
            std::string content;
            bool accepted;
        };
        const std::string pdf = testing::pdfText();
        // The marker must stand at byte 0: a byte-order mark or a single space before it is enough
        // for refusal. The marker alone does not do either, as a page must be found. An encryption
        // entry of 5 gives `mismatch`, not `encrypted`, because it is no dictionary.
        const Case cases[] = {
            { .name = "one-page PDF", .file = "book.pdf", .content = pdf, .accepted = true },
            { .name = "upper-case extension", .file = "BOOK.Pdf", .content = pdf, .accepted = true },
            { .name = "two pages", .file = "book.pdf", .content = testing::pdfText(2), .accepted = true },
            { .name = "no pages", .file = "book.pdf", .content = testing::pdfText(0), .accepted = false },
            { .name = "marker then garbage",
                .file = "book.pdf",
                .content = "%PDF-1.7\n" + std::string(200, '\x9c'),
                .accepted = false },
            { .name = "encryption entry that is no dictionary",
                .file = "book.pdf",
                .content = testing::pdfText(1, "5"),
                .accepted = false },
            { .name = "byte-order mark first", .file = "book.pdf", .content = "\xEF\xBB\xBF" + pdf, .accepted = false },
            { .name = "space first", .file = "book.pdf", .content = " " + pdf, .accepted = false },
            { .name = "PDF named .epub", .file = "book.epub", .content = pdf, .accepted = false },
            { .name = "short file named .epub", .file = "book.epub", .content = "PK\x03\x04", .accepted = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            sandbox.file(c.file, c.content);
            EXPECT_EQ(testing::scanError(sandbox / c.file), c.accepted ? "" : mismatch);
        }
    }

    // A catalog (object 1) over the page tree of `objects` (from object 2, the tree's root).
    std::string pdfWithTree(std::vector<std::string> objects)
    {
        // The catalog takes object number 1 and moves the rest up, so the first string a caller
        // passes is object 2 and `3 0 R` means the second.
        objects.insert(objects.begin(), "<< /Type /Catalog /Pages 2 0 R >>");
        return testing::pdfOf(objects);
    }

    // Only the way down to the first page is read, so none of these ever needs the whole tree.
    TEST(BookContent, PdfHasAPageWhenItsPageTreeLeadsToOne)
    {
        struct Case {
            std::string_view name;
            std::string content;
            bool accepted;
        };
        // The leaf of these trees. Reaching it decides, not /Count: the page written in place is
        // accepted without a count, and a count of 3 over kids that are no dictionaries is
        // refused.
        const std::string page = "<< /Type /Page /MediaBox [0 0 612 792] >>";
        // A kid that leads nowhere must not end the search. In "loop, then a page" node 2 lists
        // itself first, and object 3 then gives the page. In the shared-array case nodes 3 and 4
        // both use array 6, which lists them again, so neither reaches a page and kid 5 has to be
        // tried. Depth has a limit: 256 levels are read, 257 are refused.
        const Case cases[] = {
            { .name = "two levels",
                .content
                = pdfWithTree({ "<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Pages/Kids[4 0 R]/Count 1>>", page }),
                .accepted = true },
            { .name = "page written in place",
                .content = pdfWithTree({ "<</Type/Pages/Kids[" + page + "]>>" }),
                .accepted = true },
            { .name = "kids that are no dictionaries, then a page",
                .content = pdfWithTree({ "<</Type/Pages/Kids[5 (x) null 9 0 R 3 0 R]/Count 1>>", page }),
                .accepted = true },
            { .name = "only kids that are no dictionaries",
                .content = pdfWithTree({ "<</Type/Pages/Kids[5 (x) null]/Count 3>>" }),
                .accepted = false },
            { .name = "kid that refers to no object",
                .content = pdfWithTree({ "<</Type/Pages/Kids[9 0 R]/Count 1>>" }),
                .accepted = false },
            { .name = "no page at all: leaves of other types",
                .content
                = pdfWithTree({ "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>", "<<>>", "<</Type/Pages/Count 0>>" }),
                .accepted = false },
            { .name = "kids that are no array",
                .content = pdfWithTree({ "<</Type/Pages/Kids 3 0 R/Count 1>>", page }),
                .accepted = false },
            { .name = "tree root that is a page", .content = pdfWithTree({ page }), .accepted = false },
            { .name = "loop between two nodes",
                .content
                = pdfWithTree({ "<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Pages/Kids[2 0 R]/Count 1>>" }),
                .accepted = false },
            { .name = "node that is its own kid",
                .content = pdfWithTree({ "<</Type/Pages/Kids[2 0 R]/Count 1>>" }),
                .accepted = false },
            { .name = "loop, then a page",
                .content = pdfWithTree({ "<</Type/Pages/Kids[2 0 R 3 0 R 3 0 R]/Count 1>>", page }),
                .accepted = true },
            { .name = "one kids array shared by every node, then a page",
                .content = pdfWithTree({ "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 1>>",
                    "<</Type/Pages/Kids 6 0 R>>", "<</Type/Pages/Kids 6 0 R>>", page, "[3 0 R 4 0 R null]" }),
                .accepted = true },
            { .name = "deepest tree read", .content = testing::pdfWithPageTreeDepth(256), .accepted = true },
            { .name = "one level deeper", .content = testing::pdfWithPageTreeDepth(257), .accepted = false },
            { .name = "30,000 levels", .content = testing::pdfWithPageTreeDepth(30'000), .accepted = false },
            { .name = "a million kids",
                .content =
                    [] {
                        // About 6 MB of references (6 bytes, a million times), all to the same
                        // page, object 3. The first kid already answers, so nothing calls for
                        // following the others.
                        std::string kids;
                        for (int i = 0; i < 1'000'000; ++i)
                            kids += "3 0 R ";
                        return pdfWithTree({ "<</Type/Pages/Kids[" + kids + "]/Count 1000000>>",
                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>" });
                    }(),
                .accepted = true },
        };
        Sandbox sandbox;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sandbox.file("book.pdf", c.content);
            EXPECT_EQ(testing::scanError(sandbox / "book.pdf"), c.accepted ? "" : mismatch);
        }
    }

    // What `body` writes to standard error (descriptor 2) while it runs.
    std::string standardErrorOf(const std::function<void()>& body)
    {
        // Text already buffered belongs to the real standard error, so it is flushed before
        // descriptor 2 is redirected. Working on the descriptor also catches output of library
        // code that a change to std::cerr would miss.
        std::fflush(stderr);
        FILE* capture = std::tmpfile();
        // Keeps the real standard error open under another number so it can be put back.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(capture), STDERR_FILENO);
        body();
        // Flushed before the switch back, or text still in the buffer would go to the real
        // standard error and be missing from the result.
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::string written;
        // Writing through descriptor 2 moved the offset both descriptors share to the end, so
        // reading has to start again from the beginning.
        std::rewind(capture);
        // An int, so that EOF stays distinct from a byte of 0xFF.
        for (int c; (c = std::fgetc(capture)) != EOF;)
            written.push_back(static_cast<char>(c));
        std::fclose(capture);
        return written;
    }

    // The parser's warnings stay inside it, also where it rebuilds a damaged cross-reference table
    // or gives up on a page tree.
    TEST(BookContent, DamagedPdfWritesNothingToStandardError)
    {
        struct Case {
            std::string_view name;
            std::string content;
            bool accepted;
        };
        std::string misplaced = testing::pdfText();
        // "startxref\n" is 10 characters long, so this overwrites the first digit of the table's
        // offset: 312, say, would become 912. rfind takes the last such line, the one a reader
        // starts from.
        misplaced.replace(misplaced.rfind("startxref\n") + 10, 1, "9");
        std::string lost = testing::pdfText();
        // The entry of an object at byte 9, just after a header line such as %PDF-1.7 and its
        // newline (8 + 1 bytes), now says 3, inside that line. Ten digits replace ten, so no other
        // offset moves. If the first object started elsewhere, find would fail and replace would
        // throw std::out_of_range.
        lost.replace(lost.find("0000000009 00000 n"), 10, "0000000003");
        // The first three are damaged but can be rebuilt, and must be accepted; the last two lead
        // to no page and must be refused.
        const Case cases[] = {
            { .name = "cross-reference table in the wrong place", .content = misplaced, .accepted = true },
            { .name = "object in the wrong place", .content = lost, .accepted = true },
            { .name = "no cross-reference table",
                .content
                = testing::pdfText().substr(0, testing::pdfText().find("xref")) + "trailer << /Root 1 0 R >>\n",
                .accepted = true },
            { .name = "page tree with a loop",
                .content
                = pdfWithTree({ "<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Pages/Kids[2 0 R]/Count 1>>" }),
                .accepted = false },
            { .name = "catalog without a page tree",
                .content = testing::pdfOf({ "<< /Type /Catalog >>" }),
                .accepted = false },
        };
        Sandbox sandbox;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sandbox.file("book.pdf", c.content);
            // Not empty, because an empty string is the accepted answer and would hide a scan that
            // never set it.
            std::string error = "unset";
            EXPECT_EQ(standardErrorOf([&] { error = testing::scanError(sandbox / "book.pdf"); }), "");
            EXPECT_EQ(error, c.accepted ? "" : mismatch);
        }
    }

    TEST(BookContent, RealEpubNamedPdfDoesNotMatch)
    {
        // The other way round from the PDF named .epub: a valid EPUB is no help when the extension
        // says PDF.
        Sandbox sandbox;
        testing::writeZip(sandbox / "book.pdf", testing::epubEntries());
        EXPECT_EQ(testing::scanError(sandbox / "book.pdf"), mismatch);
    }

    TEST(BookContent, EncryptedPdfIsRefusedWhetherOrNotItOpensWithoutPassword)
    {
        struct Case {
            std::string_view name;
            // An empty user password makes a file that opens without asking. It is refused all the
            // same: being encrypted decides, not whether the contents could be read.
            const char* userPassword;
            bool aes256;
        };
        const Case cases[] = {
            { .name = "AES-256, opens without a password", .userPassword = "", .aes256 = true },
            { .name = "AES-256, user password", .userPassword = "secret", .aes256 = true },
            { .name = "RC4, user password", .userPassword = "secret", .aes256 = false },
        };
        // Made once, outside the loop: qpdf reads from this buffer without copying it, so it has
        // to live until the write is done.
        const std::string plain = testing::pdfText();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto path = sandbox / "locked.pdf";
            qpdf_data pdf = qpdf_init();
            ASSERT_EQ(qpdf_read_memory(pdf, "plain", plain.data(), plain.size(), nullptr), QPDF_SUCCESS);
            // Creates the writer that the encryption parameters are set on, so it comes before
            // them, and they come before qpdf_write.
            ASSERT_EQ(qpdf_init_write(pdf, path.c_str()), QPDF_SUCCESS);
            // R6 is the AES-256 scheme, R3 here the older RC4 one; both must end in the same
            // message.
            if (c.aes256)
                qpdf_set_r6_encryption_parameters2(pdf, c.userPassword, "owner", QPDF_TRUE, QPDF_TRUE, QPDF_TRUE,
                    QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, qpdf_r3p_full, QPDF_TRUE);
            else
                qpdf_set_r3_encryption_parameters_insecure(pdf, c.userPassword, "owner", QPDF_TRUE, QPDF_TRUE,
                    QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, qpdf_r3p_full);
            ASSERT_EQ(qpdf_write(pdf), QPDF_SUCCESS);
            // Each round has its own qpdf object, freed here before the scan reads the finished
            // file.
            qpdf_cleanup(&pdf);
            EXPECT_EQ(testing::scanError(path), encrypted);
        }
    }

    // Encrypted e-books often use a security handler of their own (a DRM scheme) that no password
    // opens here; they carry an encryption dictionary all the same.
    TEST(BookContent, PdfUnderAnotherSecurityHandlerIsEncrypted)
    {
        // Two handlers other than Standard, and Standard with a version and revision of 9, which
        // it does not define. A parser cannot open these, yet the answer must be `encrypted` and
        // not the `mismatch` that an unreadable PDF gets.
        const std::string handlers[] = {
            "<< /Filter /Adobe.APS /V 4 /R 4 /Length 128 >>",
            "<< /Filter /FOPN_fLock /V 1 /R 2 /Length 40 >>",
            "<< /Filter /Standard /V 9 /R 9 /Length 128 /O <00> /U <00> /P -4 >>",
        };
        for (const auto& handler : handlers) {
            SCOPED_TRACE(handler);
            Sandbox sandbox;
            // The handler text becomes the file's encryption entry. Being a dictionary is enough
            // for `encrypted`, in contrast to the bare 5 in the content test.
            sandbox.file("locked.pdf", testing::pdfText(1, handler));
            EXPECT_EQ(testing::scanError(sandbox / "locked.pdf"), encrypted);
        }
    }

} // namespace
} // namespace vellisto
