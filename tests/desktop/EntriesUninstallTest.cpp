#include "EntriesFixture.h"

#include <functional>
#include <map>

namespace vellisto::testing {
namespace {

    // Everything below `folder`: each path with its kind and, for a file, its bytes.
    std::map<std::string, std::string> snapshot(const fs::path& folder)
    {
        std::map<std::string, std::string> out;
        for (const auto& name : listTree(folder)) {
            const fs::path path = folder / name;
            const auto status = fs::symlink_status(path);
            if (fs::is_symlink(status))
                out[name] = "link to " + fs::read_symlink(path).string();
            else if (fs::is_directory(status))
                out[name] = "folder";
            else
                out[name] = "file " + readText(path);
        }
        return out;
    }

    class EntriesUninstall : public EntriesFixture { };

    // What a home holds before the entries are first installed: the folders the entries go into may
    // already exist with the user's own files, and the product's folder may hold the source key.
    TEST_F(EntriesUninstall, InstallThenUninstallLeavesTheTreeAsItWas)
    {
        struct Case {
            std::string_view name;
            std::vector<std::string> files; // relative to the data folder
        };
        const Case cases[] = {
            { .name = "empty data folder", .files = {} },
            { .name = "file managers in use",
                .files = { "nautilus/scripts/My own script", "kio/servicemenus/other.desktop",
                    "nemo/actions/x.nemo_action", "keyrings/login.keyring" } },
            { .name = "source key in the product's folder", .files = { "tarnquill-sender/airdrop-source-key" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(dataHome);
            fs::create_directories(dataHome);
            for (const auto& file : c.files)
                writeText(dataHome / file, "the user's " + file);
            const auto before = snapshot(home);

            FileManagerEntries::install(installation());
            ASSERT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::current);
            EXPECT_TRUE(FileManagerEntries::uninstall(installation()));
            EXPECT_EQ(snapshot(home), before);
            EXPECT_EQ(FileManagerEntries::status(executable, dataHome), EntriesStatus::notInstalled);

            // Nothing left to remove is not a failure.
            EXPECT_FALSE(FileManagerEntries::uninstall(installation()));
            EXPECT_EQ(snapshot(home), before);
        }
    }

    TEST_F(EntriesUninstall, FilesOfTheSameNameThatAreNotOursStay)
    {
        // A user's own service under the workflow's name, and unmarked files where the entries go.
        writeLegacyWorkflow(productFolder, legacyInfo("com.example.mine"));
        const auto paths = FileManagerEntries::paths(dataHome);
        writeText(paths[0], "[Desktop Entry]\nType=Service\n");
        writeText(paths[1], "#!/bin/sh\necho the user's own script\n");
        fs::create_directories(paths[2].parent_path());
        // A link to a file with the mark is still not a file of ours.
        writeText(home / "elsewhere", std::string(FileManagerEntries::mark) + "\n");
        fs::create_symlink(home / "elsewhere", paths[2]);
        const auto before = snapshot(home);

        EXPECT_FALSE(FileManagerEntries::uninstall(installation()));
        EXPECT_EQ(snapshot(home), before);
    }

    // Of an earlier version's workflow only the files it wrote go; what the user added stays.
    TEST_F(EntriesUninstall, RemovesOnlyTheFilesTheWorkflowHad)
    {
        const fs::path bundle = writeLegacyWorkflow(productFolder);
        writeText(bundle / "Contents" / "Resources" / "notes.txt", "added by hand");
        EXPECT_TRUE(FileManagerEntries::uninstall(installation()));
        const std::string name(LegacyWorkflow::folderName);
        EXPECT_EQ(listTree(productFolder),
            (std::vector<std::string> {
                name, name + "/Contents", name + "/Contents/Resources", name + "/Contents/Resources/notes.txt" }));
    }

    // Earlier versions installed the workflow under ~/Library/Services too: removing takes it away,
    // with the Library folder when nothing else was in it.
    TEST_F(EntriesUninstall, TheFormerPlaceGoes)
    {
        struct Case {
            std::string_view name;
            std::string othersFile; // a file of the user's in Library, relative to home, or none
        };
        const Case cases[] = {
            { .name = "Library only ours", .othersFile = "" },
            { .name = "another service beside it",
                .othersFile = "Library/Services/Other.workflow/Contents/Info.plist" },
            { .name = "other files in Library", .othersFile = "Library/Preferences/x.plist" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(home / "Library");
            const fs::path bundle = writeLegacyWorkflow(servicesFolder);
            if (!c.othersFile.empty())
                writeText(home / c.othersFile, "the user's");
            EXPECT_TRUE(FileManagerEntries::uninstall(installation()));
            EXPECT_FALSE(fs::exists(bundle));
            if (c.othersFile.empty())
                EXPECT_FALSE(fs::exists(home / "Library"));
            else
                EXPECT_EQ(readText(home / c.othersFile), "the user's");
        }
    }

    // A link where one of our folders or files belongs leads to the user's own files, which look
    // just like ours: removing (and installing, which removes the old workflow) unlinks at most the
    // link itself, and never reaches through it.
    TEST_F(EntriesUninstall, NothingIsRemovedThroughALink)
    {
        const fs::path mine = home / "mine";
        const auto replaceWithLink = [&](const fs::path& ours) {
            fs::copy(ours, mine / ours.filename(), fs::copy_options::recursive);
            fs::remove_all(ours);
            fs::create_symlink(mine / ours.filename(), ours);
        };
        const auto entries = FileManagerEntries::paths(dataHome);
        const auto bundle = productFolder / std::string(LegacyWorkflow::folderName);
        const auto formerBundle = servicesFolder / std::string(LegacyWorkflow::folderName);
        struct Case {
            std::string_view name;
            std::function<void()> link;
        };
        const Case cases[] = {
            { "the bundle", [&] { replaceWithLink(bundle); } },
            { "its Contents", [&] { replaceWithLink(bundle / "Contents"); } },
            { "its Resources", [&] { replaceWithLink(bundle / "Contents" / "Resources"); } },
            { "its Info.plist", [&] { replaceWithLink(bundle / "Contents" / "Info.plist"); } },
            { "a file inside", [&] { replaceWithLink(bundle / "Contents" / "document.wflow"); } },
            { "an entry", [&] { replaceWithLink(entries[0]); } },
            { "an entry's folder", [&] { replaceWithLink(entries[1].parent_path()); } },
            { "a file manager's folder", [&] { replaceWithLink(entries[2].parent_path().parent_path()); } },
            { "the former Services folder", [&] { replaceWithLink(servicesFolder); } },
            { "the former bundle's Contents", [&] { replaceWithLink(formerBundle / "Contents"); } },
        };
        for (const auto& c : cases) {
            for (const bool uninstalling : { true, false }) {
                SCOPED_TRACE(std::string(c.name) + (uninstalling ? ", uninstall" : ", install"));
                fs::remove_all(mine);
                fs::remove_all(dataHome);
                fs::remove_all(home / "Library");
                FileManagerEntries::write(executable, dataHome);
                writeLegacyWorkflow(productFolder);
                writeLegacyWorkflow(servicesFolder);
                fs::create_directories(mine);
                c.link();
                const auto before = snapshot(mine);
                ASSERT_FALSE(before.empty());
                try {
                    if (uninstalling)
                        FileManagerEntries::uninstall(installation());
                    else
                        FileManagerEntries::install(installation());
                } catch (const std::exception&) {
                    // Refusing to go through the link is as good as stepping around it.
                }
                EXPECT_EQ(snapshot(mine), before);
            }
        }
    }

} // namespace
} // namespace vellisto::testing
