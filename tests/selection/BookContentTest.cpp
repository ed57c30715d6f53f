/*
 * Checks which files the book scan accepts by their content, comparing the error text it gives
 * with an expected message, where an empty text means accepted. Most tests run a table of cases:
 * each writes a file into a sandbox, or takes a ready-made archive, and passes its path to
 * testing::scanError. EPUB cases vary the ZIP structure around a valid archive, and PDF cases vary
 * the start of the file, the page count and the encryption dictionary. For damaged end records,
 * the installed unzip serves as a second judge beside the scan.
 */
#include "BookFixtures.h"
#include "Sandbox.h"

#include <fcntl.h>
#include <qpdf/qpdf-c.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::Sandbox;
    using testing::ZipEntry;

    // Both messages are compared in full, so a change of wording in the scan has to be made here
    // too. They also tell the two refusals apart: an encrypted PDF must not be reported as a
    // mismatch.
    constexpr std::string_view mismatch
        = "The contents don’t match the book’s file type. Choose an original EPUB or PDF.";
    constexpr std::string_view encrypted = "This PDF is encrypted. Choose an unencrypted copy.";

    // Swaps only the mimetype entry, which epubEntries() puts first. The container and the package
    // stay valid, so a refusal comes from the entry under test.
    std::vector<ZipEntry> withFirst(ZipEntry first)
    {
        auto entries = testing::epubEntries();
        entries.front() = std::move(first);
        return entries;
    }

    // `accepted` has no default, unlike the other optional fields, so each case should name its
    // verdict.
    struct ZipCase {
        std::string_view name;
        std::vector<ZipEntry> entries = {};
        bool centralDirectory = true;
        bool accepted;
    };

    TEST(BookContent, EpubArchivesAreCheckedByTheirFirstEntryAndTheirContainer)
    {
        // A case departs from the accepted archive in one respect. The encrypted case only sets
        // flag bit 0 and the deflated one only sets method 8; the bytes stay plain text in both.
        // The extra field is built with an explicit length of 4, since its two NUL bytes would
        // otherwise end the string early. With a descriptor, the local header holds zero sizes, so
        // the trailing newline of "descriptor with other sizes" shows only in the data, the
        // descriptor and the central directory.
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
                        // The local header keeps the expected name and only the central directory
                        // differs, so a check that looked at local headers alone would accept this
                        // archive.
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
        // One sandbox serves all cases: writeZip truncates book.epub, so nothing of the previous
        // archive is left behind.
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
        // Close-on-exec keeps this descriptor itself out of the child; the copy that dup2 makes as
        // descriptor 0 does not inherit the flag and stays open there.
        const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            throw std::runtime_error("cannot open " + archive.native());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -Z selects the listing mode and -1 prints bare names. Naming the container makes the
        // exit status the answer: it is non-zero when no entry matches, so the output can go to
        // /dev/null. The strings are kept in a modifiable array because argv takes char*, and they
        // must outlive the spawn call.
        std::string arguments[] = { "unzip", "-Z", "-1", "/dev/fd/0", "META-INF/container.xml" };
        char* argv[] = { arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(),
            arguments[4].data(), nullptr };
        // This is the child's whole environment, so variables such as UNZIP or ZIPINFO, which add
        // default options, cannot change the result.
        std::string lang = "LANG=C";
        char* envp[] = { lang.data(), nullptr };
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, "/usr/bin/unzip", &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in);
        // posix_spawn returns its error number directly. A tool that cannot be started throws, so
        // it is not mistaken for an archive without a container.
        if (spawned != 0)
            throw std::runtime_error("cannot run /usr/bin/unzip (scripts/install-deps installs it)");
        int status = 0;
        // A signal can interrupt the wait before the child has ended; without the retry, status
        // would still be 0 and read as success.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        // A child ended by a signal counts as "not found", just as a non-zero exit does.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Archives that are off only in their end record or after it (tests/assets/selection,
    // written by make-archives.py there): the check answers as the listing does.
    TEST(BookContent, EpubEndRecordIsReadAsTheListingReadsIt)
    {
        // `listed` is used twice: as the answer expected from unzip and as the verdict expected
        // from the scan. If the installed unzip ever judges an archive differently, the first
        // check fails and shows that the table, not the scan, is out of step.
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
        // Built from the source directory given at compile time, so the test does not depend on
        // the working directory.
        const auto assets = std::filesystem::path(VELLISTO_SOURCE_DIR) / "tests" / "assets" / "selection";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            EXPECT_EQ(listingFindsContainer(assets / c.file), c.listed);
            EXPECT_EQ(testing::scanError(assets / c.file), c.listed ? "" : mismatch);
        }
    }

    TEST(BookContent, ContentMustMatchTheExtension)
    {
        // `file` sets the extension, which decides the format expected, and `content` sets the
        // bytes actually found.
        struct Case {
            std::string_view name;
            std::string file;
            std::string content;
            bool accepted;
        };
        const std::string pdf = testing::pdfText();
        // pdfText(0) gives a PDF with correct offsets but an empty page tree, so it is refused for
        // having no pages, not for damage. The "5" case makes /Encrypt point to a number, which
        // must give the mismatch message, not the encrypted one. The byte-order mark and the space
        // show that %PDF has to be at byte 0. The last case is only the 4-byte local header
        // signature, shorter than the 30-byte header it should begin.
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
            // A fresh sandbox per case, because the file names differ and an earlier book would
            // otherwise remain beside the new one.
            Sandbox sandbox;
            sandbox.file(c.file, c.content);
            EXPECT_EQ(testing::scanError(sandbox / c.file), c.accepted ? "" : mismatch);
        }
    }

    TEST(BookContent, RealEpubNamedPdfDoesNotMatch)
    {
        Sandbox sandbox;
        // The same entries are accepted under an .epub name in the archive test, so only the
        // extension can cause this refusal.
        testing::writeZip(sandbox / "book.pdf", testing::epubEntries());
        EXPECT_EQ(testing::scanError(sandbox / "book.pdf"), mismatch);
    }

    TEST(BookContent, EncryptedPdfIsRefusedWhetherOrNotItOpensWithoutPassword)
    {
        struct Case {
            std::string_view name;
            const char* userPassword;
            bool aes256;
        };
        // An empty user password lets a reader open the file without asking, yet the document is
        // still encrypted and must be refused.
        const Case cases[] = {
            { .name = "AES-256, opens without a password", .userPassword = "", .aes256 = true },
            { .name = "AES-256, user password", .userPassword = "secret", .aes256 = true },
            { .name = "RC4, user password", .userPassword = "secret", .aes256 = false },
        };
        const std::string plain = testing::pdfText();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto path = sandbox / "locked.pdf";
            qpdf_data pdf = qpdf_init();
            ASSERT_EQ(qpdf_read_memory(pdf, "plain", plain.data(), plain.size(), nullptr), QPDF_SUCCESS);
            // The order is fixed: the writer has to exist before encryption parameters can be set
            // on it, and qpdf_write then applies them to the output.
            ASSERT_EQ(qpdf_init_write(pdf, path.c_str()), QPDF_SUCCESS);
            if (c.aes256)
                qpdf_set_r6_encryption_parameters2(pdf, c.userPassword, "owner", QPDF_TRUE, QPDF_TRUE, QPDF_TRUE,
                    QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, qpdf_r3p_full, QPDF_TRUE);
            else
                qpdf_set_r3_encryption_parameters_insecure(pdf, c.userPassword, "owner", QPDF_TRUE, QPDF_TRUE,
                    QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, QPDF_TRUE, qpdf_r3p_full);
            ASSERT_EQ(qpdf_write(pdf), QPDF_SUCCESS);
            // Frees the handle and its writer before the scan opens the finished file.
            qpdf_cleanup(&pdf);
            EXPECT_EQ(testing::scanError(path), encrypted);
        }
    }

    // Encrypted e-books often use a security handler of their own (a DRM scheme) that no password
    // opens here; they carry an encryption dictionary all the same.
    TEST(BookContent, PdfUnderAnotherSecurityHandlerIsEncrypted)
    {
        // Only the dictionary is added; the page objects stay readable, so the refusal rests on
        // the dictionary alone. The third handler has the standard name but V and R values of 9,
        // which the PDF standard does not define, so it cannot be opened by password either.
        const std::string handlers[] = {
            "<< /Filter /Adobe.APS /V 4 /R 4 /Length 128 >>",
            "<< /Filter /FOPN_fLock /V 1 /R 2 /Length 40 >>",
            "<< /Filter /Standard /V 9 /R 9 /Length 128 /O <00> /U <00> /P -4 >>",
        };
        for (const auto& handler : handlers) {
            SCOPED_TRACE(handler);
            Sandbox sandbox;
            sandbox.file("locked.pdf", testing::pdfText(1, handler));
            EXPECT_EQ(testing::scanError(sandbox / "locked.pdf"), encrypted);
        }
    }

} // namespace
} // namespace vellisto
