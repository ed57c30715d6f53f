/*
 * Checks how the 32-byte source key is created, found again, moved from its former folder and
 * shared between racing callers. A key must stay the same once it is published, so the tests
 * compare bytes, inode, permissions and directory listings before and after calls. They work in
 * sandbox folders, either by passing a folder or by redirecting HOME and XDG_DATA_HOME for the
 * length of a scope. Work that needs ordinary user rights or separate processes runs in forked
 * children, which report back through a pipe, a file or their exit status.
 */
#include "package/AirDropSourceKey.h"

#include "package/Sandbox.h"
#include "platform/TransferError.h"

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::readAll;
    using testing::Sandbox;

    constexpr const char* cannotSaveText = "Не удалось сохранить идентификатор папок Tarnquill Sender.";

    // Lists hidden entries too, so a leftover working file beside the key would show. The order is
    // unspecified, which does not matter for the single-entry lists compared here.
    std::vector<std::string> namesIn(const std::filesystem::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Uses lstat so that a symbolic link would be judged itself, not its target. EXPECT is used
    // because ASSERT cannot return from a function with a result; on failure the zeroed struct
    // gives 0.
    mode_t permissionsOf(const std::filesystem::path& path)
    {
        struct stat info { };
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    TEST(AirDropSourceKey, FirstCallCreatesThePrivateKeyFileLaterCallsReadIt)
    {
        Sandbox sandbox;
        // Three levels are missing at first, so one call has to create the parents as well as the
        // key.
        const auto folder = sandbox / "a" / "b" / "Vellisto Sender";
        const auto key = AirDropSourceKey::loadOrCreate(folder);

        const auto keyFile = folder / "airdrop-source-key";
        EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        EXPECT_EQ(readAll(keyFile), std::vector<std::uint8_t>(key.begin(), key.end()));
        EXPECT_EQ(permissionsOf(keyFile), 0600u);
        // The parents must be as private as the last folder, not left to the process's umask.
        for (const auto& created : { sandbox / "a", sandbox / "a" / "b", folder })
            EXPECT_EQ(permissionsOf(created), 0700u) << created;
        EXPECT_NE(key, AirDropSourceKey::Key {});

        struct stat before { };
        ASSERT_EQ(::stat(keyFile.c_str(), &before), 0);
        EXPECT_EQ(AirDropSourceKey::loadOrCreate(folder), key);
        struct stat after { };
        ASSERT_EQ(::stat(keyFile.c_str(), &after), 0);
        // A replaced file would normally have another inode, and one rewritten in place another
        // modification time. Both staying equal shows that the second call just read the key.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(namesIn(folder).size(), 1u);

        // Another folder, another key.
        EXPECT_NE(AirDropSourceKey::loadOrCreate(sandbox / "other"), key);
    }

    // Sets an environment variable (or unsets it, for nullopt) until the end of the scope.
    class ScopedVariable {
    public:
        // The old value is copied before the variable is changed, because setenv may invalidate
        // the pointer that getenv returned.
        ScopedVariable(const char* name, std::optional<std::string> value) : name_(name)
        {
            if (const char* previous = std::getenv(name))
                saved_ = previous;
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        // Variables declared later in a scope are restored first, so nested changes to the same
        // name unwind correctly.
        ~ScopedVariable()
        {
            if (saved_)
                ::setenv(name_, saved_->c_str(), 1);
            else
                ::unsetenv(name_);
        }
        // A copy would restore the variable a second time, perhaps after someone else had set it.
        ScopedVariable(const ScopedVariable&) = delete;
        ScopedVariable& operator=(const ScopedVariable&) = delete;

    private:
        // Just the pointer is kept, so the name must outlive the object; the tests pass string
        // literals.
        const char* name_;
        // Empty when the variable was not set at all, which is different from set to an empty text
        // and is restored by unsetting it.
        std::optional<std::string> saved_;
    };

    // Runs `body` in a child process without the super-user's rights (when the suite runs as
    // root), so that permission bits apply; returns what it returned.
    std::string asUnprivileged(const std::function<std::string()>& body)
    {
        // The child writes its result into this pipe, since memory changed after fork is not
        // shared with the parent.
        int fds[2];
        if (::pipe(fds) != 0)
            return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // Stays the answer if giving up root fails, so the test fails visibly instead of
            // running with too many rights. The group is changed before the user, because a
            // process that has given up root may no longer change its group.
            std::string result = "could not drop privileges";
            if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0))
                result = body();
            // The child then leaves through _exit, which skips destructors, exit handlers and the
            // rest of the test run that it inherited from the parent.
            [[maybe_unused]] auto written = ::write(fds[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string result;
        char buffer[512];
        // Reading ends when all writing ends are closed, which is why the parent closes its own
        // first. Reading also comes before waiting: a child with more text than the pipe holds
        // would otherwise block on writing while the parent waits for it.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            result.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        // Waiting collects the finished child, so it does not stay behind as a zombie. The outcome
        // is judged by the text, not by this status.
        int status = 0;
        ::waitpid(child, &status, 0);
        return result;
    }

    // Gives the key the type that readAll and patternBytes return, so they can be compared
    // directly.
    std::vector<std::uint8_t> bytesOf(const AirDropSourceKey::Key& key)
    {
        return { key.begin(), key.end() };
    }

    TEST(AirDropSourceKey, TheDefaultFolderIsInTheDataFolder)
    {
        struct Case {
            std::string_view name;
            std::optional<std::string> dataHome; // relative to the sandbox when it begins with "@"
            std::filesystem::path expected; // relative to the sandbox
        };
        // An empty or relative data folder counts as not set, so both lead to .local/share under
        // the home folder. The "@" marks an absolute path, which can be filled in just when the
        // sandbox exists.
        const Case cases[] = {
            { .name = "unset", .dataHome = std::nullopt, .expected = "home/.local/share/tarnquill-sender" },
            { .name = "empty", .dataHome = "", .expected = "home/.local/share/tarnquill-sender" },
            { .name = "relative", .dataHome = "data", .expected = "home/.local/share/tarnquill-sender" },
            { .name = "absolute", .dataHome = "@data", .expected = "data/tarnquill-sender" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            // Keeps the call without arguments away from the key of the user who runs the tests.
            ScopedVariable home("HOME", (sandbox / "home").string());
            auto value = c.dataHome;
            // Turns "@data" into the sandbox path followed by "data". The row itself is const,
            // hence the copy above.
            if (value && value->starts_with("@"))
                value = (sandbox / value->substr(1)).string();
            ScopedVariable dataHome("XDG_DATA_HOME", value);
            EXPECT_EQ(AirDropSourceKey::supportFolder(), sandbox / c.expected);
            // Called without a folder, so it has to choose the same place that supportFolder() has
            // just reported.
            const auto key = AirDropSourceKey::loadOrCreate();
            EXPECT_EQ(readAll(sandbox / c.expected / "airdrop-source-key"), bytesOf(key));
            // Looking for a former key must not create the folder it would have been in.
            EXPECT_FALSE(std::filesystem::exists(sandbox / "home" / "Library"));
        }
    }

    // A key from the former place keeps the source identifiers of the packages already sent.
    TEST(AirDropSourceKey, AKeyInTheFormerPlaceIsMovedOnFirstUse)
    {
        Sandbox sandbox;
        ScopedVariable home("HOME", (sandbox / "home").string());
        ScopedVariable dataHome("XDG_DATA_HOME", (sandbox / "data").string());
        const auto former = AirDropSourceKey::formerSupportFolder();
        EXPECT_EQ(former, sandbox / "home/Library/Application Support/Vellisto Sender");
        // Known bytes, so a newly generated key could not pass for the moved one.
        const auto formerKey = patternBytes(32, 7);
        sandbox.write("home/Library/Application Support/Vellisto Sender/airdrop-source-key", formerKey);
        sandbox.write("home/Documents/notes.txt", { 1 });

        // The move happens inside the call without arguments; nothing here asks for it explicitly.
        EXPECT_EQ(bytesOf(AirDropSourceKey::loadOrCreate()), formerKey);
        const auto keyFile = sandbox / "data/tarnquill-sender/airdrop-source-key";
        EXPECT_EQ(readAll(keyFile), formerKey);
        EXPECT_EQ(permissionsOf(keyFile), 0600u);
        EXPECT_EQ(namesIn(keyFile.parent_path()), std::vector<std::string> { "airdrop-source-key" });
        // The former folders held nothing else, so they are gone; the rest of the home stays.
        EXPECT_FALSE(std::filesystem::exists(sandbox / "home/Library"));
        // Cleaning up removes folders that became empty and stops there, so it may not reach the
        // home folder's other contents.
        EXPECT_TRUE(std::filesystem::exists(sandbox / "home/Documents/notes.txt"));
        // The former file is gone by now, so this answer has to come from the new place.
        EXPECT_EQ(bytesOf(AirDropSourceKey::loadOrCreate()), formerKey);
    }

    TEST(AirDropSourceKey, MovingTheFormerKey)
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
        // The "both" row expects the former file to survive with its bytes, because deleting it
        // would lose a key that was not taken over. In the last row other files keep their folders
        // alive, and just the emptied "Vellisto Sender" folder goes.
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
            // An absent current key must mean an absent file. Writing an empty one would create a
            // key file of the wrong size, which is an error of its own.
            if (!c.current.empty())
                sandbox.write("data/tarnquill-sender/airdrop-source-key", c.current);

            // The move must come before loadOrCreate(folder). With no key in the new place that
            // call would otherwise generate one, and the former key would then stay unused.
            AirDropSourceKey::moveFormerKey(former, folder);
            // Builds the expected array from whichever vector applies. The vector must hold
            // exactly 32 bytes, as std::copy does not check the size of its target.
            EXPECT_EQ(AirDropSourceKey::loadOrCreate(folder), [&] {
                AirDropSourceKey::Key key {};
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
            // The iterator throws for a folder that does not exist, so a removed Library simply
            // leaves the list empty.
            if (std::filesystem::exists(sandbox / "Library"))
                for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox / "Library"))
                    left.push_back(std::filesystem::relative(entry.path(), sandbox / "Library").string());
            // Directory order is unspecified, so the list is sorted to match the expected one,
            // which is written in byte order: a folder stands before its own contents.
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, c.libraryAfter);
            // An empty Library and a missing one give the same empty list, so its removal needs
            // this check of its own.
            EXPECT_EQ(std::filesystem::exists(sandbox / "Library"), !c.libraryAfter.empty());
        }
    }

    // A former key that cannot be read is not replaced by a new one, which would change every
    // source identifier for good: the call fails, naming the file, and both places stay as they
    // were. Permission bits bind only without the super-user's rights, hence the child process.
    TEST(AirDropSourceKey, AnUnreadableFormerKeyFailsAndStays)
    {
        Sandbox sandbox;
        // Opens the sandbox to everyone, as the child with its other user id has to create folders
        // in it.
        ASSERT_EQ(::chmod(sandbox.root().c_str(), 0777), 0);
        const auto former = sandbox / "former";
        const auto folder = sandbox / "data" / "tarnquill-sender";
        // The child describes what went wrong as text, because an assertion failing there would be
        // recorded in the child's memory and lost.
        const std::string outcome = asUnprivileged([&]() -> std::string {
            try {
                // Written by the child, so that it owns the file and may take its permissions
                // away.
                sandbox.write("former/airdrop-source-key", patternBytes(32, 7));
                ::chmod((former / "airdrop-source-key").c_str(), 0);
                AirDropSourceKey::moveFormerKey(former, folder);
                return "moved";
            } catch (const std::system_error& error) {
                // Another error, such as a missing file, would not show that the unreadable key
                // was the cause.
                if (error.code() != std::errc::permission_denied)
                    return "error " + error.code().message();
                if (std::string(error.what()).find((former / "airdrop-source-key").string()) == std::string::npos)
                    return std::string("not named: ") + error.what();
            }
            // Even a half-finished move must not leave a key here, since later calls would use it
            // in place of the former one.
            if (std::filesystem::exists(folder / "airdrop-source-key"))
                return "a key in the new place";
            // The size comes from the file's metadata, which needs access to the folder but no
            // right to read the file, so this works with mode 0.
            if (std::filesystem::file_size(former / "airdrop-source-key") != 32)
                return "former key changed";
            return "ok";
        });
        EXPECT_EQ(outcome, "ok");
    }

    TEST(AirDropSourceKey, AKeyFileOfTheWrongSizeFailsEveryCallAndIsLeftAlone)
    {
        // No bytes at all, and one byte on either side of the valid 32.
        for (std::size_t size : { 0u, 31u, 33u }) {
            SCOPED_TRACE(size);
            Sandbox sandbox;
            const std::vector<std::uint8_t> bytes(size, 0x5A);
            sandbox.write("airdrop-source-key", bytes);
            // The second call shows that the first did not repair, delete or replace the file
            // while it was failing.
            for (int call = 0; call < 2; ++call) {
                try {
                    AirDropSourceKey::loadOrCreate(sandbox.root());
                    ADD_FAILURE() << "accepted a key of " << size << " bytes";
                } catch (const TransferError& error) {
                    EXPECT_EQ(error.message, cannotSaveText);
                    // The file is named, so the user can find it.
                    EXPECT_EQ(error.subject,
                        (FailureSubject { FailureSubject::Kind::keyFile, (sandbox / "airdrop-source-key").string() }));
                }
            }
            // The file could be a damaged key that still matters to the user, so its bytes must be
            // kept.
            EXPECT_EQ(readAll(sandbox / "airdrop-source-key"), bytes);
            EXPECT_EQ(namesIn(sandbox.root()).size(), 1u);
        }
    }

    TEST(AirDropSourceKey, SomethingInTheWayOfTheFolderIsAFileError)
    {
        Sandbox sandbox;
        sandbox.write("file", { 1 });
        // First a parent of the folder is a regular file, then the folder itself is one. Both
        // surface as the system's own error and not as the TransferError used for a key of the
        // wrong size.
        EXPECT_THROW(AirDropSourceKey::loadOrCreate(sandbox / "file" / "Vellisto Sender"), std::system_error);
        EXPECT_THROW(AirDropSourceKey::loadOrCreate(sandbox / "file"), std::system_error);
    }

    TEST(AirDropSourceKey, RacingFirstCallsAllGetTheOneKeyThatWasPublished)
    {
        constexpr int threads = 6;
        // The race exists just while no key is there, so each round starts with a new folder, and
        // repeating it gives rare timings a chance.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            Sandbox sandbox;
            const auto folder = sandbox / "support";
            // Holds the threads until all six have arrived, so that their first calls overlap as
            // much as possible.
            std::barrier start(threads);
            // Sized beforehand: each thread writes its own element, so no lock is needed and the
            // vector does not reallocate.
            std::vector<AirDropSourceKey::Key> keys(threads);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i) {
                // The index is captured by value because the loop goes on changing its own while
                // the threads run.
                workers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    keys[i] = AirDropSourceKey::loadOrCreate(folder);
                });
            }
            for (auto& worker : workers)
                worker.join();
            for (const auto& key : keys)
                EXPECT_EQ(key, keys[0]);
            // Callers that lose the race must also remove any file they had prepared, leaving the
            // published key alone in the folder.
            EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        }
    }

    // Processes do not share a mutex or a cached key, so agreement here has to come from the file
    // system.
    TEST(AirDropSourceKey, RacingProcessesAllGetTheOneKeyThatWasPublished)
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
                    auto key = AirDropSourceKey::loadOrCreate(folder);
                    // Each child saves the key it was given under its own number, which lets the
                    // parent compare the answers later. It exits with 0 when that is done and with
                    // 1 after an exception.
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
            // Waits for each child by its own id, so all the key files are complete before they
            // are read.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A child killed by a signal has no exit code, so a normal exit is required before the
            // code is looked at.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // The file is the reference: a child that returned a key which then lost the race would
        // differ from it.
        const auto published = readAll(folder / "airdrop-source-key");
        for (int i = 0; i < processes; ++i)
            EXPECT_EQ(readAll(sandbox / ("key" + std::to_string(i))), published);
        EXPECT_EQ(namesIn(folder).size(), 1u);
    }

} // namespace
} // namespace vellisto
