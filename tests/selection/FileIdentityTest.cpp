/*
 * Records a small folder tree with SourceFolder, alters the disk or the record, then checks that
 * opening the book reports the difference. Most tests go through one path: build a Sandbox, scan
 * it, count the open descriptors, make the change, try to open. Refusals are judged by message
 * text, leaks by comparing descriptor counts. Where a change would show only in a file's change
 * time, the clock must first move past the recorded one.
 */
#include "Scans.h"

#include <dirent.h>
#include <functional>

namespace vellisto {
namespace {

    using testing::Sandbox;

    // Compared in full with the thrown message, so a change to the wording has to be made here
    // too.
    constexpr std::string_view changed
        = "A file or the source folder changed during the transfer. Send the folder again.";

    // The count includes the descriptor that opendir itself holds, so it is one too high; only the
    // difference between two calls has a meaning.
    int openDescriptorCount()
    {
        int count = 0;
        DIR* folder = ::opendir("/proc/self/fd");
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(folder);
        return count;
    }

    // An empty result means the open succeeded. The handle is gone before the caller counts
    // descriptors again, and exceptions of other types pass through and fail the test.
    std::string openError(const SourceFolder& selection, const SourceFolder::File& file)
    {
        try {
            FileDescriptor handle = selection.openFile(file);
            return {};
        } catch (const TransferError& error) {
            return error.message;
        }
    }

    // Returns void because ASSERT_EQ needs that; a failed command ends this function only, and the
    // calling lambda goes on.
    void run(const std::string& command)
    {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Lets the clock pass the book's change time, so that the change that follows is visible in it.
    void passChangeTimeOf(const Sandbox& sandbox)
    {
        struct stat info { };
        ASSERT_EQ(::lstat((sandbox / "lib/shelf/book.epub").c_str(), &info), 0);
        testing::passChangeTime(info);
    }

    // Quotes for the shell, so spaces survive; the path must not itself contain a single quote.
    std::string quoted(const std::filesystem::path& path)
    {
        return "'" + path.native() + "'";
    }

    // Each case changes the disk after the scan; the next open of the book must refuse it, and
    // must leave no descriptor open behind.
    TEST(FileIdentity, ChangesAfterTheScanAreDetectedWhenTheBookIsOpened)
    {
        struct Case {
            std::string_view name;
            std::function<void(const Sandbox&)> change;
        };
        const auto lib = [](const Sandbox& s) { return s / "lib"; };
        const Case cases[] = {
            { "folder renamed", [&](const Sandbox& s) { std::filesystem::rename(lib(s), s / "moved"); } },
            { "folder deleted", [&](const Sandbox& s) { std::filesystem::remove_all(lib(s)); } },
            { "folder replaced by an identical copy",
                [&](const Sandbox& s) {
                    // The copy is made while the original still exists, so the two cannot share an
                    // inode number, though -a keeps times and modes.
                    run("cp -a " + quoted(lib(s)) + " " + quoted(s / "copy"));
                    std::filesystem::remove_all(lib(s));
                    std::filesystem::rename(s / "copy", lib(s));
                } },
            { "folder replaced by a link to itself",
                [&](const Sandbox& s) {
                    // The link leads to the very same directory, so comparing inodes after
                    // following it would find no difference.
                    std::filesystem::rename(lib(s), s / "real");
                    s.link("real", "lib");
                } },
            { "intermediate folder replaced by a link to itself",
                [&](const Sandbox& s) {
                    std::filesystem::rename(lib(s) / "shelf", s / "shelf");
                    // Relative targets resolve from the link's own folder: from lib, "../shelf" is
                    // the moved folder in the sandbox.
                    s.link("../shelf", "lib/shelf");
                } },
            { "book replaced by a link to itself",
                [&](const Sandbox& s) {
                    std::filesystem::rename(lib(s) / "shelf/book.epub", s / "book.epub");
                    s.link("../../book.epub", "lib/shelf/book.epub");
                } },
            { "book replaced by a copy with the same size and times",
                [&](const Sandbox& s) {
                    run("cp -p " + quoted(lib(s) / "shelf/book.epub") + " " + quoted(s / "copy.epub"));
                    std::filesystem::rename(s / "copy.epub", lib(s) / "shelf/book.epub");
                } },
            { "book edited in place",
                [&](const Sandbox& s) {
                    passChangeTimeOf(s);
                    // Ten bytes replace ten bytes, so the size gives nothing away.
                    s.file("lib/shelf/book.epub", "0123456789");
                } },
            { "book grown", [&](const Sandbox& s) { run("printf x >> " + quoted(lib(s) / "shelf/book.epub")); } },
            { "book permissions changed",
                [&](const Sandbox& s) {
                    passChangeTimeOf(s);
                    // The owner may still read the book, so the refusal has to come from the
                    // recorded state and not from a failed open.
                    std::filesystem::permissions(lib(s) / "shelf/book.epub", std::filesystem::perms::owner_read);
                } },
            { "hard link added",
                [&](const Sandbox& s) {
                    passChangeTimeOf(s);
                    std::filesystem::create_hard_link(lib(s) / "shelf/book.epub", s / "second name.epub");
                } },
            { "book deleted", [&](const Sandbox& s) { std::filesystem::remove(lib(s) / "shelf/book.epub"); } },
            { "book replaced by a pipe",
                [&](const Sandbox& s) {
                    std::filesystem::remove(lib(s) / "shelf/book.epub");
                    // A plain blocking open of a pipe for reading waits for a writer, so such an
                    // open would hang here.
                    s.fifo("lib/shelf/book.epub");
                } },
            { "book replaced by a folder",
                [&](const Sandbox& s) {
                    std::filesystem::remove(lib(s) / "shelf/book.epub");
                    s.folder("lib/shelf/book.epub");
                } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case wrecks its tree, so each gets a new one.
            Sandbox sandbox;
            sandbox.file("lib/shelf/book.epub", "9876543210");
            const SourceFolder selection(sandbox / "lib");
            ASSERT_EQ(selection.files.size(), 1U);
            // Taken after the scan, so that whatever the selection keeps open is in both counts.
            const int before = openDescriptorCount();
            c.change(sandbox);
            EXPECT_EQ(openError(selection, selection.files[0]), changed);
            EXPECT_EQ(openDescriptorCount(), before);
        }
    }

    TEST(FileIdentity, UnchangedBookOpensAtTheStartAndStaysVerifiable)
    {
        Sandbox sandbox;
        sandbox.file("lib/shelf/book.epub", "0123456789");
        const SourceFolder selection(sandbox / "lib");
        const int before = openDescriptorCount();
        {
            FileDescriptor book = selection.openFile(selection.files[0]);
            EXPECT_EQ(openDescriptorCount(), before + 1); // the folders are closed again
            char first = 0;
            ASSERT_EQ(::read(book.get(), &first, 1), 1);
            // Reading the first byte, '0', shows that the checks made while opening did not move
            // the read position.
            EXPECT_EQ(first, '0');
            EXPECT_NO_THROW(SourceFolder::verifyUnchanged(book, selection.files[0]));
            // Repeated to show that a verification does not spoil the next one.
            EXPECT_NO_THROW(SourceFolder::verifyUnchanged(book, selection.files[0]));

            // A change through the open file is seen by the next verification.
            testing::passChangeTime(selection.files[0].info);
            FileDescriptor writer(::open((sandbox / "lib/shelf/book.epub").c_str(), O_WRONLY | O_CLOEXEC));
            // Overwrites '0' with 'X' through a second descriptor; the size stays ten bytes.
            ASSERT_EQ(::pwrite(writer.get(), "X", 1, 0), 1);
            EXPECT_THROW(SourceFolder::verifyUnchanged(book, selection.files[0]), TransferError);
        }
    }

    TEST(FileIdentity, RecordsThatDoNotNameABookBelowTheFolderAreRefused)
    {
        Sandbox sandbox;
        sandbox.file("lib/book.epub");
        sandbox.file("outside.epub");
        const SourceFolder selection(sandbox / "lib");
        // From lib, this path leads to a file that does exist, so a missing file cannot be the
        // reason for the refusal.
        const SourceFolder::File outside { { "..", "outside.epub" }, selection.files[0].info };
        const SourceFolder::File empty { {}, selection.files[0].info };
        EXPECT_EQ(openError(selection, outside), changed);
        EXPECT_EQ(openError(selection, empty), changed);
    }

} // namespace
} // namespace vellisto
