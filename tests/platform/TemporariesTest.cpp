#include "platform/Temporaries.h"

#include "platform/Publish.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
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

    class Folder {
    public:
        Folder() : root_(sys::mkdtemp((fs::temp_directory_path() / "temporaries-XXXXXX").string())) { }
        ~Folder()
        {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
        fs::path operator/(const std::string& name) const { return root_ / name; }

    private:
        fs::path root_;
    };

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
        std::ofstream(path) << "temporary";
    }

    // Another process, running `body` and then waiting to be killed; it tells once `body` is done.
    class Owner {
    public:
        explicit Owner(const std::function<void()>& body)
        {
            int ready[2];
            EXPECT_EQ(::pipe(ready), 0);
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(ready[0]);
                body();
                const char done = 1;
                [[maybe_unused]] auto written = ::write(ready[1], &done, 1);
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            char done = 0;
            EXPECT_EQ(::read(ready[0], &done, 1), 1) << "the owner did not get ready";
            ::close(ready[0]);
        }
        ~Owner() { kill(); }

        // As a crash would end it: no clean-up of its own.
        void kill()
        {
            if (pid_ <= 0)
                return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }

    private:
        pid_t pid_ = 0;
    };

    TEST(Temporaries, ALiveOwnersTemporariesStayAndADeadOnesGo)
    {
        Folder folder;
        const auto records = folder / "records";
        fs::create_directories(folder / "work");
        Owner owner([&] {
            temporaries::adopt(records);
            temporaries::enter(folder / "work" / "package", Kind::folder);
            fs::create_directories(folder / "work" / "package");
            touch(folder / "work" / "package" / "Fiction.vellistotransfer");
            temporaries::enter(folder / "work" / ".book.part", Kind::file);
            touch(folder / "work" / ".book.part");
        });
        ASSERT_EQ(namesIn(records).size(), 1u);

        EXPECT_EQ(temporaries::sweep(records), 0u) << "a running owner looked dead";
        EXPECT_EQ(namesIn(folder / "work"), (std::vector<std::string> { ".book.part", "package" }));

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
        Owner owner([&] {
            temporaries::adopt(records);
            // A book given its name, then one still arriving; a folder removed again.
            publish::TemporaryFile done(library / "Book.epub", [](int) { return ".done.part"; });
            ASSERT_TRUE(done.place("Book.epub", publish::Placement::withoutReplacing));
            temporaries::enter(library / "gone", Kind::folder);
            temporaries::leave(library / "gone");
            auto* arriving = new publish::TemporaryFile(library / "Other.epub", [](int) { return ".arriving.part"; });
            (void)arriving; // killed while the book arrives
        });
        EXPECT_EQ(namesIn(library), (std::vector<std::string> { ".arriving.part", "Book.epub" }));
        owner.kill();
        // "gone" now stands for something of someone else's; it was ended, so it is not touched.
        fs::create_directories(library / "gone");
        temporaries::sweep(records);
        EXPECT_EQ(namesIn(library), (std::vector<std::string> { "Book.epub", "gone" }));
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
        EXPECT_EQ(fs::file_size(records / names.front()), 0u);

        const pid_t child = ::fork();
        if (child == 0) {
            temporaries::adopt(records);
            temporaries::enter(folder / "c.part", Kind::file);
            temporaries::leave(folder / "c.part");
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(namesIn(records).size(), 1u) << "the record of an owner that ended normally stayed";
    }

    // Records written by hand: only the lock says whether the owner runs, never the process id,
    // and a record is believed only about what it may name.
    TEST(Temporaries, ARecordIsJudgedByItsLockAndTrustedOnlyWithWhatItMayName)
    {
        Folder folder;
        const auto records = folder / "records";
        fs::create_directories(records);
        fs::create_directories(folder / "work" / "folder");
        touch(folder / "work" / "file");
        touch(folder / "work" / "listed");
        touch(folder / "work" / "cut");
        touch(folder / "work" / "ended");
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        const auto work = (folder / "work").string();

        // This process's own id, which is alive: pid reuse must not make the record look alive.
        const std::string record = std::string(host) + "@" + std::to_string(::getpid()) + "-00.owner";
        {
            std::ofstream out(records / record, std::ios::binary);
            const std::string entries[] = {
                "+F" + work + "/listed",
                "+D" + work + "/file", // a folder entry never removes a file
                "+F" + work + "/folder", // nor a file entry a folder
                "+Fwork/relative",
                "+D/",
                "+D/tmp",
                "+D" + work + "/../work",
                "+F" + work + "/ended",
                "-" + work + "/ended",
            };
            for (const auto& entry : entries)
                out << entry << '\0';
            out << "+F" << work << "/cut"; // its writer ended before the NUL
        }
        // Another host's record is left to that host, unlocked or not.
        const std::string foreign = "elsewhere@1-00.owner";
        std::ofstream(records / foreign, std::ios::binary) << "+F" << work << "/file" << '\0';

        // Held locked, a record is alive, whatever it lists.
        {
            FileDescriptor held = sys::open((records / record).string(), O_RDONLY | O_CLOEXEC);
            sys::flock(held.get(), LOCK_EX);
            EXPECT_EQ(temporaries::sweep(records), 0u);
            EXPECT_TRUE(fs::exists(folder / "work" / "listed"));
        }

        EXPECT_EQ(temporaries::sweep(records), 1u);
        EXPECT_EQ(namesIn(folder / "work"), (std::vector<std::string> { "cut", "ended", "file", "folder" }));
        EXPECT_EQ(namesIn(records), (std::vector<std::string> { foreign }));
    }

} // namespace
} // namespace vellisto
