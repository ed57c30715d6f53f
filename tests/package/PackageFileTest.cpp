/*
 * Runs PackageFile::prepare on real files and reads the result back through FolderPackageFormat.
 * The fixture holds the sandbox, the temporary folder for packages and the bytes of the books it
 * wrote, which the read-back is compared with. The progress callback is also the hook that cancels
 * the work or alters a book in the middle of a copy. After a failure the tests look for leftovers
 * in the temporary folder. The last test works without the fixture and steers the default location
 * through environment variables.
 */
#include "package/PackageFile.h"

#include "package/Books.h"
#include "package/FolderPackageFormat.h"
#include "platform/FileDescriptor.h"
#include "selection/SourceFolder.h"
#include "support/Sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;

    const std::array<std::uint8_t, 32> key = { 7, 7, 7 };

    // Expected both for a book altered during its copy and for one replaced before it is opened.
    constexpr const char* changedText
        = "A file or the source folder changed during the transfer. Send the folder again.";

    // A library folder and a separate temporary folder for the packages.
    struct PackageFixture : ::testing::Test {
        Sandbox sandbox;
        // Must stay below sandbox, as members are initialised in the order of declaration. This
        // only forms the path; SetUp makes the folder.
        std::filesystem::path temporary = sandbox / "tmp";
        // Books in the order they were written, so that books[i] can be compared with entry i of
        // the index. library() appends and never clears, so a second call in one test would shift
        // the positions.
        std::vector<std::vector<std::uint8_t>> books;

        void SetUp() override { std::filesystem::create_directory(temporary); }

        SourceFolder library(const std::vector<std::size_t>& sizes, const std::string& name = "Fiction")
        {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                books.push_back(patternBytes(sizes[i], static_cast<std::uint32_t>(i + 10)));
                sandbox.write(name + "/shelf/book" + std::to_string(i) + ".epub", books.back());
            }
            // Built after the books are on disk, so whatever a test does to them later counts as a
            // change.
            return SourceFolder(sandbox / name);
        }

        PackageFile prepare(const SourceFolder& source, const FolderPackageFormat::Progress& progress = {},
            const CancellationCheck& cancelled = {})
        {
            return PackageFile::prepare(source, key, progress, cancelled, temporary);
        }

        // Lists direct entries only, which is enough: a package folder left behind shows up
        // itself, whatever it holds.
        std::vector<std::string> leftInTemporary() const
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(temporary))
                names.push_back(entry.path().filename().string());
            return names;
        }
    };

    FolderPackageFormat::Index indexOf(const std::filesystem::path& path)
    {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return FolderPackageFormat::readIndex(fd.get());
    }

    TEST_F(PackageFixture, PreparesOnePackageThatTheReaderAccepts)
    {
        // One book below the 1'048'576-byte piece size, one above it and one exactly equal to it.
        const auto source = library({ 3, 1'500'000, 1'048'576 });
        std::vector<std::int64_t> pieces;
        const auto package = prepare(source, [&](std::int64_t n) { pieces.push_back(n); });

        EXPECT_EQ(package.url, package.directory / "Fiction.vellistotransfer");
        EXPECT_EQ(package.directory.parent_path(), temporary);
        const auto folderName = package.directory.filename().string();
        // The length must be checked first: on a shorter name the search from position 16 would
        // find nothing and pass. The prefix has 16 characters, and 36 is the length of a UUID in
        // text form.
        ASSERT_EQ(folderName.size(), 16u + 36u);
        EXPECT_EQ(folderName.substr(0, 16), "VellistoAirDrop-");
        EXPECT_EQ(folderName.find_first_not_of("0123456789ABCDEF-", 16), std::string::npos);
        struct stat info { };
        ASSERT_EQ(::stat(package.directory.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(package.directory), {}), 1);
        // Pieces do not run across books: 1'500'000 gives 1'048'576 and then 451'424. A book of
        // exactly one piece is reported once, with no zero after it.
        EXPECT_EQ(pieces, (std::vector<std::int64_t> { 3, 1'048'576, 451'424, 1'048'576 }));

        const auto index = indexOf(package.url);
        const auto offer = source.offer(key);
        EXPECT_EQ(index.offer.sourceID, offer.sourceID);
        EXPECT_EQ(index.offer.files, offer.files);
        EXPECT_EQ(index.offer.directories, offer.directories);
        FileDescriptor fd(::open(package.url.c_str(), O_RDONLY | O_CLOEXEC));
        for (std::size_t i = 0; i < books.size(); ++i) {
            std::vector<std::uint8_t> out;
            // The book arrives in pieces, so the callback appends instead of assigning.
            FolderPackageFormat::readBook(fd.get(), index.offsets[i], index.offer.files[i].byteCount,
                [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
            EXPECT_EQ(out, books[i]) << i;
        }

        package.remove();
        EXPECT_FALSE(std::filesystem::exists(package.directory));
        package.remove(); // already gone: nothing happens
    }

    TEST_F(PackageFixture, TwoPreparationsGiveTwoFoldersWithIdenticalFiles)
    {
        const auto source = library({ 100, 200 });
        const auto first = prepare(source);
        const auto second = prepare(source);
        EXPECT_NE(first.directory, second.directory);
        // Nothing that differs between two runs, such as the folder's name or the time, may get
        // into the file.
        EXPECT_EQ(readAll(first.url), readAll(second.url));
    }

    TEST_F(PackageFixture, SingleBookPackageIsNamedAfterTheBook)
    {
        const auto book = testing::copyEpub(sandbox, "books/My: Book .epub");
        const auto package = prepare(SourceFolder(book));
        EXPECT_EQ(package.url.filename(), "My- Book.vellistotransfer");
        const auto index = indexOf(package.url);
        EXPECT_EQ(index.offer.rootName, "From computer");
        // Only the package's own name is cleaned up; the index keeps the book's real name, colon
        // and space included.
        EXPECT_EQ(index.offer.files[0].path, std::vector<std::string> { "My: Book .epub" });
    }

    TEST_F(PackageFixture, CancellingDuringTheThirdOfFiveBooksLeavesNothing)
    {
        const auto source = library({ 2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000 });
        std::int64_t written = 0;
        bool stop = false;
        auto progress = [&](std::int64_t n) {
            written += n;
            // Two books make 4'000'000, and the first piece of the third brings the sum to
            // 5'048'576, which sets the flag. The next cancellation check throws, so the third
            // book never reaches 6'000'000.
            stop = written > 4'500'000; // inside the third book
        };
        EXPECT_THROW(prepare(source, progress,
                         [&] {
                             if (stop)
                                 throw CancellationError();
                         }),
            CancellationError);
        EXPECT_LT(written, 6'000'000);
        EXPECT_TRUE(leftInTemporary().empty());
    }

    TEST_F(PackageFixture, ABookChangedWhileItIsCopiedFailsAndLeavesNothing)
    {
        struct Case {
            std::string_view name;
            std::function<void(const std::filesystem::path&)> change;
            std::string_view message;
        };
        // The rewrite keeps the length and touches a byte that is already copied, so neither the
        // size nor the rest of the data gives it away. The cut to 1'100'000 leaves just 51'424
        // bytes after the first piece.
        const Case cases[] = {
            { .name = "appended to",
                .change =
                    [](const auto& path) {
                        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
                    },
                .message = changedText },
            { .name = "rewritten in place",
                .change =
                    [](const auto& path) {
                        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                        ASSERT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
                    },
                .message = changedText },
            // A book that ends early has changed: nothing is wrong with the package.
            { .name = "cut short",
                .change = [](const auto& path) { std::filesystem::resize_file(path, 1'100'000); },
                .message = changedText },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A new library for each case, so one change can't affect the next. It hides the
            // fixture's method of the same name.
            Sandbox library;
            library.write("Shelf/a.epub", patternBytes(10));
            const auto changing = library.write("Shelf/b.epub", patternBytes(3'000'000));
            const SourceFolder source(library / "Shelf");
            std::int64_t written = 0;
            bool changed = false;
            try {
                prepare(source, [&](std::int64_t n) {
                    written += n;
                    // a.epub accounts for 10 bytes, so this first holds when b.epub is open and
                    // partly copied. The flag keeps later pieces from repeating the change.
                    if (written > 10 && !changed) {
                        changed = true;
                        c.change(changing);
                    }
                });
                // Unlike FAIL, this does not return, so the check for leftovers and the remaining
                // cases still run.
                ADD_FAILURE() << "the change went unnoticed";
            } catch (const LocalizedError& error) {
                EXPECT_EQ(error.errorDescription(), c.message);
            }
            EXPECT_TRUE(leftInTemporary().empty());
        }
    }

    TEST_F(PackageFixture, ABookReplacedBeforeItIsOpenedFailsAndLeavesNothing)
    {
        const auto source = library({ 10, 20 });
        std::filesystem::remove(sandbox / "Fiction/shelf/book1.epub");
        // Same path and same length as before, so name and size alone can't reveal the
        // replacement.
        sandbox.write("Fiction/shelf/book1.epub", patternBytes(20));
        try {
            prepare(source);
            FAIL() << "a replaced book was packaged";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.message, changedText);
        }
        EXPECT_TRUE(leftInTemporary().empty());
    }

    TEST_F(PackageFixture, FileErrorsPassThroughAndLeaveNothing)
    {
        const auto source = library({ 10 });
        // A temporary folder passed in by the caller must exist already; prepare reports the
        // system error and does not create it.
        EXPECT_THROW(PackageFile::prepare(source, key, {}, {}, sandbox / "missing"), std::system_error);
        EXPECT_FALSE(std::filesystem::exists(sandbox / "missing"));

        Sandbox deep;
        std::string folder = "Deep";
        // Names stay below 255 bytes, but the four folders add 1'000 bytes to the path of each
        // book. With file names of 246 to 249 bytes, 2'000 paths come to about 2.5 million bytes,
        // well over 1 MiB.
        for (int i = 0; i < 4; ++i)
            folder += "/" + std::string(250, static_cast<char>('a' + i));
        for (int i = 0; i < 2000; ++i)
            deep.write(folder + "/" + std::string(240, 'x') + std::to_string(i) + ".epub", { 1 });
        // A header too large for the format: the preparation fails before any book is read, with
        // the text the network route gives for the same offer.
        try {
            prepare(SourceFolder(deep / "Deep"));
            ADD_FAILURE() << "an offer over 1 MiB was packaged";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.message, "The selection has too many long paths to send at once.");
        }
        EXPECT_TRUE(leftInTemporary().empty());
    }

    TEST(UserTemporaryFolder, PackagesGoToTmpdirOrADiskBackedCache)
    {
        Sandbox sandbox;
        sandbox.write("Shelf/a.epub", patternBytes(10));
        const SourceFolder source(sandbox / "Shelf");
        struct Saved {
            std::string name;
            std::optional<std::string> value;
            // Puts the variable back even when an ASSERT leaves the test early; the environment is
            // shared by the whole process. One that was not set is removed, not left empty.
            ~Saved() { value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str()); }
        };
        auto save = [](const char* name) {
            const char* value = std::getenv(name);
            // Copies the text, since a later setenv may invalidate the pointer from getenv.
            return Saved { name, value ? std::optional<std::string>(value) : std::nullopt };
        };
        Saved tmpdir = save("TMPDIR"), cache = save("XDG_CACHE_HOME"), home = save("HOME");

        std::filesystem::create_directory(sandbox / "tmpdir");
        ::setenv("TMPDIR", (sandbox / "tmpdir").c_str(), 1);
        // No temporary folder is passed from here on, so prepare picks the location from the
        // environment. TMPDIR comes first, then XDG_CACHE_HOME, then HOME; the steps below unset
        // the earlier variable to reach the next.
        auto package = PackageFile::prepare(source, key, {});
        EXPECT_EQ(package.directory.parent_path(), sandbox / "tmpdir");
        package.remove();

        ::unsetenv("TMPDIR");
        ::setenv("XDG_CACHE_HOME", (sandbox / "cache").c_str(), 1);
        package = PackageFile::prepare(source, key, {});
        // The test never made the cache folder, so prepare has to create the whole chain, unlike a
        // folder handed to it.
        EXPECT_EQ(package.directory.parent_path(), sandbox / "cache" / "tarnquill-sender" / "tmp");
        package.remove();

        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", (sandbox / "home").c_str(), 1);
        package = PackageFile::prepare(source, key, {});
        EXPECT_EQ(package.directory.parent_path(), sandbox / "home" / ".cache" / "tarnquill-sender" / "tmp");
        struct stat info { };
        ASSERT_EQ(::stat((sandbox / "home" / ".cache").c_str(), &info), 0);
        // .cache did not exist before, so this is the mode it was created with: access for the
        // owner only.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        package.remove();
    }

} // namespace
} // namespace vellisto
