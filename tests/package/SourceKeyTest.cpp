#include "package/SourceKey.h"

#include "platform/TransferError.h"
#include "platform/UserFolders.h"
#include "support/Sandbox.h"
#include "support/ScopedVariable.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;

    constexpr const char* cannotSaveText = "Couldn’t save the Tarnquill Sender folder identifier.";

    std::vector<std::string> namesIn(const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    mode_t permissionsOf(const std::filesystem::path& path)
    {
        struct stat info { };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    TEST(SourceKey, FirstCallCreatesThePrivateKeyFileLaterCallsReadIt)
    {
        Sandbox sandbox;
        const auto folder = sandbox / "a" / "b" / "Vellisto Sender";
        const auto key = SourceKey::loadOrCreate(folder);

        const auto keyFile = folder / "airdrop-source-key";
        EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        EXPECT_EQ(readAll(keyFile), std::vector<std::uint8_t>(key.begin(), key.end()));
        EXPECT_EQ(permissionsOf(keyFile), 0600u);
        for (const auto& created : { sandbox / "a", sandbox / "a" / "b", folder })
            EXPECT_EQ(permissionsOf(created), 0700u) << created;
        EXPECT_NE(key, SourceKey::Key {});

        struct stat before { };
        ASSERT_EQ(::stat(keyFile.c_str(), &before), 0);
        EXPECT_EQ(SourceKey::loadOrCreate(folder), key);
        struct stat after { };
        ASSERT_EQ(::stat(keyFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(namesIn(folder).size(), 1u);

        // Another folder, another key.
        EXPECT_NE(SourceKey::loadOrCreate(sandbox / "other"), key);
    }

    using testing::ScopedVariable;

    // Runs `body` in a child process, after `prepare` (which says why it could not, or nothing);
    // returns what `body` returned, or how the child ended without returning.
    std::string inChild(const std::function<std::string()>& prepare, const std::function<std::string()>& body)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            std::string result = prepare();
            if (result.empty())
                result = body();
            [[maybe_unused]] auto written = ::write(fds[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string result;
        char buffer[512];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            result.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status))
            result += "killed by signal " + std::to_string(WTERMSIG(status));
        return result;
    }

    // Without the super-user's rights (when the suite runs as root), so that permission bits apply.
    std::string asUnprivileged(const std::function<std::string()>& body)
    {
        return inChild(
            [] {
                if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0))
                    return "";
                return "could not drop privileges";
            },
            body);
    }

    // Where reading a key could go on without end or wait for ever: the child may write no file
    // beyond 64 MiB and is stopped after ten seconds, so such a fault fails the case rather than
    // filling the disk or stalling the suite.
    std::string bounded(const std::function<std::string()>& body)
    {
        return inChild(
            [] {
                const rlimit files { 64 << 20, 64 << 20 };
                ::setrlimit(RLIMIT_FSIZE, &files);
                ::alarm(10);
                return "";
            },
            body);
    }

    // What a call made of the key: "key", or its error with the subject it names.
    std::string outcomeOf(const std::function<void()>& call)
    {
        try {
            call();
            return "key";
        } catch (const TransferError& error) {
            std::string text = error.message;
            if (error.subject)
                text += std::string(error.subject->kind == FailureSubject::Kind::keyFile ? " key file " : " folder ")
                    + error.subject->path;
            return text;
        } catch (const std::system_error& error) {
            return std::string("system error: ") + error.what();
        }
    }

    // The type and size of what is at `path` (not following a link), to see that it was left alone.
    std::string describe(const std::filesystem::path& path)
    {
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0)
            return "nothing";
        return std::to_string(info.st_mode & S_IFMT) + " of " + std::to_string(info.st_size);
    }

    // Things in the place of a key file that are no key. Each makes its thing at `path`, with
    // `sandbox` for whatever it needs beside it.
    struct NotAKey {
        std::string_view name;
        std::function<void(const Sandbox& sandbox, const std::filesystem::path& path)> make;
    };

    const NotAKey notKeys[] = {
        { "a pipe", [](const Sandbox&, const std::filesystem::path& path) { ::mkfifo(path.c_str(), 0600); } },
        { "a link to the zero device",
            [](const Sandbox&, const std::filesystem::path& path) { ::symlink("/dev/zero", path.c_str()); } },
        // Even a good key is not read through a link: the link may be changed under us.
        { "a link to a key",
            [](const Sandbox& sandbox, const std::filesystem::path& path) {
                ::symlink(sandbox.write("elsewhere/key", patternBytes(32, 3)).c_str(), path.c_str());
            } },
        { "a 50 MB file",
            [](const Sandbox&, const std::filesystem::path& path) {
                std::ofstream(path.string()).close();
                std::filesystem::resize_file(path, 50 << 20);
            } },
        { "a folder",
            [](const Sandbox&, const std::filesystem::path& path) { std::filesystem::create_directory(path); } },
        { "31 bytes",
            [](const Sandbox& sandbox, const std::filesystem::path& path) {
                sandbox.write(std::filesystem::relative(path, sandbox.root()), patternBytes(31, 3));
            } },
    };

    std::vector<std::uint8_t> bytesOf(const SourceKey::Key& key)
    {
        return { key.begin(), key.end() };
    }

    TEST(SourceKey, TheDefaultFolderIsInTheDataFolder)
    {
        struct Case {
            std::string_view name;
            std::optional<std::string> dataHome; // relative to the sandbox when it begins with "@"
            std::filesystem::path expected; // relative to the sandbox
        };
        const Case cases[] = {
            { .name = "unset", .dataHome = std::nullopt, .expected = "home/.local/share/tarnquill-sender" },
            { .name = "empty", .dataHome = "", .expected = "home/.local/share/tarnquill-sender" },
            { .name = "relative", .dataHome = "data", .expected = "home/.local/share/tarnquill-sender" },
            { .name = "absolute", .dataHome = "@data", .expected = "data/tarnquill-sender" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            ScopedVariable home("HOME", (sandbox / "home").string());
            auto value = c.dataHome;
            if (value && value->starts_with("@"))
                value = (sandbox / value->substr(1)).string();
            ScopedVariable dataHome("XDG_DATA_HOME", value);
            EXPECT_EQ(SourceKey::supportFolder(), sandbox / c.expected);
            const auto key = SourceKey::loadOrCreate();
            EXPECT_EQ(readAll(sandbox / c.expected / "airdrop-source-key"), bytesOf(key));
            EXPECT_FALSE(std::filesystem::exists(sandbox / "home" / "Library"));
        }
    }

    // A relative HOME names a different folder from every working folder, so it is not taken: the
    // key stays in the one data folder of the user, the one the file-manager entries are in too.
    TEST(SourceKey, ARelativeHomeLeavesTheKeyInTheUsersOwnDataFolder)
    {
        const passwd* user = ::getpwuid(::getuid());
        ASSERT_TRUE(user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/');
        ScopedVariable dataHome("XDG_DATA_HOME", std::nullopt);
        for (const char* relative : { "home", "./home", "" }) {
            SCOPED_TRACE(relative);
            ScopedVariable home("HOME", relative);
            EXPECT_EQ(
                SourceKey::supportFolder(), std::filesystem::path(user->pw_dir) / ".local/share/tarnquill-sender");
            EXPECT_EQ(SourceKey::supportFolder(), user_folders::dataHome() / "tarnquill-sender");
            EXPECT_EQ(SourceKey::formerSupportFolder().parent_path().parent_path().parent_path(), user_folders::home());
        }
    }

    // A key from the former place keeps the source identifiers of the packages already sent.
    TEST(SourceKey, AKeyInTheFormerPlaceIsMovedOnFirstUse)
    {
        Sandbox sandbox;
        ScopedVariable home("HOME", (sandbox / "home").string());
        ScopedVariable dataHome("XDG_DATA_HOME", (sandbox / "data").string());
        const auto former = SourceKey::formerSupportFolder();
        EXPECT_EQ(former, sandbox / "home/Library/Application Support/Vellisto Sender");
        const auto formerKey = patternBytes(32, 7);
        sandbox.write("home/Library/Application Support/Vellisto Sender/airdrop-source-key", formerKey);
        sandbox.write("home/Documents/notes.txt", { 1 });

        EXPECT_EQ(bytesOf(SourceKey::loadOrCreate()), formerKey);
        const auto keyFile = sandbox / "data/tarnquill-sender/airdrop-source-key";
        EXPECT_EQ(readAll(keyFile), formerKey);
        EXPECT_EQ(permissionsOf(keyFile), 0600u);
        EXPECT_EQ(namesIn(keyFile.parent_path()), std::vector<std::string> { "airdrop-source-key" });
        // The former folders held nothing else, so they are gone; the rest of the home stays.
        EXPECT_FALSE(std::filesystem::exists(sandbox / "home/Library"));
        EXPECT_TRUE(std::filesystem::exists(sandbox / "home/Documents/notes.txt"));
        EXPECT_EQ(bytesOf(SourceKey::loadOrCreate()), formerKey);
    }

    TEST(SourceKey, MovingTheFormerKey)
    {
        const auto formerKey = patternBytes(32, 7);
        const auto currentKey = patternBytes(32, 9);
        struct Case {
            std::string_view name;
            std::vector<std::uint8_t> current; // in the new place; empty: none
            std::vector<std::string> alsoInLibrary; // other files under Library
            std::vector<std::uint8_t> formerAfter; // what the former key file holds after; empty: gone
            std::vector<std::string> libraryAfter; // what is left under Library
        };
        const Case cases[] = {
            { .name = "only the former", .current = {}, .alsoInLibrary = {}, .formerAfter = {}, .libraryAfter = {} },
            // Never replaced: the key in the new place is the one in use, the former one stays.
            { .name = "both",
                .current = currentKey,
                .alsoInLibrary = {},
                .formerAfter = formerKey,
                .libraryAfter = { "Application Support", "Application Support/Vellisto Sender",
                    "Application Support/Vellisto Sender/airdrop-source-key" } },
            { .name = "other files beside it",
                .current = {},
                .alsoInLibrary = { "Application Support/Other/x", "Services/Mine.workflow" },
                .formerAfter = {},
                .libraryAfter = { "Application Support", "Application Support/Other", "Application Support/Other/x",
                    "Services", "Services/Mine.workflow" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto former = sandbox / "Library/Application Support/Vellisto Sender";
            const auto folder = sandbox / "data/tarnquill-sender";
            sandbox.write("Library/Application Support/Vellisto Sender/airdrop-source-key", formerKey);
            for (const auto& other : c.alsoInLibrary)
                sandbox.write("Library/" + other, { 1 });
            if (!c.current.empty())
                sandbox.write("data/tarnquill-sender/airdrop-source-key", c.current);

            SourceKey::moveFormerKey(former, folder);
            EXPECT_EQ(SourceKey::loadOrCreate(folder), [&] {
                SourceKey::Key key {};
                const auto& expected = c.current.empty() ? formerKey : c.current;
                std::copy(expected.begin(), expected.end(), key.begin());
                return key;
            }());
            EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
            if (c.formerAfter.empty())
                EXPECT_FALSE(std::filesystem::exists(former / "airdrop-source-key"));
            else
                EXPECT_EQ(readAll(former / "airdrop-source-key"), c.formerAfter);
            std::vector<std::string> left;
            if (std::filesystem::exists(sandbox / "Library"))
                for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox / "Library"))
                    left.push_back(std::filesystem::relative(entry.path(), sandbox / "Library").string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, c.libraryAfter);
            EXPECT_EQ(std::filesystem::exists(sandbox / "Library"), !c.libraryAfter.empty());
        }
    }

    // Nothing but a key is moved: whatever else is in the former place stays there and is reported
    // there, promptly, and the new place stays empty, so nothing broken is ever moved into it.
    TEST(SourceKey, AFormerKeyThatIsNoKeyStaysWhereItIsAndIsNamed)
    {
        for (const auto& c : notKeys) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto formerKey = sandbox / "home/Library/Application Support/Vellisto Sender/airdrop-source-key";
            std::filesystem::create_directories(formerKey.parent_path());
            c.make(sandbox, formerKey);
            const auto before = describe(formerKey);
            const auto outcome = bounded([&] {
                ::setenv("HOME", (sandbox / "home").c_str(), 1);
                ::setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
                return outcomeOf([] { SourceKey::loadOrCreate(); });
            });
            EXPECT_EQ(outcome, std::string(cannotSaveText) + " key file " + formerKey.string());
            EXPECT_EQ(describe(formerKey), before);
            EXPECT_FALSE(std::filesystem::exists(sandbox / "data"));
        }
    }

    TEST(SourceKey, SomethingThatIsNoKeyInTheKeysPlaceIsNamedAndLeftAlone)
    {
        for (const auto& c : notKeys) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            const auto keyFile = sandbox / "support/airdrop-source-key";
            std::filesystem::create_directories(keyFile.parent_path());
            c.make(sandbox, keyFile);
            const auto before = describe(keyFile);
            const auto outcome
                = bounded([&] { return outcomeOf([&] { SourceKey::loadOrCreate(keyFile.parent_path()); }); });
            EXPECT_EQ(outcome, std::string(cannotSaveText) + " key file " + keyFile.string());
            EXPECT_EQ(describe(keyFile), before);
            EXPECT_EQ(namesIn(keyFile.parent_path()), std::vector<std::string> { "airdrop-source-key" });
        }
    }

    // Whoever may change the key's folder, or the folder above it, could swap the key for one of
    // their own: no key is read from or written into such a folder, and the folder is named.
    TEST(SourceKey, AKeyInAFolderThatOthersMayChangeIsRefused)
    {
        const passwd* user = ::getpwuid(::geteuid());
        const group* ownGroup = ::getgrgid(::getegid());
        const bool privateGroup = user != nullptr && ownGroup != nullptr
            && std::string(user->pw_name) == ownGroup->gr_name
            && (ownGroup->gr_mem[0] == nullptr || std::string(ownGroup->gr_mem[0]) == user->pw_name);
        struct Case {
            std::string_view name;
            mode_t folderMode, parentMode;
            bool foreignGroup = false; // the folder's group is one the user is not in (needs root)
            std::string_view refused; // the folder named: "folder", "parent", or empty for none
        };
        const Case cases[] = {
            { .name = "a private folder", .folderMode = 0700, .parentMode = 0755, .refused = "" },
            { .name = "writable by everyone", .folderMode = 0777, .parentMode = 0755, .refused = "folder" },
            { .name = "writable by others", .folderMode = 0703, .parentMode = 0755, .refused = "folder" },
            { .name = "writable by everyone but sticky", .folderMode = 01777, .parentMode = 0755, .refused = "" },
            { .name = "its parent writable by everyone", .folderMode = 0700, .parentMode = 0777, .refused = "parent" },
            { .name = "its parent writable by everyone but sticky",
                .folderMode = 0700,
                .parentMode = 01777,
                .refused = "" },
            { .name = "writable by a group of others",
                .folderMode = 0770,
                .parentMode = 0755,
                .foreignGroup = true,
                .refused = "folder" },
            { .name = "writable by the user's own group", .folderMode = 0770, .parentMode = 0755, .refused = "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.foreignGroup && ::geteuid() != 0)
                continue; // only the super-user can give a folder to a group of others
            if (!c.foreignGroup && c.folderMode == 0770 && !privateGroup)
                continue; // a user without a group of their own
            Sandbox sandbox;
            const auto parent = sandbox / "data";
            const auto folder = parent / "tarnquill-sender";
            std::filesystem::create_directories(folder);
            ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
            ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
            if (c.foreignGroup) {
                ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), 65534), 0);
            }

            const auto outcome = outcomeOf([&] { SourceKey::loadOrCreate(folder); });
            if (c.refused.empty()) {
                EXPECT_EQ(outcome, "key");
                EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
                continue;
            }
            EXPECT_EQ(
                outcome, std::string(cannotSaveText) + " folder " + (c.refused == "folder" ? folder : parent).string());
            EXPECT_TRUE(namesIn(folder).empty());
            // A key already there is not used either.
            sandbox.write("data/tarnquill-sender/airdrop-source-key", patternBytes(32, 4));
            EXPECT_EQ(outcomeOf([&] { SourceKey::loadOrCreate(folder); }), outcome);
        }

        // A former key from such a folder is not moved, and stays.
        Sandbox sandbox;
        const auto former = sandbox / "home/Library/Application Support/Vellisto Sender";
        sandbox.write("home/Library/Application Support/Vellisto Sender/airdrop-source-key", patternBytes(32, 5));
        ASSERT_EQ(::chmod(former.c_str(), 0777), 0);
        EXPECT_EQ(outcomeOf([&] { SourceKey::moveFormerKey(former, sandbox / "data/tarnquill-sender"); }),
            std::string(cannotSaveText) + " folder " + former.string());
        EXPECT_EQ(readAll(former / "airdrop-source-key"), patternBytes(32, 5));
        EXPECT_FALSE(std::filesystem::exists(sandbox / "data"));
    }

    // A former key that cannot be read is not replaced by a new one, which would change every
    // source identifier for good: the call fails, naming the file, and both places stay as they
    // were. Permission bits bind only without the super-user's rights, hence the child process.
    TEST(SourceKey, AnUnreadableFormerKeyFailsAndStays)
    {
        Sandbox sandbox;
        ASSERT_EQ(::chmod(sandbox.root().c_str(), 0777), 0);
        const auto former = sandbox / "former";
        const auto folder = sandbox / "data" / "tarnquill-sender";
        const std::string outcome = asUnprivileged([&]() -> std::string {
            try {
                sandbox.write("former/airdrop-source-key", patternBytes(32, 7));
                ::chmod((former / "airdrop-source-key").c_str(), 0);
                SourceKey::moveFormerKey(former, folder);
                return "moved";
            } catch (const std::system_error& error) {
                if (error.code() != std::errc::permission_denied)
                    return "error " + error.code().message();
                if (std::string(error.what()).find((former / "airdrop-source-key").string()) == std::string::npos)
                    return std::string("not named: ") + error.what();
            }
            if (std::filesystem::exists(folder / "airdrop-source-key"))
                return "a key in the new place";
            if (std::filesystem::file_size(former / "airdrop-source-key") != 32)
                return "former key changed";
            return "ok";
        });
        EXPECT_EQ(outcome, "ok");
    }

    TEST(SourceKey, AKeyFileOfTheWrongSizeFailsEveryCallAndIsLeftAlone)
    {
        for (std::size_t size : { 0u, 31u, 33u }) {
            SCOPED_TRACE(size);
            Sandbox sandbox;
            const std::vector<std::uint8_t> bytes(size, 0x5A);
            sandbox.write("airdrop-source-key", bytes);
            for (int call = 0; call < 2; ++call) {
                try {
                    SourceKey::loadOrCreate(sandbox.root());
                    ADD_FAILURE() << "accepted a key of " << size << " bytes";
                } catch (const TransferError& error) {
                    EXPECT_EQ(error.message, cannotSaveText);
                    // The file is named, so the user can find it.
                    EXPECT_EQ(error.subject,
                        (FailureSubject { FailureSubject::Kind::keyFile, (sandbox / "airdrop-source-key").string() }));
                }
            }
            EXPECT_EQ(readAll(sandbox / "airdrop-source-key"), bytes);
            EXPECT_EQ(namesIn(sandbox.root()).size(), 1u);
        }
    }

    TEST(SourceKey, SomethingInTheWayOfTheFolderIsAFileError)
    {
        Sandbox sandbox;
        sandbox.write("file", { 1 });
        EXPECT_THROW(SourceKey::loadOrCreate(sandbox / "file" / "Vellisto Sender"), std::system_error);
        EXPECT_THROW(SourceKey::loadOrCreate(sandbox / "file"), std::system_error);
    }

    TEST(SourceKey, RacingFirstCallsAllGetTheOneKeyThatWasPublished)
    {
        constexpr int threads = 6;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            Sandbox sandbox;
            const auto folder = sandbox / "support";
            std::barrier start(threads);
            std::vector<SourceKey::Key> keys(threads);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i) {
                workers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    keys[i] = SourceKey::loadOrCreate(folder);
                });
            }
            for (auto& worker : workers)
                worker.join();
            for (const auto& key : keys)
                EXPECT_EQ(key, keys[0]);
            EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        }
    }

    TEST(SourceKey, RacingProcessesAllGetTheOneKeyThatWasPublished)
    {
        constexpr int processes = 4;
        Sandbox sandbox;
        const auto folder = sandbox / "support";
        std::vector<pid_t> children;
        for (int i = 0; i < processes; ++i) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    auto key = SourceKey::loadOrCreate(folder);
                    auto out = sandbox / ("key" + std::to_string(i));
                    FILE* file = std::fopen(out.c_str(), "wb");
                    std::fwrite(key.data(), 1, key.size(), file);
                    std::fclose(file);
                    ::_exit(0);
                } catch (...) {
                    ::_exit(1);
                }
            }
            children.push_back(child);
        }
        for (auto child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const auto published = readAll(folder / "airdrop-source-key");
        for (int i = 0; i < processes; ++i)
            EXPECT_EQ(readAll(sandbox / ("key" + std::to_string(i))), published);
        EXPECT_EQ(namesIn(folder).size(), 1u);
    }

} // namespace
} // namespace vellisto
