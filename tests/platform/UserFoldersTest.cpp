/*
 * Checks how the user's folders are found from the environment and how missing ones are created.
 * Variables are tried with absolute, relative, empty and unset values, and the result is compared
 * with the fallback: the password database for HOME, a place under HOME for four of the XDG
 * folders, an empty path for the runtime folder. The last test makes real directories and looks at
 * their modes and errors.
 */
#include "platform/UserFolders.h"

#include "platform/System.h"
#include "support/ScopedVariable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellisto {
namespace {

    namespace fs = std::filesystem;

    using testing::ScopedVariable;

    // Gives an empty path when the user has no entry, which the caller's is_absolute check then
    // turns into a clear failure.
    fs::path passwordHome()
    {
        const passwd* user = ::getpwuid(::getuid());
        return user != nullptr && user->pw_dir != nullptr ? fs::path(user->pw_dir) : fs::path();
    }

    // HOME counts only as an absolute path; anything else is the password database's home, the
    // same from every working folder.
    TEST(UserFolders, HomeIsAnAbsoluteHomeVariableOrThePasswordEntry)
    {
        const auto entry = passwordHome();
        ASSERT_TRUE(entry.is_absolute()) << "the test user has no home in the password database";
        struct Case {
            std::string_view name;
            std::optional<std::string> home;
            fs::path expected;
        };
        const Case cases[] = {
            { .name = "absolute", .home = "/srv/someone", .expected = "/srv/someone" },
            { .name = "relative", .home = "someone", .expected = entry },
            { .name = "dot", .home = ".", .expected = entry },
            { .name = "empty", .home = "", .expected = entry },
            { .name = "unset", .home = std::nullopt, .expected = entry },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ScopedVariable home("HOME", c.home);
            EXPECT_EQ(user_folders::home(), c.expected);
        }
    }

    TEST(UserFolders, BaseFoldersTakeOnlyAbsoluteValues)
    {
        struct Folder {
            const char* variable;
            std::function<fs::path()> read;
            fs::path underHome; // empty: no usual place
        };
        const Folder folders[] = {
            { "XDG_DATA_HOME", user_folders::dataHome, ".local/share" },
            { "XDG_CONFIG_HOME", user_folders::configHome, ".config" },
            { "XDG_CACHE_HOME", user_folders::cacheHome, ".cache" },
            { "XDG_STATE_HOME", user_folders::stateHome, ".local/state" },
            { "XDG_RUNTIME_DIR", user_folders::runtimeFolder, "" },
        };
        // Fixed so that the fallbacks are known: without a usable XDG_DATA_HOME, dataHome gives
        // /srv/someone/.local/share.
        ScopedVariable home("HOME", "/srv/someone");
        for (const auto& folder : folders) {
            SCOPED_TRACE(folder.variable);
            // Joining an empty path would give "/srv/someone/", not an empty path, so the runtime
            // folder is handled apart.
            const fs::path usual = folder.underHome.empty() ? fs::path() : "/srv/someone" / folder.underHome;
            for (const std::optional<std::string>& ignored :
                { std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel") }) {
                ScopedVariable value(folder.variable, ignored);
                EXPECT_EQ(folder.read(), usual) << (ignored ? "\"" + *ignored + "\"" : "unset");
            }
            ScopedVariable value(folder.variable, "/elsewhere/folder");
            EXPECT_EQ(folder.read(), "/elsewhere/folder");
        }
    }

    TEST(UserFolders, CreateDirectoriesGivesNewFoldersExactlyTheirModeAndRefusesAFileInTheWay)
    {
        const fs::path root = sys::mkdtemp((fs::temp_directory_path() / "user-folders-XXXXXX").string());
        const auto modeOf = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
        // Under this umask a plain mkdir with 0750 would give 0700 (0750 & ~077), so the checks
        // pass only if the mode is set regardless of it. The umask holds for the whole process and
        // is put back right after the call.
        const mode_t previous = ::umask(077);
        user_folders::createDirectories(root / "a" / "b" / "c", 0750);
        ::umask(previous);
        for (const auto& folder : { root / "a", root / "a/b", root / "a/b/c" })
            EXPECT_EQ(modeOf(folder), static_cast<fs::perms>(0750)) << folder;

        // An existing folder is left as it is.
        fs::permissions(root / "a", static_cast<fs::perms>(0755));
        // Only `d` is new, so 0700 goes to it alone and `a` keeps 0755.
        user_folders::createDirectories(root / "a" / "d", 0700);
        EXPECT_EQ(modeOf(root / "a"), static_cast<fs::perms>(0755));
        EXPECT_EQ(modeOf(root / "a/d"), static_cast<fs::perms>(0700));

        std::ofstream(root / "file") << "x";
        // The file stands once as the last part of the path and once in the middle; both must give
        // the same error code, with the file's path in the message.
        for (const auto& blocked : { root / "file", root / "file" / "below" }) {
            SCOPED_TRACE(blocked.string());
            try {
                user_folders::createDirectories(blocked, 0700);
                ADD_FAILURE() << "no error";
            } catch (const std::system_error& error) {
                // errc is a portable condition, so a system error code of ENOTDIR matches it.
                EXPECT_EQ(error.code(), std::errc::not_a_directory);
                EXPECT_NE(std::string(error.what()).find((root / "file").string()), std::string::npos) << error.what();
            }
        }
        fs::remove_all(root);
    }

} // namespace
} // namespace vellisto
