/*
 * Runs the package command inside the test process against sandboxed folders, and drives the
 * Progress display through in-memory streams. The command tests point the home, data and temporary
 * folders into places of their own, capture both output streams, then compare exit status, exact
 * messages and the number of entries left in the output and temporary folders. Environment
 * variables and the working folder belong to the whole process, so each test that changes them
 * puts them back.
 */
#include "package/SourceKey.h"
#include "support/Sandbox.h"
#include "tarnquill-send/Commands.h"
#include "tarnquill-send/Progress.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;

    // Points HOME, XDG_DATA_HOME and TMPDIR into the sandbox for the length of a test.
    class Environment {
    public:
        // The temporary folder is passed separately so that a test can put it on another file
        // system than the sandbox.
        Environment(const Sandbox& sandbox, const std::filesystem::path& temporary)
        {
            save("HOME", (sandbox / "home").string());
            save("XDG_DATA_HOME", (sandbox / "home" / ".local" / "share").string());
            save("TMPDIR", temporary.string());
        }
        ~Environment()
        {
            // A variable that wasn't set before is removed again, not left behind as an empty
            // string.
            for (auto& [name, value] : saved_)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }

    private:
        void save(const char* name, const std::string& value)
        {
            // The old value is copied into a string before setenv runs, since setenv may
            // invalidate the pointer that getenv returned.
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
        // Each name with its earlier value; nullopt means the variable was not set.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    };

    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    Run package(const std::vector<std::string>& arguments)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = tarnquill::send::package(arguments);
        return { status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr() };
    }

    // Counts direct entries only, a subfolder as one. Hidden names count too, so a leftover
    // partial file that starts with a dot would show up. A folder that doesn't exist throws.
    std::size_t entriesIn(const std::filesystem::path& folder)
    {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
    }

    TEST(PackageCommand, PublishesThePackageWholeAndCleansUp)
    {
        Sandbox sandbox;
        std::filesystem::create_directories(sandbox / "tmp");
        std::filesystem::create_directories(sandbox / "out");
        Environment environment(sandbox, sandbox / "tmp");
        sandbox.write("Fiction/a.epub", patternBytes(3'000'000));

        auto run = package({ (sandbox / "Fiction").string(), "--output", (sandbox / "out").string() });
        ASSERT_EQ(run.status, 0) << run.err;
        const auto published = sandbox / "out" / "Fiction.vellistotransfer";
        EXPECT_EQ(run.out, published.string() + "\n");
        EXPECT_GT(std::filesystem::file_size(published), 3'000'032u);
        EXPECT_EQ(entriesIn(sandbox / "out"), 1u);
        EXPECT_EQ(entriesIn(sandbox / "tmp"), 0u);
        // Not a terminal: plain progress lines ending at 100%. They follow the controller's
        // reports (the first write, then every 8 MiB), so a 3 MB package shows only its end.
        EXPECT_NE(run.err.find("Packaging: 100%"), std::string::npos) << run.err;
        EXPECT_TRUE(
            std::filesystem::exists(sandbox / "home" / ".local" / "share" / "tarnquill-sender" / "airdrop-source-key"));

        // An occupied name is never replaced.
        const auto before = readAll(published);
        // The added book makes the folder's contents differ from the first package, so a replaced
        // package would show in the byte comparison below.
        sandbox.write("Fiction/b.epub", patternBytes(10));
        run = package({ (sandbox / "Fiction").string(), "--output", (sandbox / "out").string() });
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
        EXPECT_EQ(readAll(published), before);
        EXPECT_EQ(entriesIn(sandbox / "out"), 1u);
        EXPECT_EQ(entriesIn(sandbox / "tmp"), 0u);
    }

    // "." and ".." name the folder they lead to, for the package's name and for the check that the
    // name is free.
    TEST(PackageCommand, DotAndDotDotNameTheFolderTheyLeadTo)
    {
        Sandbox sandbox;
        std::filesystem::create_directories(sandbox / "tmp");
        std::filesystem::create_directories(sandbox / "out");
        // Notes lies inside Fiction, so ".." from Notes leads to the same folder as "." from
        // Fiction, and all three cases expect the one package name.
        std::filesystem::create_directories(sandbox / "Fiction" / "Notes");
        Environment environment(sandbox, sandbox / "tmp");
        sandbox.write("Fiction/a.epub", patternBytes(1000));
        const auto published = sandbox / "out" / "Fiction.vellistotransfer";

        struct Case {
            std::string_view name;
            std::filesystem::path workingFolder;
            std::string path;
        };
        const Case cases[] = {
            { .name = ".", .workingFolder = sandbox / "Fiction", .path = "." },
            { .name = "./", .workingFolder = sandbox / "Fiction", .path = "./" },
            { .name = "..", .workingFolder = sandbox / "Fiction" / "Notes", .path = ".." },
        };
        // The working folder is shared by the whole process. The loop uses EXPECT and not ASSERT,
        // so a failed check still reaches the line that restores it.
        const auto previous = std::filesystem::current_path();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::filesystem::current_path(c.workingFolder);
            auto run = package({ c.path, "--output", (sandbox / "out").string() });
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, published.string() + "\n");
            // Taken now: refused before any packaging.
            run = package({ c.path, "--output", (sandbox / "out").string() });
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "tarnquill-send: " + published.string() + " already exists; nothing was replaced.\n");
            // Frees the name, so that the next case's first run can publish under it.
            std::filesystem::remove(published);
        }
        std::filesystem::current_path(previous);
        EXPECT_EQ(entriesIn(sandbox / "tmp"), 0u);
    }

    TEST(PackageCommand, PublishesAcrossFileSystemsWithoutAPartialFile)
    {
        struct stat shm {
        }, here {};
        Sandbox sandbox;
        // A rename can't cross file systems, so the test needs the temporary folder and the output
        // folder on different devices; equal device numbers mean there is nothing to test.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(sandbox.root().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
            GTEST_SKIP() << "no second file system to publish across";
        Sandbox temporary; // on the other file system
        // Only the second sandbox's folder name is used, to get a distinct name under /dev/shm.
        const auto tmp = std::filesystem::path("/dev/shm") / temporary.root().filename();
        std::filesystem::create_directories(tmp);
        Environment environment(sandbox, tmp);
        std::filesystem::create_directories(sandbox / "out");
        sandbox.write("Shelf/a.epub", patternBytes(2'000'000));
        auto run = package({ (sandbox / "Shelf").string(), "--output", (sandbox / "out").string() });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(entriesIn(sandbox / "out"), 1u);
        EXPECT_EQ(entriesIn(tmp), 0u);
        // This folder lies outside both sandboxes, so the test removes it itself.
        std::filesystem::remove_all(tmp);
    }

    TEST(PackageCommand, BadInputIsAClearErrorWithNothingLeft)
    {
        Sandbox sandbox;
        std::filesystem::create_directories(sandbox / "tmp");
        Environment environment(sandbox, sandbox / "tmp");
        // The folder isn't empty: it holds one file that is neither EPUB nor PDF, which has to
        // give the same answer as no books.
        sandbox.write("Empty/notes.txt", { 1 });

        auto run = package({ (sandbox / "Empty").string(), "--output", sandbox.root().string() });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tarnquill-send: There are no EPUB or PDF files to send in the selected folder.\n");
        run = package({ (sandbox / "Empty").string(), "--output", (sandbox / "no such folder").string() });
        EXPECT_EQ(run.status, 1);
        // Usage errors give 2, unlike the failures above, which give 1: no path, two paths, and an
        // option without its value.
        EXPECT_EQ(package({}).status, 2);
        EXPECT_EQ(package({ "a", "b" }).status, 2);
        EXPECT_EQ(package({ "a", "--output" }).status, 2);
        EXPECT_EQ(entriesIn(sandbox / "tmp"), 0u);
    }

    // A failure that names what it concerns says it on the line after the failure's text: the item
    // relative to the chosen folder, where a chosen link leads, the key file.
    TEST(PackageCommand, FailuresNameTheirItemOnStandardError)
    {
        Sandbox sandbox;
        std::filesystem::create_directories(sandbox / "tmp");
        Environment environment(sandbox, sandbox / "tmp");
        sandbox.write("Shelf/good.epub", patternBytes(10));
        sandbox.write("Control/sub/a\x01.epub", patternBytes(10));
        // The byte 0xE9 followed by a slash is not valid UTF-8. The expected item is the folder
        // with that name, not the book inside it.
        sandbox.write("Latin1/caf\xE9/b.epub", patternBytes(10));
        std::string deep = "Deep";
        for (int i = 0; i < 64; ++i)
            deep += "/d";
        sandbox.write(deep + "/book.epub", patternBytes(10));
        std::filesystem::create_directory_symlink(sandbox / "Shelf", sandbox / "Shelf link");
        // Builds the path relative to Deep of the 64th nested folder: one "d" and then 63 times
        // "/d". The failure names that folder and not the book below it.
        std::string deepItem = "d";
        for (int i = 1; i < 64; ++i)
            deepItem += "/d";

        const std::string pathText = "The selection contains a path that is too deep or not allowed.";
        struct Case {
            std::string_view name;
            std::filesystem::path path;
            // The text after the "tarnquill-send: " prefix, which the loop adds.
            std::string err;
        };
        const Case cases[] = {
            { "a control character", sandbox / "Control", pathText + "\nItem: sub/a\\u{0001}.epub\n" },
            { "a name that is not UTF-8", sandbox / "Latin1", pathText + "\nItem: caf\\xE9\n" },
            { "too deep", sandbox / "Deep", pathText + "\nItem: " + deepItem + "\n" },
            { "missing", sandbox / "Gone",
                "The selected item wasn’t found.\nItem: " + (sandbox / "Gone").string() + "\n" },
            { "a link to a folder", sandbox / "Shelf link",
                "Select one EPUB, PDF, or folder of books.\nSymbolic links aren’t followed. This one leads to “"
                    + std::filesystem::canonical(sandbox / "Shelf").string() + "”; choose that instead.\n" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto run = package({ c.path.string(), "--output", sandbox.root().string() });
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "tarnquill-send: " + c.err);
            EXPECT_EQ(entriesIn(sandbox / "tmp"), 0u);
        }

        // A key file of the wrong size is named and left as it is.
        const auto keyFile = SourceKey::supportFolder() / "airdrop-source-key";
        std::filesystem::create_directories(keyFile.parent_path());
        // One byte short of the 32 that the message asks for.
        const std::vector<std::uint8_t> shortKey(31, 7);
        // The sandbox's write is given paths relative to its root, so the absolute key path is
        // converted first.
        sandbox.write(std::filesystem::relative(keyFile, sandbox.root()).string(), shortKey);
        auto run = package({ (sandbox / "Shelf").string(), "--output", sandbox.root().string() });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
            "tarnquill-send: Couldn’t save the Tarnquill Sender folder identifier.\nThe key file " + keyFile.string()
                + " must hold exactly 32 bytes. It was left as it is.\n");
        // Neither padded nor replaced by a new key: the 31 bytes are still there.
        EXPECT_EQ(readAll(keyFile), shortKey);
    }

    // The last constructor argument picks the form: false gives separate lines, true a bar redrawn
    // on one line with carriage returns. Each Progress lives in its own block, so its destructor
    // has written before the text is read.
    TEST(Progress, PlainLinesAtEveryTenthAndATerminalBarWithRateAndTimeLeft)
    {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* stream = ::open_memstream(&text, &size);
        {
            tarnquill::send::Progress plain("Packaging", 1000, stream, false);
            // 100 steps of 10 reach the total of 1000. A line at each tenth (100, 200, up to 1000)
            // makes the 10 newlines counted below, so finish must not add another.
            for (int i = 0; i < 100; ++i)
                plain.advance(10);
            plain.finish();
        }
        // open_memstream brings the text pointer and the size up to date only on a flush or close,
        // so they can't be read before this.
        std::fflush(stream);
        const std::string lines(text, size);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10);
        EXPECT_NE(lines.find("Packaging: 10% (100 B of 1000 B"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Packaging: 100% (1000 B of 1000 B"), std::string::npos) << lines;
        // The stream is closed before its buffer is freed; after the close the buffer belongs to
        // the caller. The same two variables then serve the second stream.
        std::fclose(stream);
        std::free(text);

        stream = ::open_memstream(&text, &size);
        {
            // 4 << 20 is 4,194,304 bytes, or 4.0 MiB, and the single advance of 1 << 20 is a
            // quarter of it, hence the 25% expected below.
            tarnquill::send::Progress bar("Sending", 4 << 20, stream, true);
            bar.advance(1 << 20);
        } // abandoned: the line is ended, not completed
        std::fflush(stream);
        const std::string drawn(text, size);
        EXPECT_NE(drawn.find("\r"), std::string::npos);
        EXPECT_NE(drawn.find(" 25%"), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("1.0 MiB / 4.0 MiB"), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("/s"), std::string::npos);
        EXPECT_NE(drawn.find("left"), std::string::npos);
        // finish was never called, so this newline has to come from the advance or the destructor;
        // without it, later output would continue on the bar's line.
        EXPECT_EQ(drawn.back(), '\n');
        std::fclose(stream);
        std::free(text);
    }

} // namespace
} // namespace vellisto
