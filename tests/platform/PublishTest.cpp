/*
 * Checks how files reach their final names: by plain placing, through a TemporaryFile, by a copy
 * or move with saveIntoPlace, and by writeNewFile. Each test works in a Folder of its own and
 * compares the contents and the full list of names afterwards, so a leftover temporary file fails
 * it as surely as wrong bytes do. A name that is taken is an ordinary false from place and
 * saveIntoPlace, while other failures are exceptions. On x86-64 a child process with a system call
 * filter stands in for a file system that lacks renameat2's flags.
 */
#include "platform/Publish.h"

#include "platform/Cancellation.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vellisto {
namespace {

    namespace fs = std::filesystem;
    using publish::Placement;

    // A private temporary folder; everything in it goes with it.
    class Folder {
    public:
        // mkdtemp replaces the six X with a unique ending and creates the folder, so tests running
        // side by side do not meet.
        Folder() : root_(sys::mkdtemp((fs::temp_directory_path() / "publish-XXXXXX").string())) { }
        // The overload with an error code is used because an exception leaving a destructor would
        // end the whole test program.
        ~Folder()
        {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }

        fs::path operator/(const std::string& name) const { return root_ / name; }

        // Creates the file or empties an existing one. The stream is a temporary, so the file is
        // closed and its bytes are visible to other descriptors when the statement ends.
        void write(const std::string& name, std::string_view content) const
        {
            std::ofstream(root_ / name, std::ios::binary) << content;
        }

        // The file's bytes; nothing when there is no file of that name.
        std::optional<std::string> read(const std::string& name) const
        {
            std::ifstream in(root_ / name, std::ios::binary);
            if (!in)
                return std::nullopt;
            // An empty file gives an empty string, which differs from the nullopt of a missing
            // one. Reading by stream buffer keeps white space.
            return std::string(std::istreambuf_iterator<char>(in), {});
        }

        // Includes hidden names, so forgotten ".part" files show. The set makes the comparison
        // independent of the order in which the directory lists them.
        std::set<std::string> names() const
        {
            std::set<std::string> found;
            for (const auto& entry : fs::directory_iterator(root_))
                found.insert(entry.path().filename().string());
            return found;
        }

        // Each call opens a new descriptor, which the receiver owns.
        FileDescriptor open() const { return sys::open(root_, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

    private:
        fs::path root_;
    };

    TEST(Publish, PlacesAsEachModeSays)
    {
        struct Case {
            std::string_view name;
            Placement how;
            bool targetExists;
            bool placed;
            std::string target; // what the final name holds afterwards
            std::optional<std::string> source; // what the source name holds afterwards
        };
        // The source column tells the modes apart: a successful placing empties the source name, a
        // refused one leaves it alone, and an exchange leaves the old item there.
        const Case cases[] = {
            { .name = "without replacing, free",
                .how = Placement::withoutReplacing,
                .targetExists = false,
                .placed = true,
                .target = "new",
                .source = std::nullopt },
            { .name = "without replacing, taken",
                .how = Placement::withoutReplacing,
                .targetExists = true,
                .placed = false,
                .target = "old",
                .source = "new" },
            { .name = "replacing, free",
                .how = Placement::replacing,
                .targetExists = false,
                .placed = true,
                .target = "new",
                .source = std::nullopt },
            { .name = "replacing, taken",
                .how = Placement::replacing,
                .targetExists = true,
                .placed = true,
                .target = "new",
                .source = std::nullopt },
            { .name = "exchanging",
                .how = Placement::exchanging,
                .targetExists = true,
                .placed = true,
                .target = "new",
                .source = "old" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Folder folder;
            folder.write("from", "new");
            if (c.targetExists)
                folder.write("to", "old");
            EXPECT_EQ(publish::place(folder / "from", folder / "to", c.how, "test"), c.placed);
            EXPECT_EQ(folder.read("to"), c.target);
            EXPECT_EQ(folder.read("from"), c.source);
        }
    }

    TEST(Publish, FailuresCarryTheCodeAndTheCallersText)
    {
        Folder folder;
        folder.write("from", "new");
        try {
            // An exchange needs both names to exist, and "to" is still missing here.
            publish::place(folder / "from", folder / "to", Placement::exchanging, "cannot swap");
            FAIL() << "exchanged with nothing";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
            // The message starts with the caller's text, then a colon: "cannot swap:" is 12
            // characters.
            EXPECT_EQ(std::string_view(error.what()).substr(0, 12), "cannot swap:");
        }
        EXPECT_EQ(folder.read("from"), "new");

        folder.write("to", "old");
        try {
            // Unlike place, rename reports a taken name by throwing, and it supplies its own text
            // with the target's path.
            publish::rename(folder / "from", folder / "to", false);
            FAIL() << "replaced without being asked";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists);
            EXPECT_NE(std::string_view(error.what()).find("cannot publish " + (folder / "to").string()),
                std::string_view::npos);
        }
        EXPECT_EQ(folder.read("to"), "old");
        EXPECT_EQ(folder.read("from"), "new");
    }

#if defined(__x86_64__)
    // Runs `body` in a child process whose renameat2 fails with `error`, the way it does on a file
    // system without RENAME_NOREPLACE. Returns the child's exit status: 0 when `body` returned
    // true, 1 when false, 2 when it threw `expected`, 3 for anything else, 77 without seccomp.
    int withoutRenameat2(int error, const std::function<bool()>& body, int expected = 0)
    {
        // A seccomp filter cannot be taken off again, so it is installed in a child. The test
        // process keeps a working renameat2 and inspects the files afterwards.
        const pid_t child = ::fork();
        if (child == 0) {
            // Jumps count from the next instruction. On x86-64 the first one skips the early
            // allow; other architectures are let through because call numbers differ between them.
            // Then renameat2 falls into the errno answer, and every other number skips over it to
            // the final allow. The call is never carried out: the kernel just returns the error
            // held in the low bits.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
            // Without no-new-privileges the kernel accepts a filter only from a privileged
            // process, so the order of these two calls matters.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(77);
            // Starts at 3 so that the empty catch-all below needs no code of its own. The child
            // leaves by _exit, which skips the exit handlers and buffered output it inherited from
            // the test program.
            int status = 3;
            try {
                status = body() ? 0 : 1;
            } catch (const std::system_error& e) {
                status = e.code().value() == expected ? 2 : 3;
            } catch (...) {
            }
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // -1 stands for a child that was ended by a signal, apart from all the statuses it can
        // return itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Each error is one by which renameat2 can say that the flag is not supported. A hard link
    // also refuses an existing name, so it can keep the promise not to replace.
    TEST(Publish, WithoutRenameNoReplaceAHardLinkTakesItsPlace)
    {
        for (int error : { EINVAL, ENOSYS, EOPNOTSUPP }) {
            SCOPED_TRACE(error);
            Folder folder;
            folder.write("from", "new");
            // Gives true when placed and false when the name is taken, which the child turns into
            // exit status 0 or 1.
            auto placeIt
                = [&] { return publish::place(folder / "from", folder / "to", Placement::withoutReplacing, "t"); };

            // The filter itself works: the rename alone fails (glibc reads ENOSYS as EINVAL).
            std::error_code refused;
            // A control for the rest: if the filter did not bite, the later checks would pass
            // through the normal rename and prove nothing. Where seccomp cannot be set up, the
            // status is 77 and the test stops here.
            ASSERT_EQ(withoutRenameat2(error,
                          [&] {
                              sys::renameat2(AT_FDCWD, (folder / "from").c_str(), AT_FDCWD, (folder / "to").c_str(),
                                  RENAME_NOREPLACE, refused);
                              return static_cast<bool>(refused);
                          }),
                0);
            ASSERT_FALSE(fs::exists(folder / "to"));

            folder.write("to", "old");
            // Status 1 means that place returned false. An exception, even the right one, would
            // give 2 or 3.
            EXPECT_EQ(withoutRenameat2(error, placeIt), 1) << "a taken name is refused";
            EXPECT_EQ(folder.read("to"), "old");
            EXPECT_EQ(folder.read("from"), "new");

            // Frees the name, so that the same call now has to succeed.
            fs::remove(folder / "to");
            EXPECT_EQ(withoutRenameat2(error, placeIt), 0);
            EXPECT_EQ(folder.read("to"), "new");
            // A link adds a second name to the file, so the fallback must also remove the first.
            EXPECT_EQ(folder.names(), std::set<std::string> { "to" }) << "the old name is gone";

            // A folder cannot be linked: the rename's own error stands and nothing moves.
            fs::create_directory(folder / "folder");
            // Status 2 requires the expected error code. Linking a directory fails with EPERM, so
            // letting the link's error through would give 3. For ENOSYS the code to expect is
            // EINVAL, as glibc reports it.
            EXPECT_EQ(withoutRenameat2(
                          error,
                          [&] {
                              return publish::place(
                                  folder / "folder", folder / "placed", Placement::withoutReplacing, "t");
                          },
                          error == ENOSYS ? EINVAL : error),
                2);
            EXPECT_TRUE(fs::is_directory(folder / "folder"));
            EXPECT_FALSE(fs::exists(folder / "placed"));
        }
    }
#endif

    // Shows the full order of calls for a lasting file: write, sync, close, place, sync the
    // folder. The bytes are synced before the name appears, so a crash cannot leave the final name
    // on missing content; syncing the folder afterwards makes the name itself last.
    TEST(TemporaryFile, AppearsUnderItsFinalNameWholeAndLeavesNothingElse)
    {
        Folder folder;
        {
            publish::TemporaryFile file(folder.open(), [](int) { return ".part"; });
            EXPECT_EQ(file.name(), ".part");
            sys::writeAll(file.fd(), std::string_view("book"));
            file.sync();
            EXPECT_EQ(folder.read("Book.epub"), std::nullopt) << "nothing before it is placed";
            file.close();
            // Placing goes by name, so it works after the descriptor has been closed.
            EXPECT_TRUE(file.place("Book.epub", Placement::withoutReplacing));
            file.syncFolder();
        }
        EXPECT_EQ(folder.read("Book.epub"), "book");
        EXPECT_EQ(folder.names(), std::set<std::string> { "Book.epub" });
    }

    TEST(TemporaryFile, ATakenNameLeavesItForAnotherTry)
    {
        Folder folder;
        folder.write("Book.epub", "theirs");
        {
            // Built from the path of the intended target: the temporary file is made in that same
            // folder, and a target that already exists is no obstacle.
            publish::TemporaryFile file(folder / "Book.epub", [](int) { return ".part"; });
            sys::writeAll(file.fd(), std::string_view("ours"));
            // Refusal is not final. The object keeps its file under the temporary name, and place
            // may be called again with another name.
            EXPECT_FALSE(file.place("Book.epub", Placement::withoutReplacing));
            EXPECT_EQ(folder.read(".part"), "ours");
            EXPECT_TRUE(file.place("Book 2.epub", Placement::withoutReplacing));
        }
        EXPECT_EQ(folder.read("Book.epub"), "theirs");
        EXPECT_EQ(folder.read("Book 2.epub"), "ours");
        EXPECT_EQ(folder.names(), (std::set<std::string> { "Book.epub", "Book 2.epub" }));
    }

    TEST(TemporaryFile, EveryWayOutButPlacingLeavesNothingBehind)
    {
        Folder folder;
        folder.write("kept", "theirs");
        {
            // Given up before it is placed.
            publish::TemporaryFile file(folder.open(), [](int) { return ".part"; });
            // Never placed, so the end of the block has to remove it.
            sys::writeAll(file.fd(), std::string_view("partial"));
        }
        {
            // Its place cannot be had.
            publish::TemporaryFile file(folder.open(), [](int) { return ".part"; });
            // The folder "missing" does not exist, so the rename fails even with replacing
            // allowed. The temporary file is still cleaned up after the exception.
            EXPECT_THROW(file.place("missing/Book.epub", Placement::replacing), std::system_error);
        }
        {
            // Exchanged: the old item has the temporary name and goes with it.
            folder.write("swap", "old");
            // After the exchange ".part" is the old content, seen while the object is alive. Its
            // destructor removes that name, so the cleanup must not be skipped just because place
            // succeeded.
            publish::TemporaryFile file(folder.open(), [](int) { return ".part"; });
            sys::writeAll(file.fd(), std::string_view("new"));
            EXPECT_TRUE(file.place("swap", Placement::exchanging));
            EXPECT_EQ(folder.read(".part"), "old");
        }
        EXPECT_EQ(folder.read("swap"), "new");
        EXPECT_EQ(folder.names(), (std::set<std::string> { "kept", "swap" }));
    }

    // The name function receives the number of the attempt, from 0. With the default settings a
    // taken first name is an error, not a reason to delete or reuse the file.
    TEST(TemporaryFile, NeverTakesOverAFileThatIsThere)
    {
        Folder folder;
        folder.write(".part-0", "theirs");
        auto name = [](int attempt) { return ".part-" + std::to_string(attempt); };
        try {
            publish::TemporaryFile file(folder / "Book.epub", name);
            FAIL() << "took over an existing file";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists);
            EXPECT_NE(std::string_view(error.what()).find((folder / ".part-0").string()), std::string_view::npos)
                << "errors name the file by its path";
        }
        {
            // The last argument allows two attempts: ".part-0" is taken, so the second, ".part-1",
            // is used. The mode is spelled out only to reach that argument.
            publish::TemporaryFile file(folder / "Book.epub", name, 0666, 2);
            EXPECT_EQ(file.name(), ".part-1");
        }
        EXPECT_EQ(folder.read(".part-0"), "theirs");
        // ".part-1" went with its object, and the file that was there first remains.
        EXPECT_EQ(folder.names(), std::set<std::string> { ".part-0" });
    }

    TEST(CopyAll, CopiesInTheKernelOrThroughABufferAndStopsWhenAsked)
    {
        Folder folder;
        // 3 MiB of non-uniform bytes, so that a copy cut short or taken from the wrong place is
        // likely to differ.
        std::string content(3 << 20, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7);
        folder.write("book", content);
        {
            // The block closes both descriptors before the copy is read back.
            auto in = sys::open(folder / "book", O_RDONLY | O_CLOEXEC);
            auto out = sys::open(folder / "copy", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            publish::copyAll(in.get(), out.get(), "book", "copy");
        }
        EXPECT_EQ(folder.read("copy"), content);

        // A pipe is no file the kernel copies from: the bytes pass through the buffer.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // Takes over the descriptor, so it is closed even when a later check leaves the test
        // early.
        FileDescriptor readEnd(ends[0]);
        {
            // The write end must be closed before copying, or the reader would wait for more bytes
            // and never see the end. The 14 bytes fit in the pipe's buffer, so writing them with
            // nobody reading does not block.
            FileDescriptor writeEnd(ends[1]);
            sys::writeAll(writeEnd.get(), std::string_view("through a pipe"));
        }
        {
            auto out = sys::open(folder / "piped", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            publish::copyAll(readEnd.get(), out.get(), "pipe", "piped");
        }
        EXPECT_EQ(folder.read("piped"), "through a pipe");

        auto in = sys::open(folder / "book", O_RDONLY | O_CLOEXEC);
        auto out = sys::open(folder / "stopped", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // The callback stops the copy by throwing, and its exception must arrive with its own
        // type, not wrapped in an I/O error.
        EXPECT_THROW(publish::copyAll(in.get(), out.get(), "book", "stopped", [] { throw CancellationError(); }),
            CancellationError);
    }

    // Saving moves or copies as asked, never over a taken name unless told to replace, and every
    // way that does not end in place leaves the target and the folder as they were.
    TEST(SaveIntoPlace, MovesOrCopiesAndLeavesNothingButTheSavedFile)
    {
        struct Case {
            std::string_view name;
            publish::Placement how;
            bool moving;
            std::optional<std::string> before; // what is at the target beforehand
            bool saved;
        };
        const Case cases[] = {
            { .name = "copied", .how = Placement::withoutReplacing, .moving = false, .before = {}, .saved = true },
            { .name = "moved", .how = Placement::withoutReplacing, .moving = true, .before = {}, .saved = true },
            { .name = "copy over a taken name",
                .how = Placement::withoutReplacing,
                .moving = false,
                .before = "old",
                .saved = false },
            { .name = "move over a taken name",
                .how = Placement::withoutReplacing,
                .moving = true,
                .before = "old",
                .saved = false },
            { .name = "copy replacing", .how = Placement::replacing, .moving = false, .before = "old", .saved = true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Folder folder;
            folder.write("package", "the package");
            if (c.before)
                folder.write("saved", *c.before);
            // Progress as reported. A copy onto a taken name is heard of too, since the refusal
            // comes only when the finished part is to be placed.
            std::vector<std::int64_t> heard;
            // Attempt 0 would be named ".saved.0.part". The names differ by attempt, so one that
            // is taken can be passed over, up to three tries.
            const publish::Saving saving { .how = c.how,
                .moving = c.moving,
                .partName = [](int attempt) { return ".saved." + std::to_string(attempt) + ".part"; },
                .attempts = 3 };
            EXPECT_EQ(publish::saveIntoPlace(folder / "package", folder / "saved", saving,
                          [&](std::int64_t copied, std::int64_t total) {
                              // "the package" is 11 bytes, and the total has to be known from the
                              // first report on.
                              EXPECT_EQ(total, 11);
                              heard.push_back(copied);
                          }),
                c.saved);
            // When nothing was saved the target must hold what it held before.
            EXPECT_EQ(folder.read("saved"), c.saved ? std::optional<std::string>("the package") : c.before);
            // The source disappears only when a move succeeded; a refused move must leave it where
            // it was.
            const bool moved = c.saved && c.moving;
            EXPECT_EQ(folder.read("package"), moved ? std::nullopt : std::optional<std::string>("the package"));
            // "saved" is there in every case, either newly placed or as the old file that blocked
            // the saving. Any part file left over would be an extra name.
            std::set<std::string> expected { "saved" };
            if (!moved)
                expected.insert("package");
            EXPECT_EQ(folder.names(), expected);
            // A copy is heard of from its start; a move copies nothing.
            EXPECT_EQ(!heard.empty() && heard.front() == 0, !c.moving);
        }
    }

    // Replacing is allowed here, so only the order of work protects the old file: it must not be
    // touched until the copy is complete.
    TEST(SaveIntoPlace, AStoppedCopyOrOneThatIsNoFileLeavesTheTargetAsItWas)
    {
        Folder folder;
        folder.write("package", std::string(1 << 20, 'p'));
        folder.write("saved", "old");
        const publish::Saving saving { .how = Placement::replacing, .moving = false, .partName = [](int) {
                                          return ".saved.part";
                                      } };
        // The callback throws at its first report, and the part file must be gone by the time the
        // exception arrives.
        EXPECT_THROW(publish::saveIntoPlace(folder / "package", folder / "saved", saving,
                         [](std::int64_t, std::int64_t) { throw CancellationError(); }),
            CancellationError);
        EXPECT_EQ(folder.read("saved"), "old");
        EXPECT_EQ(folder.names(), (std::set<std::string> { "package", "saved" }));

        // The source is a directory, which is refused as an invalid argument before anything at
        // the target changes.
        fs::create_directory(folder / "folder");
        try {
            publish::saveIntoPlace(folder / "folder", folder / "saved", saving);
            ADD_FAILURE() << "a folder was saved";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::invalid_argument);
        }
        EXPECT_EQ(folder.read("saved"), "old");
        EXPECT_EQ(folder.names(), (std::set<std::string> { "folder", "package", "saved" }));
    }

    // The mode given is the mode the file ends up with, whatever the process's umask, and an
    // existing name is an error.
    TEST(WriteNewFile, HasExactlyItsModeAndNeverReplaces)
    {
        Folder folder;
        // A umask of 077 would cut 0755 down to 0700 for a plain open, so the check below fails if
        // the mode is left to file creation. The mask belongs to the whole process and is put back
        // for the tests that follow.
        const mode_t saved = ::umask(077);
        publish::writeNewFile(folder / "script", "#!/bin/sh\n", 0755);
        ::umask(saved);
        // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so
        // an unwanted extra bit shows as well.
        EXPECT_EQ(sys::stat(folder / "script").st_mode & 07777, 0755u);
        EXPECT_EQ(folder.read("script"), "#!/bin/sh\n");

        // Both content and mode differ from the first call, and the unchanged content shows that
        // the file was not even emptied.
        EXPECT_THROW(publish::writeNewFile(folder / "script", "other", 0644), fs::filesystem_error);
        EXPECT_EQ(folder.read("script"), "#!/bin/sh\n");
    }

} // namespace
} // namespace vellisto
