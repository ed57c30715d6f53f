#include "EntriesFixture.h"

#include "desktop/RunningProgram.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    constexpr const char* childMarker = "TARNQUILL_RUNNING_APPLICATION_TEST";

    // Run inside a copy of this program started through a link (see the test below); elsewhere
    // there is nothing to check.
    TEST(RunningApplication, InstallsForItself)
    {
        if (std::getenv(childMarker) == nullptr)
            GTEST_SKIP() << "not started by RunningThroughALink";
        const fs::path program = desktop::runningExecutable();
        EXPECT_FALSE(fs::is_symlink(program)) << program;
        EXPECT_EQ(FileManagerEntries::status(), EntriesStatus::notInstalled);
        FileManagerEntries::install();
        EXPECT_EQ(FileManagerEntries::status(), EntriesStatus::current);
        const fs::path home = std::getenv("HOME");
        EXPECT_EQ(FileManagerEntries::status(program, home / ".local" / "share"), EntriesStatus::current);
        EXPECT_FALSE(fs::exists(home / "Library"));
    }

    class RunningThroughALink : public EntriesFixture { };

    // The way the package installs it: the program started by a name on PATH that is a link finds
    // the file itself through the kernel, and the entries name that file.
    TEST_F(RunningThroughALink, EntriesNameTheProgramItself)
    {
        const fs::path program = home / "usr" / "lib" / "tarnquill-sender-copy";
        fs::create_directories(program.parent_path());
        fs::copy_file(desktop::runningExecutable(), program);
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(executable.parent_path());
        fs::create_symlink(program, executable);
        const fs::path log = home / "child.log";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv(childMarker, "1", 1);
            ::unsetenv("XDG_DATA_HOME");
            std::string out = log.string();
            if (!std::freopen(out.c_str(), "w", stdout))
                ::_exit(126);
            ::execl(executable.c_str(), executable.c_str(), "--gtest_filter=RunningApplication.InstallsForItself",
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        std::string output = readText(log);
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        const std::string script = readText(FileManagerEntries::paths(dataHome)[1]);
        EXPECT_NE(script.find("exec " + FileManagerEntries::shellQuoted(program.string())), std::string::npos)
            << script;
    }

} // namespace
} // namespace vellisto::testing
