#include "package/AirDropSourceKey.h"

#include "package/Sandbox.h"
#include "platform/TransferError.h"

#include <barrier>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::readAll;
    using testing::Sandbox;

    constexpr const char* cannotSaveText = "Не удалось сохранить идентификатор папок Tarnquill Sender.";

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

    TEST(AirDropSourceKey, FirstCallCreatesThePrivateKeyFileLaterCallsReadIt)
    {
        Sandbox sandbox;
        const auto folder = sandbox / "a" / "b" / "Vellisto Sender";
        const auto key = AirDropSourceKey::loadOrCreate(folder);

        const auto keyFile = folder / "airdrop-source-key";
        EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        EXPECT_EQ(readAll(keyFile), std::vector<std::uint8_t>(key.begin(), key.end()));
        EXPECT_EQ(permissionsOf(keyFile), 0600u);
        for (const auto& created : { sandbox / "a", sandbox / "a" / "b", folder })
            EXPECT_EQ(permissionsOf(created), 0700u) << created;
        EXPECT_NE(key, AirDropSourceKey::Key {});

        struct stat before { };
        ASSERT_EQ(::stat(keyFile.c_str(), &before), 0);
        EXPECT_EQ(AirDropSourceKey::loadOrCreate(folder), key);
        struct stat after { };
        ASSERT_EQ(::stat(keyFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(namesIn(folder).size(), 1u);

        // Another folder, another key.
        EXPECT_NE(AirDropSourceKey::loadOrCreate(sandbox / "other"), key);
    }

    TEST(AirDropSourceKey, TheDefaultFolderIsInTheHomeFolder)
    {
        Sandbox sandbox;
        const char* previous = std::getenv("HOME");
        const std::string saved = previous != nullptr ? previous : "";
        ::setenv("HOME", sandbox.root().c_str(), 1);
        const auto key = AirDropSourceKey::loadOrCreate();
        if (previous != nullptr)
            ::setenv("HOME", saved.c_str(), 1);
        else
            ::unsetenv("HOME");
        const auto keyFile = sandbox / "Library" / "Application Support" / "Vellisto Sender" / "airdrop-source-key";
        EXPECT_EQ(readAll(keyFile), std::vector<std::uint8_t>(key.begin(), key.end()));
    }

    TEST(AirDropSourceKey, AKeyFileOfTheWrongSizeFailsEveryCallAndIsLeftAlone)
    {
        for (std::size_t size : { 0u, 31u, 33u }) {
            SCOPED_TRACE(size);
            Sandbox sandbox;
            const std::vector<std::uint8_t> bytes(size, 0x5A);
            sandbox.write("airdrop-source-key", bytes);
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
            EXPECT_EQ(readAll(sandbox / "airdrop-source-key"), bytes);
            EXPECT_EQ(namesIn(sandbox.root()).size(), 1u);
        }
    }

    TEST(AirDropSourceKey, SomethingInTheWayOfTheFolderIsAFileError)
    {
        Sandbox sandbox;
        sandbox.write("file", { 1 });
        EXPECT_THROW(AirDropSourceKey::loadOrCreate(sandbox / "file" / "Vellisto Sender"), std::system_error);
        EXPECT_THROW(AirDropSourceKey::loadOrCreate(sandbox / "file"), std::system_error);
    }

    TEST(AirDropSourceKey, RacingFirstCallsAllGetTheOneKeyThatWasPublished)
    {
        constexpr int threads = 6;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            Sandbox sandbox;
            const auto folder = sandbox / "support";
            std::barrier start(threads);
            std::vector<AirDropSourceKey::Key> keys(threads);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i) {
                workers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    keys[i] = AirDropSourceKey::loadOrCreate(folder);
                });
            }
            for (auto& worker : workers)
                worker.join();
            for (const auto& key : keys)
                EXPECT_EQ(key, keys[0]);
            EXPECT_EQ(namesIn(folder), std::vector<std::string> { "airdrop-source-key" });
        }
    }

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
