/*
 * Exercises installing into a sandboxed home: what the entries contain, what becomes of an earlier
 * workflow bundle, and what happens when the data folder cannot be made. Most tests arrange files,
 * call FileManagerEntries::install and then read the status, the texts or the tree back. The
 * Publish test stands apart and checks the rename that either refuses an existing target or swaps
 * with it. The last test replaces HOME and XDG_DATA_HOME for the whole process, so it puts HOME
 * back and clears the other at its end.
 */
#include "EntriesFixture.h"

#include "desktop/RunningProgram.h"
#include "platform/Publish.h"

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    class EntriesInstall : public EntriesFixture { };

    TEST_F(EntriesInstall, WritesTheEntriesAndTheyAreCurrent)
    {
        EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::notInstalled);
        FileManagerEntries::install(installation());
        EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::current);
        for (const auto& path : FileManagerEntries::paths(dataHome))
            EXPECT_TRUE(FileManagerEntries::carriesMark(path)) << path;
        // Nothing but the three entries and their folders.
        EXPECT_EQ(listTree(dataHome).size(), 9u);
        // The nine paths counted above are the three entry files plus six folders. Neither the
        // product's folder nor Library is among the things installing creates.
        EXPECT_FALSE(fs::exists(productFolder));
        EXPECT_FALSE(fs::exists(home / "Library"));

        // Installing again, and for another program, leaves it current for that one.
        FileManagerEntries::install(installation());
        EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::current);
        const fs::path moved = home / "opt" / "tarnquill-sender";
        // The status belongs to a pair of program and data folder: the same files are current for
        // the program they name and outdated for the other one.
        FileManagerEntries::install({ .executable = moved, .home = home, .dataHome = dataHome });
        EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::needsUpdate);
        EXPECT_EQ(FileManagerEntries::status(moved, dataHome), EntriesStatus::current);
    }

    // Entries left in a home once the program is gone (a purged package) must not offer it.
    TEST_F(EntriesInstall, EntriesNameTheProgramThatMustExist)
    {
        FileManagerEntries::install(installation());
        // The order of paths() matters here: 0 is Dolphin's service menu, 1 the Nautilus script, 2
        // Nemo's action. entries() is indexed the same way below.
        const auto paths = FileManagerEntries::paths(dataHome);
        const std::string dolphin = readText(paths[0]);
        const auto group = dolphin.find("[Desktop Action");
        // The newlines on both sides pin the match to a whole line, so neither a longer key nor a
        // longer path can pass for it.
        const auto tryExec = dolphin.find("\nTryExec=" + executable.string() + "\n");
        ASSERT_NE(tryExec, std::string::npos) << dolphin;
        EXPECT_LT(tryExec, group); // in the [Desktop Entry] group, where it is read
        // The quotes enclose only the program's path; %F stays outside them. TryExec above takes
        // the path bare, so this search cannot match that line.
        EXPECT_NE(dolphin.find("Exec=\"" + executable.string() + "\" %F\n"), std::string::npos);
        const std::string nemo = readText(paths[2]);
        EXPECT_NE(nemo.find("\nTryExec=" + executable.string() + "\n"), std::string::npos) << nemo;
        EXPECT_NE(nemo.find("\nDependencies=" + executable.string() + ";\n"), std::string::npos) << nemo;
        // The script is shell code, so the path is in single quotes, and "$@" hands on each
        // argument as one word even when a file name has spaces.
        EXPECT_NE(readText(paths[1]).find("exec '" + executable.string() + "' \"$@\"\n"), std::string::npos);

        // A ';' would split Nemo's list.
        const auto entries = FileManagerEntries::entries(home / "a;b" / "tarnquill-sender", dataHome);
        ASSERT_EQ(entries.size(), 3u);
        // The folder a;b has to appear as a\;b, while the ';' that ends the list stays bare.
        EXPECT_NE(entries[2].content.find("\nDependencies=" + home.string() + "/a\\;b/tarnquill-sender;\n"),
            std::string::npos)
            << entries[2].content;
    }

    // Earlier versions wrote a workflow bundle into the product's folder and, before that, into
    // ~/Library/Services: installing takes a bundle of ours away from both, with the folders it
    // alone filled, and leaves the source key.
    TEST_F(EntriesInstall, RemovesAnEarlierVersionsWorkflow)
    {
        writeLegacyWorkflow(productFolder);
        writeLegacyWorkflow(servicesFolder);
        // With the key in it the product's folder is not empty once the bundle is gone, so it must
        // stay. Library held nothing but the bundle and has to vanish completely.
        writeText(productFolder / "airdrop-source-key", "key");
        FileManagerEntries::install(installation());
        EXPECT_EQ(listTree(productFolder), std::vector<std::string> { "airdrop-source-key" });
        EXPECT_EQ(readText(productFolder / "airdrop-source-key"), "key");
        EXPECT_FALSE(fs::exists(home / "Library"));
        EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::current);
    }

    // A bundle of that name that is not ours, or one reached through a link, stays as it is.
    TEST_F(EntriesInstall, LeavesForeignWorkflowsAndLinksAlone)
    {
        const fs::path mine = home / "mine";
        const auto bundle = productFolder / std::string(LegacyWorkflow::folderName);
        // Afterwards the old path still leads to the same content, but its last part is a link.
        // The move has to come first, as a link cannot be created where something already exists.
        // The target stays below home, so listTree still sees the real files there.
        const auto moveBehindLink = [&](const fs::path& ours) {
            fs::create_directories(mine);
            fs::rename(ours, mine / ours.filename());
            fs::create_symlink(mine / ours.filename(), ours);
        };
        struct Case {
            std::string_view name;
            std::function<void()> arrange;
        };
        // Each case departs from a genuine bundle in one respect. The oversized one, for example,
        // keeps the right identifier and only gains 70 * 1024 = 71680 spaces at its end, so
        // nothing but its size can rule it out.
        const Case cases[] = {
            { "another identifier", [&] { writeLegacyWorkflow(productFolder, legacyInfo("com.example.mine")); } },
            { "our identifier in another case",
                [&] { writeLegacyWorkflow(productFolder, legacyInfo("COM.QUENMOOR.VELLISTO.FINDER-TRANSFER")); } },
            { "our identifier under another key",
                [&] {
                    // The identifier is in the file, but as the value of CFBundleName. Searching
                    // the text for it would wrongly claim this bundle; the key before it has to
                    // count.
                    writeLegacyWorkflow(productFolder,
                        "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>"
                            + std::string(LegacyWorkflow::identifier) + "</string></dict></plist>");
                } },
            { "an Info.plist too large to be ours",
                [&] { writeLegacyWorkflow(productFolder, legacyInfo() + std::string(70 * 1024, ' ')); } },
            { "a pipe in the place of Info.plist",
                [&] {
                    writeLegacyWorkflow(productFolder);
                    // mkfifo fails if the name is taken, hence the removal. Opening a pipe for
                    // reading blocks until a writer comes, so code that opened this one without
                    // checking its kind would hang the test.
                    fs::remove(bundle / "Contents" / "Info.plist");
                    ASSERT_EQ(::mkfifo((bundle / "Contents" / "Info.plist").c_str(), 0600), 0);
                } },
            { "the bundle a link",
                [&] {
                    writeLegacyWorkflow(productFolder);
                    moveBehindLink(bundle);
                } },
            { "its Contents a link",
                [&] {
                    writeLegacyWorkflow(productFolder);
                    moveBehindLink(bundle / "Contents");
                } },
            { "its Info.plist a link",
                [&] {
                    writeLegacyWorkflow(productFolder);
                    moveBehindLink(bundle / "Contents" / "Info.plist");
                } },
            { "the product's folder a link",
                [&] {
                    writeLegacyWorkflow(productFolder);
                    moveBehindLink(productFolder);
                } },
            { "Library/Services a link",
                [&] {
                    writeLegacyWorkflow(servicesFolder);
                    moveBehindLink(servicesFolder);
                } },
        };
        for (const auto& c : cases) {
            for (const bool uninstalling : { false, true }) {
                SCOPED_TRACE(std::string(c.name) + (uninstalling ? ", uninstall" : ", install"));
                // Each run starts from an empty home, as the arrangements create links and move
                // folders that would collide with those of the run before.
                fs::remove_all(home);
                fs::create_directories(home);
                c.arrange();
                if (!uninstalling) // so that installing changes nothing but what it must not touch
                    FileManagerEntries::write(executable, dataHome);
                // Taken after the arrangement and after the entries are written, so the comparison
                // below covers only the call under test.
                const auto before = listTree(home);
                ASSERT_FALSE(before.empty());
                // No entries were written in this branch and the bundle does not count as ours, so
                // there is nothing to remove and the result is false.
                if (uninstalling)
                    EXPECT_FALSE(FileManagerEntries::uninstall(installation()));
                else
                    FileManagerEntries::install(installation());
                EXPECT_EQ(listTree(home), before);
            }
        }
    }

    TEST_F(EntriesInstall, DataFolderThatCannotBeMade)
    {
        // A plain file called .local blocks .local/share, so the data folder cannot be created.
        // Installing must throw and leave that file's content alone.
        writeText(home / ".local", "a file where the folder should be");
        EXPECT_THROW(FileManagerEntries::install(installation()), fs::filesystem_error);
        EXPECT_EQ(readText(home / ".local"), "a file where the folder should be");
    }

    TEST(Publish, RenameFlags)
    {
        std::string pattern = (fs::temp_directory_path() / "entries-publish-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the path may be built from it only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path dir = pattern;
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        try {
            // Both folders are empty, a case in which POSIX rename would silently replace the
            // target. With false the call must report file_exists instead.
            publish::rename(dir / "a", dir / "b", false);
            ADD_FAILURE();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists);
        }
        writeText(dir / "a" / "x", "");
        // With true the two names are swapped: x, written into a, is now in b, and a still exists
        // because it holds what b was. A plain rename would have left no a.
        publish::rename(dir / "a", dir / "b", true);
        EXPECT_TRUE(fs::exists(dir / "b" / "x"));
        EXPECT_TRUE(fs::exists(dir / "a"));
        try {
            // A swap needs both sides, so a missing target is an error here and not an ordinary
            // move.
            publish::rename(dir / "b", dir / "c", true);
            ADD_FAILURE();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
        fs::remove_all(dir);
    }

    // The running program installs for itself: the entries name it, in the user's data folder.
    TEST_F(EntriesInstall, RunningInstallationNamesTheRunningProgram)
    {
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        const std::string realHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        const auto running = FileManagerEntries::runningInstallation();
        EXPECT_EQ(running.executable, desktop::runningExecutable());
        EXPECT_EQ(running.dataHome, dataHome);
        FileManagerEntries::install();
        // The calls without arguments work out program and data folder themselves, so they depend
        // on the two variables set above. The next line asks with explicit paths and must get the
        // same answer.
        EXPECT_EQ(FileManagerEntries::status(), EntriesStatus::current);
        EXPECT_EQ(FileManagerEntries::status(desktop::runningExecutable(), dataHome), EntriesStatus::current);
        EXPECT_TRUE(FileManagerEntries::uninstall());
        EXPECT_EQ(FileManagerEntries::status(), EntriesStatus::notInstalled);
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", realHome.c_str(), 1);
    }

} // namespace
} // namespace vellisto::testing
