#include "Sandbox.h"

#include "desktop/ApplicationBundle.h"
#include "desktop/FileManagerEntries.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    // Run inside a copy of this program placed in a bundle (see the test below); elsewhere the
    // program is not an application and there is nothing to check.
    TEST(RunningApplication, InstallsFromItsOwnBundle)
    {
        fs::path app = ApplicationBundle::running();
        if (app.extension() != ".app")
            GTEST_SKIP() << "not started from a bundle";
        fs::path home = ApplicationBundle::homeFolder();
        EXPECT_EQ(FinderAction::status(), FinderAction::Status::notInstalled);
        FinderAction::install();
        EXPECT_EQ(FinderAction::status(), FinderAction::Status::current);
        EXPECT_EQ(
            FinderAction::status(app, home / ".local" / "share" / "tarnquill-sender"), FinderAction::Status::current);
        EXPECT_FALSE(fs::exists(home / "Library"));
        for (const auto& entry :
            FileManagerEntries::entries(ApplicationBundle::runningExecutable(), home / ".local" / "share"))
            EXPECT_TRUE(FileManagerEntries::carriesMark(entry.path)) << entry.path;
        std::string menu = readText(home / ".local/share/nautilus/scripts/Send to Tarnquill");
        EXPECT_NE(
            menu.find(FinderAction::shellQuoted(ApplicationBundle::runningExecutable().string())), std::string::npos);
    }

    class RunningFromABundle : public Sandbox { };

    TEST_F(RunningFromABundle, FindsItselfThroughTheKernel)
    {
        fs::path program = app / "Contents" / "MacOS" / "Tarnquill Sender";
        fs::copy_file(ApplicationBundle::runningExecutable(), program);
        fs::permissions(program, fs::perms::owner_all);
        fs::path log = home / "child.log";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("XDG_DATA_HOME");
            std::string out = log.string();
            if (!std::freopen(out.c_str(), "w", stdout))
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "--gtest_filter=RunningApplication.InstallsFromItsOwnBundle",
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        std::string output = readText(log);
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        EXPECT_TRUE(fs::exists(workflow / "Contents" / "document.wflow"));
    }

} // namespace
} // namespace vellisto::testing
