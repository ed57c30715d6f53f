/*
 * Checks, with real processes and files, which temporaries a sweep over a folder of owner records
 * may remove. Owner forks a child that adopts the records folder and enters paths; the test
 * process then sweeps before or after killing it, so the two share little more than the file
 * system. Other tests write the records by hand, to set up entries, file owners, permissions and
 * links directly. What is left in a fresh folder afterwards gives the verdict.
 */
#include "platform/Temporaries.h"

#include "platform/Publish.h"
#include "platform/Random.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vellisto {
namespace {

    namespace fs = std::filesystem;
    using temporaries::Kind;

    // A fresh directory for one test, removed with all it holds when the object goes out of scope.
    // mkdtemp replaces the six X's with a unique suffix, so runs at the same time do not meet.
    class Folder {
    public:
        Folder() : root_(sys::mkdtemp((fs::temp_directory_path() / "temporaries-XXXXXX").string())) { }
        ~Folder()
        {
            // Taking an error code keeps remove_all from throwing file system errors out of a
            // destructor; what cannot be removed just stays behind.
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
        fs::path operator/(const std::string& name) const { return root_ / name; }

    private:
        fs::path root_;
    };

    // Lists names in byte order, because a directory is read in no set order and the tests compare
    // whole lists. A folder that does not exist gives an empty list, the same as an empty one.
    std::vector<std::string> namesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    void touch(const fs::path& path)
    {
        // The unnamed stream closes at the end of this statement, so the text is in the file on
        // return. It creates no folders: the parent must exist.
        std::ofstream(path) << "temporary";
    }

    // Another process, running `body` and then waiting to be killed; it tells once `body` is done.
    class Owner {
    public:
        explicit Owner(const std::function<void()>& body)
        {
            // The child sends one byte over this pipe once `body` has run. The constructor waits
            // for it, so a test may look at the child's files right after creating the Owner.
            int ready[2];
            EXPECT_EQ(::pipe(ready), 0);
            // The child works on a copy of the test's memory. Whatever `body` assigns to captured
            // variables is lost to the parent, so names that both sides need are made before the
            // Owner.
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(ready[0]);
                body();
                const char done = 1;
                [[maybe_unused]] auto written = ::write(ready[1], &done, 1);
                // pause returns after a handled signal; the loop keeps the child, and with it the
                // locks it holds, alive until SIGKILL.
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            char done = 0;
            // The parent has closed its own write end, so a child that dies early makes read
            // return 0 and the check fail, instead of blocking for ever.
            EXPECT_EQ(::read(ready[0], &done, 1), 1) << "the owner did not get ready";
            ::close(ready[0]);
        }
        ~Owner() { kill(); }

        // As a crash would end it: no clean-up of its own.
        void kill()
        {
            // Covers a second call, such as the destructor's after an explicit kill. It also keeps
            // 0 and -1 away from ::kill, where 0 means the test's whole process group and -1 every
            // process it may signal.
            if (pid_ <= 0)
                return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // The child is reaped by now, so its descriptors and their locks are gone and its id
            // may be given to another process; 0 stops it being used again.
            pid_ = 0;
        }

    private:
        pid_t pid_ = 0;
    };

    // Two temporaries of one owner, a folder with a file inside and a single file, are swept while
    // the owner runs and again after its death. sweep counts records, not temporaries: the second
    // call returns 1 though two things go.
    TEST(Temporaries, ALiveOwnersTemporariesStayAndADeadOnesGo)
    {
        Folder folder;
        const auto records = folder / "records";
        fs::create_directories(folder / "work");
        const std::string package = "VellistoAirDrop-" + randomUUID();
        const std::string part = ".Fiction.vellistotransfer." + randomUUID() + ".part";
        Owner owner([&] {
            temporaries::adopt(records);
            // Entered before it is created, so a kill between the two steps leaves at most an
            // entry with nothing behind it, not a folder that no record names.
            temporaries::enter(folder / "work" / package, Kind::folder);
            fs::create_directories(folder / "work" / package);
            touch(folder / "work" / package / "Fiction.vellistotransfer");
            temporaries::enter(folder / "work" / part, Kind::file);
            touch(folder / "work" / part);
        });
        ASSERT_EQ(namesIn(records).size(), 1u);

        EXPECT_EQ(temporaries::sweep(records), 0u) << "a running owner looked dead";
        // '.' (0x2E) sorts before 'V' (0x56), so the hidden file comes first.
        EXPECT_EQ(namesIn(folder / "work"), (std::vector<std::string> { part, package }));

        owner.kill();
        EXPECT_EQ(temporaries::sweep(records), 1u);
        EXPECT_TRUE(namesIn(folder / "work").empty());
        EXPECT_TRUE(namesIn(records).empty()) << "the dead owner's record stayed";
    }

    TEST(Temporaries, WhatWasPlacedOrEndedIsLeftAlone)
    {
        Folder folder;
        const auto records = folder / "records";
        const auto library = folder / "library";
        fs::create_directories(library);
        // Made before the fork because the parent has to recognise this name in the library. The
        // temporary name of the placed book is not compared with anything, so it is made inside
        // the child.
        const std::string arrivingName = ".tarnquill-" + randomUUID() + ".part";
        const std::string gone = "VellistoAirDrop-" + randomUUID();
        Owner owner([&] {
            temporaries::adopt(records);
            // A book given its name, then one still arriving; a folder removed again.
            publish::TemporaryFile done(
                library / "Book.epub", [](int) { return ".tarnquill-" + randomUUID() + ".part"; });
            // From here the file stands under its final name, and neither the end of `body`, which
            // destroys `done`, nor the later sweep may take it.
            ASSERT_TRUE(done.place("Book.epub", publish::Placement::withoutReplacing));
            temporaries::enter(library / gone, Kind::folder);
            temporaries::leave(library / gone);
            // On the heap and not deleted, because `body` returns before the kill: a local object
            // would be destroyed then, while this one must still be arriving when SIGKILL comes.
            auto* arriving = new publish::TemporaryFile(library / "Other.epub", [&](int) { return arrivingName; });
            (void)arriving; // killed while the book arrives
        });
        EXPECT_EQ(namesIn(library), (std::vector<std::string> { arrivingName, "Book.epub" }));
        owner.kill();
        // The ended folder's name now stands for something else; it was ended, so it is not touched.
        fs::create_directories(library / gone);
        temporaries::sweep(records);
        // The arriving file is gone; Book.epub and the folder are left. The folder has a name a
        // record may list, so it stays only because leave ended its entry.
        EXPECT_EQ(namesIn(library), (std::vector<std::string> { "Book.epub", gone }));
    }

    TEST(Temporaries, ARecordThatListsNothingAliveIsEmptiedAndGoesAtExit)
    {
        Folder folder;
        const auto records = folder / "records";
        Owner owner([&] {
            temporaries::adopt(records);
            temporaries::enter(folder / "a.part", Kind::file);
            temporaries::enter(folder / "b.part", Kind::file);
            temporaries::leave(folder / "a.part");
            temporaries::leave(folder / "b.part");
        });
        const auto names = namesIn(records);
        ASSERT_EQ(names.size(), 1u);
        // Two enters and two leaves bring the record back to 0 bytes while its owner still runs:
        // the file stays, but finished entries do not pile up in it.
        EXPECT_EQ(fs::file_size(records / names.front()), 0u);

        // A plain fork, since Owner ends its child with SIGKILL and this part needs a normal exit.
        const pid_t child = ::fork();
        if (child == 0) {
            temporaries::adopt(records);
            temporaries::enter(folder / "c.part", Kind::file);
            temporaries::leave(folder / "c.part");
            // std::exit runs exit handlers and static destructors, which a kill would not. It
            // skips the destructors of locals; returning instead would have the child's copies of
            // `owner` and `folder` kill the other process and delete the directory.
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The one record left belongs to `owner`, which is still running; the child's own would
        // make it 2.
        EXPECT_EQ(namesIn(records).size(), 1u) << "the record of an owner that ended normally stayed";
    }

    std::string hostName()
    {
        // Zeroed and filled to at most 255 bytes, so the text ends in a NUL even if the system
        // cuts a long name without adding one.
        char host[256] = {};
        EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
        return host;
    }

    // A record of a dead owner of this host, written by hand: one entry per line of `entries`.
    fs::path writeRecord(const fs::path& records, const std::vector<std::string>& entries)
    {
        fs::create_directories(records);
        // The part before '@' is the host, the number after it the process id. Id 1 is a running
        // process, yet the record counts as dead, since nobody holds a lock on it.
        const auto path = records / (hostName() + "@1-" + randomUUID() + ".owner");
        std::ofstream out(path, std::ios::binary);
        for (const auto& entry : entries)
            out << entry << '\0';
        return path;
    }

    // Records written by hand: only the lock says whether the owner runs, never the process id,
    // and a record is believed only about what it may name.
    TEST(Temporaries, ARecordIsJudgedByItsLockAndTrustedOnlyWithWhatItMayName)
    {
        Folder folder;
        const auto records = folder / "records";
        fs::create_directories(records);
        const auto work = folder / "work";
        // The five names from `key` to `staging` are listed with the right kind and are the ones
        // that go: a bare UUID, prefixes followed by a UUID, and a saved file with two numbers
        // before .part.
        const std::string key = randomUUID(); // a key being written
        const std::string desktop = ".com.quenmoor.vellisto.finder-transfer.desktop-" + randomUUID();
        const std::string saved = ".Books.vellistotransfer.4242-7.part";
        const std::string package = "VellistoAirDrop-" + randomUUID();
        const std::string staging = ".vellisto-workflow-" + randomUUID();
        const std::string asFolder = "VellistoAirDrop-" + randomUUID(); // a file of a folder's name
        const std::string asFile = ".Book.epub." + randomUUID() + ".part"; // a folder of a file's name
        const std::string cut = ".tarnquill-" + randomUUID() + ".part";
        const std::string ended = ".tarnquill-" + randomUUID() + ".part";
        // Names that are not the programs' own, though close to them.
        const std::vector<std::string> foreignNames
            = { "listed", "Book.epub", ".tarnquill-x.part", randomUUID() + ".part", "vellistoairdrop-" + randomUUID(),
                  ".Book.epub.12-x.part", randomUUID().substr(0, 35), ".-" + randomUUID() };
        // asFile becomes a folder here and asFolder a file below, each the opposite of what its
        // entry says.
        for (const auto& name : { package, staging, asFile })
            fs::create_directories(work / name);
        for (const auto& name : { key, desktop, saved, asFolder, cut, ended })
            touch(work / name);
        // Plain files, listed with +F like the real ones, so only the name can save them. One is a
        // UUID cut to 35 characters, one has a lower-case prefix, one has a letter where a number
        // belongs.
        for (const auto& name : foreignNames)
            touch(work / name);

        // This process's own id, which is alive: pid reuse must not make the record look alive.
        const std::string record = hostName() + "@" + std::to_string(::getpid()) + "-00.owner";
        {
            std::ofstream out(records / record, std::ios::binary);
            // +F adds a file, +D a folder, and a later - takes the path off again, as for `ended`.
            // The relative path, the root, /tmp and the path with .. are passed over without
            // spoiling the rest: the good entries are still carried out.
            std::vector<std::string> entries = {
                "+F" + (work / key).string(),
                "+F" + (work / desktop).string(),
                "+F" + (work / saved).string(),
                "+D" + (work / package).string(),
                "+D" + (work / staging).string(),
                "+D" + (work / asFolder).string(), // a folder entry never removes a file
                "+F" + (work / asFile).string(), // nor a file entry a folder
                "+Fwork/" + key,
                "+D/",
                "+D/tmp",
                "+D" + work.string() + "/../work/" + package,
                "+F" + (work / ended).string(),
                "-" + (work / ended).string(),
            };
            for (const auto& name : foreignNames)
                entries.push_back("+F" + (work / name).string());
            // NUL ends an entry because it is the one byte a path cannot hold; a newline can be
            // part of a name.
            for (const auto& entry : entries)
                out << entry << '\0';
            out << "+F" << (work / cut).string(); // its writer ended before the NUL
        }
        // Another host's record is left to that host, unlocked or not.
        const std::string foreign = "elsewhere@1-00.owner";
        // This entry for `cut` is complete, unlike the one above, so the file would go if the
        // record were acted on here; that it stays shows it was not.
        std::ofstream(records / foreign, std::ios::binary) << "+F" << (work / cut).string() << '\0';

        // Held locked, a record is alive, whatever it lists.
        {
            FileDescriptor held = sys::open((records / record).string(), O_RDONLY | O_CLOEXEC);
            // flock belongs to the open file, not to the process, so a sweep in this same process
            // that opens the record anew still meets the lock. It ends when `held` closes at the
            // end of the block.
            sys::flock(held.get(), LOCK_EX);
            EXPECT_EQ(temporaries::sweep(records), 0u);
            EXPECT_TRUE(fs::exists(work / key));
        }

        EXPECT_EQ(temporaries::sweep(records), 1u);
        // Two things of the wrong kind, one entry without its NUL, one taken off again, and the
        // foreign names.
        std::vector<std::string> left = { asFile, asFolder, cut, ended };
        left.insert(left.end(), foreignNames.begin(), foreignNames.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(namesIn(work), left);
        EXPECT_EQ(namesIn(records), (std::vector<std::string> { foreign }));
    }

    // Someone else's record, or one in a place others may change, is not believed: whatever it
    // names stays, and so does the record.
    TEST(Temporaries, ARecordOthersOwnOrMayChangeIsLeftAlone)
    {
        constexpr uid_t nobody = 65534;
        // Each case spoils one thing in a set-up that is otherwise believed, so a failure points
        // to one condition.
        struct Case {
            const char* name;
            bool needsRoot;
            std::function<void(const fs::path& state, const fs::path& records, const fs::path& record)> spoil;
        };
        const Case cases[] = {
            { "a record another user owns", true,
                [&](const fs::path&, const fs::path&, const fs::path& record) {
                    ASSERT_EQ(::chown(record.c_str(), nobody, nobody), 0);
                } },
            { "a folder of records another user owns", true,
                [&](const fs::path&, const fs::path& records, const fs::path&) {
                    ASSERT_EQ(::chown(records.c_str(), nobody, nobody), 0);
                } },
            { "a state folder another user owns", true,
                [&](const fs::path& state, const fs::path&, const fs::path&) {
                    ASSERT_EQ(::chown(state.c_str(), nobody, nobody), 0);
                } },
            { "a record others may write to", false,
                [&](const fs::path&, const fs::path&, const fs::path& record) {
                    fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
                } },
            { "a folder of records the group may write to", false,
                [&](const fs::path&, const fs::path& records, const fs::path&) {
                    fs::permissions(records, fs::perms::group_write, fs::perm_options::add);
                } },
            { "a state folder others may write to", false,
                [&](const fs::path& state, const fs::path&, const fs::path&) {
                    // The sticky bit, as on /tmp, stops others from deleting files that are not
                    // theirs, but the folder is still not believed.
                    fs::permissions(state, fs::perms::others_write | fs::perms::sticky_bit, fs::perm_options::add);
                } },
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            // Moves on with continue, not GTEST_SKIP, which would return from the test and drop
            // the later cases that need no root.
            if (test.needsRoot && ::geteuid() != 0) {
                std::cout << "[  SKIPPED ] " << test.name << ": changing a file's owner needs root\n";
                continue;
            }
            Folder folder;
            const auto state = folder / "tarnquill-sender";
            const auto records = state / "temporaries";
            // Holds real things with names a record may list, so they would be removed if the
            // record were believed.
            const auto outside = folder / "outside";
            const std::string file = randomUUID();
            const std::string tree = "VellistoAirDrop-" + randomUUID();
            fs::create_directories(outside / tree);
            touch(outside / file);
            touch(outside / tree / "victim");
            const auto record
                = writeRecord(records, { "+F" + (outside / file).string(), "+D" + (outside / tree).string() });
            // Sets both folders to 0700 whatever the umask was, so that what `spoil` does is the
            // only reason for refusal. With umask 002 they would start out writable by the group.
            fs::permissions(state, fs::perms::owner_all);
            fs::permissions(records, fs::perms::owner_all);
            test.spoil(state, records, record);

            testing::internal::CaptureStderr();
            EXPECT_EQ(temporaries::sweep(records), 0u);
            // Meets the same refusal a second time; a single newline in what both sweeps wrote
            // means it is reported once, not on every sweep.
            temporaries::sweep(records);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(fs::exists(outside / file));
            EXPECT_TRUE(fs::exists(outside / tree / "victim"));
            EXPECT_TRUE(fs::exists(record));
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("temporaries"), std::string::npos) << said;
        }
    }

    // The way to a temporary passes through no link, and a folder's removal never follows one.
    TEST(Temporaries, NoLinkIsFollowedOnTheWayToATemporaryNorInsideIt)
    {
        Folder folder;
        const auto records = folder / "records";
        const auto outside = folder / "outside";
        const auto work = folder / "work";
        const std::string file = randomUUID();
        const std::string tree = "VellistoAirDrop-" + randomUUID();
        fs::create_directories(outside / tree);
        touch(outside / file);
        touch(outside / tree / "victim");
        fs::create_directories(work);
        fs::create_symlink(outside, work / "link");
        // The first two entries have names a record may list and things that exist behind them, so
        // only the link on the way keeps them from being removed. The third names the link itself
        // as a folder.
        writeRecord(records,
            { "+F" + (work / "link" / file).string(), "+D" + (work / "link" / tree).string(),
                "+D" + (work / "link").string() });
        // The record is done with although none of its entries removed anything; if it stayed, the
        // sweep further down would count 2.
        EXPECT_EQ(temporaries::sweep(records), 1u);
        EXPECT_TRUE(fs::exists(outside / file));
        EXPECT_TRUE(fs::exists(outside / tree / "victim"));
        EXPECT_TRUE(fs::is_symlink(work / "link"));

        // A dead owner's own temporaries go, entered through a link to their folder; a link inside
        // the folder goes, not what it points to.
        const auto real = folder / "real";
        fs::create_directories(real);
        fs::create_symlink(real, folder / "cache");
        const std::string package = "VellistoAirDrop-" + randomUUID();
        const std::string key = randomUUID();
        Owner owner([&] {
            temporaries::adopt(records);
            // A path of the same shape as in the handwritten record, but given to enter by a live
            // owner. Here the package and the key do get removed, so a cache folder may itself be
            // a link.
            temporaries::enter(folder / "cache" / package, Kind::folder);
            fs::create_directories(real / package / "inside");
            touch(real / package / "inside" / "Book.epub");
            // One link to a folder, deep inside, and one to a file, at the top: removal has to
            // unlink both and leave their targets.
            fs::create_symlink(outside, real / package / "inside" / "out");
            fs::create_symlink(outside / file, real / package / "book");
            temporaries::enter(folder / "cache" / key, Kind::file);
            touch(real / key);
        });
        owner.kill();
        EXPECT_EQ(temporaries::sweep(records), 1u);
        EXPECT_TRUE(namesIn(real).empty());
        EXPECT_TRUE(namesIn(records).empty());
        EXPECT_TRUE(fs::exists(outside / file));
        EXPECT_TRUE(fs::exists(outside / tree / "victim"));
    }

} // namespace
} // namespace vellisto
