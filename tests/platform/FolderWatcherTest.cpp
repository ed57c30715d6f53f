// The folder watcher on real inotify: changes below the root are told, in folders made after it
// started too; hidden names are not; a root that goes says so and can be watched again.

#include "platform/FolderWatcher.h"
#include "platform/TestRuntime.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellisto::testing {
namespace {

    using namespace std::chrono_literals;

    struct FolderWatcherTest : ::testing::Test {
        TestRuntimeHost host;
        Sandbox sandbox;
        int changes = 0;

        // Whether a change is told within a short while, counting from none.
        bool told(const std::function<void()>& action)
        {
            changes = 0;
            action();
            return host.runUntil([&] { return changes > 0; }, 2s);
        }
        bool quiet(const std::function<void()>& action)
        {
            changes = 0;
            action();
            host.runFor(150ms);
            return changes == 0;
        }
    };

    TEST_F(FolderWatcherTest, ChangesBelowTheRootAreToldHiddenNamesAreNot)
    {
        sandbox.file("Books/Old/a.epub", "a");
        FolderWatcher watcher(host.mainContext().get_executor(), sandbox / "Books", [&] { ++changes; });
        EXPECT_TRUE(told([&] { std::ofstream(sandbox / "Books/Old/a.epub", std::ios::app) << "more"; }));
        EXPECT_TRUE(told([&] { std::filesystem::create_directories(sandbox / "Books/New/Deeper"); }));
        // The folders made just now are watched as well.
        EXPECT_TRUE(told([&] { std::ofstream(sandbox / "Books/New/Deeper/b.pdf") << "b"; }));
        EXPECT_TRUE(told([&] { std::filesystem::rename(sandbox / "Books/Old/a.epub", sandbox / "Books/a.epub"); }));
        EXPECT_TRUE(quiet([&] { std::ofstream(sandbox / "Books/.partial.epub") << "x"; }));
        EXPECT_TRUE(quiet([&] { std::ofstream(sandbox / "Outside.epub") << "x"; }));
        EXPECT_TRUE(watcher.watchesRoot());
    }

    TEST_F(FolderWatcherTest, ARootThatGoesIsToldAndWatchedAgainOnceBack)
    {
        sandbox.folder("Books");
        FolderWatcher watcher(host.mainContext().get_executor(), sandbox / "Books", [&] { ++changes; });
        EXPECT_TRUE(told([&] { std::filesystem::rename(sandbox / "Books", sandbox / "Gone"); }));
        host.runUntil([&] { return !watcher.watchesRoot(); }, 2s);
        EXPECT_FALSE(watcher.watchesRoot());
        EXPECT_THROW(watcher.rewatch(), std::system_error);
        std::filesystem::create_directories(sandbox / "Books");
        watcher.rewatch();
        EXPECT_TRUE(watcher.watchesRoot());
        EXPECT_TRUE(told([&] { std::ofstream(sandbox / "Books/c.epub") << "c"; }));
    }

    TEST_F(FolderWatcherTest, AFileIsNoFolderToWatch)
    {
        sandbox.file("book.epub", "x");
        try {
            FolderWatcher watcher(host.mainContext().get_executor(), sandbox / "book.epub", [] {});
            FAIL() << "a file was watched";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::not_a_directory);
        }
    }

} // namespace
} // namespace vellisto::testing
