#include "package/AirDropPackage.h"
#include "package/FolderPackageFormat.h"
#include "package/Sandbox.h"
#include "package/Sha256.h"
#include "platform/FileDescriptor.h"
#include "selection/SourceFolder.h"
#include "tarnquill-receive/Commands.h"
#include "tarnquill-receive/Library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;
    namespace format = FolderPackageFormat;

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
        FolderTransferOffer offer;
        offer.rootName = rootName;
        offer.sourceID = std::string(64, 'f');
        for (const auto& book : books)
            offer.files.push_back({ .path = book.path, .byteCount = static_cast<std::int64_t>(book.bytes.size()) });
        offer.directories = directories;
        offer.unsupportedCount = 1;
        const auto path = sandbox / "crafted.vellistotransfer";
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        format::writeHeader(offer, fd.get());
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
        std::vector<std::string> names;
        if (!std::filesystem::exists(folder))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TEST(Unpack, ImportsEveryBookByteForByteAndCountsExistingOnes)
    {
        Sandbox sandbox;
        const auto a = sandbox.write("Полка/a.epub", patternBytes(3'000'000, 1));
        const auto b = sandbox.write("Полка/Глава/b.pdf", patternBytes(10, 2));
        std::filesystem::create_directories(sandbox / "Полка" / "empty");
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
            const auto library = sandbox / "deep" / "library";
            auto run = unpack(package, library);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string(invalidText) + "\n");
            EXPECT_EQ(filesBelow(sandbox / "deep"), std::vector<std::string> { "library" });
        }
    }

    TEST(Unpack, LinksInTheLibraryAreNeverFollowed)
    {
        for (const bool linkAtRoot : { true, false }) {
            SCOPED_TRACE(linkAtRoot ? "root folder is a link" : "sub-folder is a link");
            Sandbox sandbox;
            const auto outside = sandbox / "outside";
            std::filesystem::create_directories(outside);
            const auto library = sandbox / "library";
            std::filesystem::create_directories(library / "r");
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
        const auto package = craftPackage(sandbox, "r",
            { { .path = { "good.epub" }, .bytes = patternBytes(100, 1) },
                { .path = { "bad.epub" }, .bytes = patternBytes(2'000'000, 2) },
                { .path = { "later.epub" }, .bytes = patternBytes(100, 3) } });
        auto bytes = readAll(package);
        FileDescriptor fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
        const auto index = format::readIndex(fd.get());
        bytes[index.offsets[1] + 1'999'999] ^= 0x80;
        const auto damaged = sandbox.write("damaged.vellistotransfer", bytes);

        auto run = unpack(damaged, sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(damagedText) + "\n");
        EXPECT_EQ(filesBelow(sandbox / "library"), (std::vector<std::string> { "r", "r/good.epub" }));
        EXPECT_EQ(readAll(sandbox / "library" / "r" / "good.epub"), patternBytes(100, 1));
    }

    TEST(Unpack, MalformedPackagesAreInvalidAndWriteNothing)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(1000) } });
        auto bytes = readAll(package);
        bytes.pop_back();
        auto run = unpack(sandbox.write("short.vellistotransfer", bytes), sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(invalidText) + "\n");
        EXPECT_TRUE(filesBelow(sandbox / "library").empty());

        run = unpack(sandbox / "missing.vellistotransfer", sandbox / "library");
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(tarnquill::receive::unpack({ package.string() }), 2); // no --library
    }

    // Failures of the system are said in the product's words: the general text where neither the
    // out-of-space nor the no-access text applies (those need a full disk or another user; see
    // unpack-failures.sh).
    TEST(Unpack, FailuresAreTheProductsTextsNeverTheSystems)
    {
        Sandbox sandbox;
        const auto package = craftPackage(sandbox, "r", { { .path = { "a.epub" }, .bytes = patternBytes(1000) } });
        sandbox.write("a file", { 1 });
        std::filesystem::create_directories(sandbox / "a folder");
        constexpr std::string_view general
            = "Couldn’t prepare the transfer. Check access to your selection and the available space on your Mac.";

        struct Case {
            std::string_view name;
            std::filesystem::path package;
            std::filesystem::path library;
        };
        const Case cases[] = {
            { .name = "no such package", .package = sandbox / "missing", .library = sandbox / "library" },
            { .name = "a folder for a package", .package = sandbox / "a folder", .library = sandbox / "library" },
            // A file of the kernel's, whose end cannot be sought.
            { .name = "a package without an end", .package = "/proc/self/status", .library = sandbox / "library" },
            { .name = "a file for the library", .package = package, .library = sandbox / "a file" },
            { .name = "a file on the library's path", .package = package, .library = sandbox / "a file" / "library" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto run = unpack(c.package, c.library);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string(general) + "\n");
            EXPECT_EQ(run.out, "");
        }
        EXPECT_FALSE(std::filesystem::exists(sandbox / "library"));
    }

    TEST(Library, ADifferentBookUnderTheSameNameIsKeptBesideTheOldOne)
    {
        Sandbox sandbox;
        const auto library = sandbox / "library";
        sandbox.write("library/r/Book.epub", patternBytes(10, 1));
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
        ASSERT_EQ(::mkfifo((library / "r" / "Book.epub").c_str(), 0644), 0);
        const auto package = craftPackage(sandbox, "r", { { .path = { "Book.epub" }, .bytes = patternBytes(10, 2) } });
        auto run = unpack(package, library);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readAll(library / "r" / "Book 2.epub"), patternBytes(10, 2));
    }

    TEST(Library, AnAbandonedBookLeavesNoTemporaryFile)
    {
        Sandbox sandbox;
        tarnquill::receive::Library library(sandbox / "library");
        FolderTransferOffer offer;
        offer.rootName = "r";
        offer.files = { { .path = { "a.epub" }, .byteCount = 3 } };
        library.prepare(offer);
        {
            auto writer = library.begin(offer, 0);
            writer->write(patternBytes(3));
            EXPECT_EQ(filesBelow(sandbox / "library").size(), 2u); // r and the temporary file
        }
        EXPECT_EQ(filesBelow(sandbox / "library"), std::vector<std::string> { "r" });
        EXPECT_THROW(library.begin(offer, 1), std::out_of_range);
    }

} // namespace
} // namespace vellisto
