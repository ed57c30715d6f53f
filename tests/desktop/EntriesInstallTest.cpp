#include "Sandbox.h"

#include "desktop/ApplicationBundle.h"
#include "desktop/FileManagerEntries.h"
#include "platform/Publish.h"
#include "platform/TransferError.h"

#include <plist/plist.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    using FinderAction::Status;

    class EntriesInstall : public Sandbox {
    protected:
        // The written document's single action.
        PropertyList document() { return PropertyList::readDictionary(contents / "document.wflow"); }
        static plist_t actionOf(plist_t document)
        {
            return plist::item(plist::element(plist::item(document, "actions"), 0), "action");
        }
        std::string uuids()
        {
            PropertyList list = document();
            plist_t action = actionOf(list.get());
            return *plist::string(plist::item(action, "InputUUID")) + *plist::string(plist::item(action, "OutputUUID"))
                + *plist::string(plist::item(action, "UUID"));
        }
        bool noStaging()
        {
            for (const auto& entry : listTree(services))
                if (entry.starts_with(FinderAction::stagingPrefix))
                    return false;
            return true;
        }

        // A copy of a system description fixture with `change` applied.
        fs::path variant(const fs::path& fixture, const std::function<void(plist_t)>& change)
        {
            fs::path copy = home / "system" / fixture.filename();
            writeText(copy, readText(fixture));
            editPropertyList(copy, change);
            return copy;
        }
    };

    TEST_F(EntriesInstall, WritesTheWorkflowIntoAnEmptyHome)
    {
        FinderAction::install(app, services, fixtureSystem());

        EXPECT_EQ(listTree(services),
            (std::vector<std::string> {
                std::string(FinderAction::workflowFolderName),
                std::string(FinderAction::workflowFolderName) + "/Contents",
                std::string(FinderAction::workflowFolderName) + "/Contents/Info.plist",
                std::string(FinderAction::workflowFolderName) + "/Contents/Resources",
                std::string(FinderAction::workflowFolderName) + "/Contents/Resources/ru.lproj",
                std::string(FinderAction::workflowFolderName) + "/Contents/Resources/ru.lproj/ServicesMenu.strings",
                std::string(FinderAction::workflowFolderName) + "/Contents/document.wflow",
            }));
        EXPECT_EQ(FinderAction::status(app, services), Status::current);

        for (const char* name : { "Info.plist", "document.wflow", "Resources/ru.lproj/ServicesMenu.strings" })
            EXPECT_TRUE(readText(contents / name).starts_with("<?xml")) << name;

        PropertyList strings = PropertyList::readDictionary(contents / "Resources/ru.lproj/ServicesMenu.strings");
        EXPECT_EQ(plist::count(strings.get()), 1u);
        EXPECT_EQ(plist::string(plist::item(strings.get(), "Send to Tarnquill")), "Отправить в Tarnquill");

        PropertyList info = PropertyList::readDictionary(contents / "Info.plist");
        EXPECT_EQ(plist::string(plist::item(info.get(), "CFBundleDevelopmentRegion")), "en");
        plist_t service = plist::element(plist::item(info.get(), "NSServices"), 0);
        EXPECT_EQ(plist::string(plist::item(plist::item(service, "NSMenuItem"), "default")), "Send to Tarnquill");
        EXPECT_EQ(plist::string(plist::item(service, "NSMessage")), "runWorkflowAsService");
        EXPECT_EQ(plist::string(plist::item(plist::item(service, "NSRequiredContext"), "NSApplicationIdentifier")),
            "com.apple.finder");
        plist_t types = plist::item(service, "NSSendFileTypes");
        ASSERT_EQ(plist::count(types), 3u);
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(plist::string(plist::element(types, i)), std::string(FinderAction::inputTypes[i]));
        EXPECT_EQ(plist::string(plist::item(service, "NSIconName")), "NSActionTemplate");
        EXPECT_EQ(plist::string(plist::item(service, "NSBackgroundColorName")), "systemBlueColor");
    }

    TEST_F(EntriesInstall, DocumentCopiesTheSystemActionAsFound)
    {
        FinderAction::install(app, services, fixtureSystem());
        PropertyList list = document();
        plist_t doc = list.get();
        EXPECT_EQ(plist::string(plist::item(doc, "AMApplicationBuild")), "512");
        EXPECT_EQ(plist::string(plist::item(doc, "AMApplicationVersion")), "2.10");
        EXPECT_EQ(plist::string(plist::item(doc, "AMDocumentVersion")), "2");
        EXPECT_EQ(plist::count(plist::item(doc, "connectors")), 0u);
        plist_t metaData = plist::item(doc, "workflowMetaData");
        EXPECT_EQ(plist::string(plist::item(metaData, "workflowTypeIdentifier")), "com.apple.Automator.servicesMenu");
        EXPECT_EQ(plist::string(plist::item(metaData, "serviceOutputTypeIdentifier")), "com.apple.Automator.nothing");
        EXPECT_EQ(plist::integer(plist::item(metaData, "serviceProcessesInput")), 0u);

        plist_t action = actionOf(doc);
        PropertyList actionInfo = PropertyList::readDictionary(fixtureSystem().actionInfo);
        // Copied with their own types: an integer version, a Boolean, an array.
        EXPECT_EQ(plist::integer(plist::item(action, "AMActionVersion")), 7u);
        EXPECT_EQ(plist::integer(plist::item(action, "CFBundleVersion")), 7u);
        EXPECT_TRUE(sameTree(plist::item(action, "Keywords"), plist::item(actionInfo.get(), "AMKeywords")));
        EXPECT_EQ(plist::string(plist::item(action, "Class Name")), "RunShellScriptAction");
        EXPECT_EQ(plist::string(plist::item(action, "ActionName")), "Run Shell Script");
        EXPECT_EQ(plist_get_node_type(plist::item(action, "CanShowWhenRun")), PLIST_BOOLEAN);
        // One-element arrays around whatever was found, an array included.
        for (const char* key : { "AMApplication", "UnlocalizedApplications" }) {
            ASSERT_EQ(plist::count(plist::item(action, key)), 1u) << key;
            EXPECT_EQ(plist::string(plist::element(plist::item(action, key), 0)), "Automator");
        }
        plist_t category = plist::element(plist::item(action, "Category"), 0);
        ASSERT_TRUE(plist::isArray(category));
        EXPECT_EQ(plist::string(plist::element(category, 0)), "AMCategoryUtilities");

        // Parameters sorted by code point, with the system's defaults, not the service command.
        plist_t arguments = plist::item(action, "arguments");
        const char* order[] = { "COMMAND_STRING", "inputMethod", "shell", "source" };
        ASSERT_EQ(plist::count(arguments), 4u);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(order[i]);
            plist_t entry = plist::item(arguments, std::to_string(i).c_str());
            EXPECT_EQ(plist::string(plist::item(entry, "name")), order[i]);
            EXPECT_EQ(plist::string(plist::item(entry, "uuid")), std::to_string(i));
            EXPECT_EQ(plist::string(plist::item(entry, "required")), "0");
            EXPECT_EQ(plist::string(plist::item(entry, "type")), "0");
            EXPECT_TRUE(sameTree(plist::item(entry, "default value"),
                plist::item(plist::item(actionInfo.get(), "AMDefaultParameters"), order[i])));
        }
        plist_t parameters = plist::item(action, "ActionParameters");
        EXPECT_EQ(plist::string(plist::item(parameters, "COMMAND_STRING")), FinderAction::serviceCommand(app));
        EXPECT_EQ(plist::integer(plist::item(parameters, "inputMethod")), 1u);
        EXPECT_EQ(plist::string(plist::item(parameters, "shell")), "/bin/zsh");

        std::string ids = uuids();
        ASSERT_EQ(ids.size(), 3u * 36);
        EXPECT_NE(ids.substr(0, 36), ids.substr(36, 36));
        EXPECT_NE(ids.substr(36, 36), ids.substr(72, 36));
    }

    TEST_F(EntriesInstall, InputMethodIsSetWithoutADefault)
    {
        auto system = fixtureSystem();
        system.actionInfo = variant(system.actionInfo, [](plist_t info) {
            plist_dict_remove_item(plist_dict_get_item(info, "AMDefaultParameters"), "inputMethod");
        });
        FinderAction::install(app, services, system);
        PropertyList list = document();
        plist_t action = actionOf(list.get());
        EXPECT_EQ(plist::integer(plist::item(plist::item(action, "ActionParameters"), "inputMethod")), 1u);
        EXPECT_EQ(plist::count(plist::item(action, "arguments")), 3u);
        EXPECT_EQ(FinderAction::status(app, services), Status::current);
    }

    TEST_F(EntriesInstall, ReadsBinarySystemDescriptions)
    {
        FinderAction::install(app, services, { assets() / "action-info.bplist", assets() / "automator-info.plist" });
        EXPECT_EQ(FinderAction::status(app, services), Status::current);
    }

    TEST_F(EntriesInstall, ReplacesItsOwnBundleWhole)
    {
        FinderAction::install(app, services, fixtureSystem());
        std::string before = uuids();
        writeText(contents / "left-over", "from the old bundle");
        fs::path moved = home / "Moved" / "Tarnquill Sender.app";
        fs::create_directories(moved);
        EXPECT_EQ(FinderAction::status(moved, services), Status::needsUpdate);

        FinderAction::install(moved, services, fixtureSystem());
        EXPECT_EQ(FinderAction::status(moved, services), Status::current);
        EXPECT_FALSE(fs::exists(contents / "left-over"));
        EXPECT_NE(uuids(), before);
        EXPECT_TRUE(noStaging());
        EXPECT_EQ(listTree(services).size(), 7u);
    }

    TEST_F(EntriesInstall, RefusesAServiceThatIsNotOurs)
    {
        struct Case {
            std::string_view name;
            std::string info;
        };
        const Case cases[] = {
            { .name = "another identifier",
                .info = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.mine</string>"
                        "</dict></plist>" },
            { .name = "identifier not a string",
                .info
                = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>" },
            { .name = "no identifier",
                .info = "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Mine</string></dict></plist>" },
            { .name = "empty dictionary", .info = "<plist version=\"1.0\"><dict/></plist>" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            writeText(contents / "Info.plist", c.info);
            writeText(contents / "document.wflow", "mine");
            try {
                FinderAction::install(app, services, fixtureSystem());
                ADD_FAILURE() << "installed over another service";
            } catch (const TransferError& error) {
                EXPECT_EQ(error.message,
                    "Another folder already takes the place of the file-manager entry. Rename it and install again.");
            }
            EXPECT_EQ(readText(contents / "Info.plist"), c.info);
            EXPECT_EQ(readText(contents / "document.wflow"), "mine");
            EXPECT_EQ(listTree(services).size(), 4u);
        }
    }

    TEST_F(EntriesInstall, UnreadableExistingBundlePassesTheErrorOn)
    {
        fs::create_directories(contents);
        EXPECT_THROW(FinderAction::install(app, services, fixtureSystem()), fs::filesystem_error);
        writeText(contents / "Info.plist", readText(assets() / "array-top.plist"));
        EXPECT_THROW(FinderAction::install(app, services, fixtureSystem()), PropertyListError);
        writeText(contents / "Info.plist", "garbage");
        EXPECT_THROW(FinderAction::install(app, services, fixtureSystem()), PropertyListError);
        EXPECT_EQ(readText(contents / "Info.plist"), "garbage");
        EXPECT_TRUE(noStaging());
    }

    TEST_F(EntriesInstall, RefusesATranslocatedApplicationBeforeWriting)
    {
        fs::path translocated = home / "private/var/folders/AppTranslocation/1234/d/Tarnquill Sender.app";
        fs::create_directories(translocated);
        try {
            FinderAction::install(translocated, services, fixtureSystem());
            ADD_FAILURE() << "installed from the translocation area";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.message,
                "Tarnquill Sender is running from a read-only location. Install it, then open the installed copy.");
        }
        EXPECT_FALSE(fs::exists(services));
        // A component that merely contains the word is an ordinary folder.
        fs::path similar = home / "AppTranslocationX" / "Tarnquill Sender.app";
        fs::create_directories(similar);
        EXPECT_NO_THROW(FinderAction::install(similar, services, fixtureSystem()));
    }

    TEST_F(EntriesInstall, VolumeQueryErrorPassesOn)
    {
        EXPECT_THROW(FinderAction::install(home / "missing.app", services, fixtureSystem()), fs::filesystem_error);
        EXPECT_FALSE(fs::exists(services));
    }

    // The application on a read-only volume: a read-only tmpfs in a private mount namespace of a
    // child process.
    TEST_F(EntriesInstall, RefusesAReadOnlyVolumeBeforeWriting)
    {
        fs::path volume = home / "volume";
        fs::create_directories(volume);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
            if (::unshare(flags) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("none", volume.c_str(), "tmpfs", 0, nullptr) != 0)
                ::_exit(77);
            fs::path image = volume / "Tarnquill Sender.app";
            std::error_code error;
            fs::create_directories(image, error);
            if (error || ::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                ::_exit(77);
            try {
                FinderAction::install(image, services, fixtureSystem());
                ::_exit(1);
            } catch (const TransferError& e) {
                ::_exit(e.message
                            == "Tarnquill Sender is running from a read-only location. Install it, then open the "
                               "installed copy."
                        ? 0
                        : 2);
            } catch (...) {
                ::_exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(fs::exists(services));
    }

    TEST_F(EntriesInstall, SystemDescriptionFailures)
    {
        auto system = fixtureSystem();
        auto remove = [](const char* key) { return [key](plist_t info) { plist_dict_remove_item(info, key); }; };
        struct Case {
            std::string_view name;
            std::function<void(plist_t)> action = {}; // applied to a copy of the action's description
            std::function<void(plist_t)> automator = {}; // and of Automator's
            std::string message;
        };
        const std::string unreadable = "Couldn’t read the file-manager entry template that comes with Tarnquill "
                                       "Sender. Reinstall Tarnquill Sender.";
        const std::string unsupportedAction
            = "The file-manager entry template of this installation isn’t supported. Reinstall Tarnquill Sender.";
        const std::string unsupportedAutomator
            = "This version of the file-manager entry template isn’t supported. Reinstall Tarnquill Sender.";
        const Case cases[] = {
            { .name = "no default parameters", .action = remove("AMDefaultParameters"), .message = unreadable },
            { .name = "default parameters not a dictionary",
                .action = [](plist_t info) { plist_dict_set_item(info, "AMDefaultParameters", plist_new_string("x")); },
                .message = unreadable },
            { .name = "no keywords", .action = remove("AMKeywords"), .message = unsupportedAction },
            { .name = "no principal class", .action = remove("NSPrincipalClass"), .message = unsupportedAction },
            { .name = "no bundle version", .action = remove("CFBundleVersion"), .message = unsupportedAction },
            { .name = "no application", .action = remove("AMApplication"), .message = unsupportedAutomator },
            { .name = "no category", .action = remove("AMCategory"), .message = unsupportedAutomator },
            { .name = "copied keys are checked first",
                .action =
                    [](plist_t info) {
                        plist_dict_remove_item(info, "AMCategory");
                        plist_dict_remove_item(info, "AMName");
                    },
                .message = unsupportedAction },
            { .name = "no Automator build", .automator = remove("CFBundleVersion"), .message = unsupportedAutomator },
            { .name = "no Automator version",
                .automator = remove("CFBundleShortVersionString"),
                .message = unsupportedAutomator },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            FinderAction::SystemDescriptions changed = system;
            if (c.action)
                changed.actionInfo = variant(system.actionInfo, c.action);
            if (c.automator)
                changed.automatorInfo = variant(system.automatorInfo, c.automator);
            try {
                FinderAction::install(app, services, changed);
                ADD_FAILURE() << "installed";
            } catch (const TransferError& error) {
                EXPECT_EQ(error.message, c.message);
            }
            EXPECT_FALSE(fs::exists(services));
        }
    }

    TEST_F(EntriesInstall, UnreadableSystemDescriptionsPassTheErrorOn)
    {
        auto system = fixtureSystem();
        EXPECT_THROW(FinderAction::install(app, services, { assets() / "array-top.plist", system.automatorInfo }),
            PropertyListError);
        EXPECT_THROW(FinderAction::install(app, services, { system.actionInfo, assets() / "string-top.bplist" }),
            PropertyListError);
        EXPECT_THROW(FinderAction::install(app, services, { assets() / "not-a-plist.txt", system.automatorInfo }),
            PropertyListError);
        EXPECT_THROW(FinderAction::install(app, services, { system.actionInfo, assets() / "missing.plist" }),
            fs::filesystem_error);
        EXPECT_FALSE(fs::exists(services));
    }

    TEST_F(EntriesInstall, FailedPublishLeavesNoStagingAndTouchesNothing)
    {
        // A dangling link counts as nothing there, so the exclusive rename meets it and fails.
        fs::create_directories(services);
        fs::create_symlink(home / "nowhere", workflow);
        try {
            FinderAction::install(app, services, fixtureSystem());
            ADD_FAILURE() << "published over a link";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists);
        }
        EXPECT_TRUE(fs::is_symlink(workflow));
        EXPECT_EQ(listTree(services), std::vector<std::string> { std::string(FinderAction::workflowFolderName) });
    }

    TEST_F(EntriesInstall, ServicesFolderThatCannotBeMade)
    {
        writeText(home / ".local", "a file where the folder should be");
        EXPECT_THROW(FinderAction::install(app, services, fixtureSystem()), fs::filesystem_error);
        EXPECT_EQ(readText(home / ".local"), "a file where the folder should be");
    }

    TEST(Publish, RenameFlags)
    {
        std::string pattern = (fs::temp_directory_path() / "finder-publish-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path dir = pattern;
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        try {
            publish::rename(dir / "a", dir / "b", false);
            ADD_FAILURE();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::file_exists);
        }
        writeText(dir / "a" / "x", "");
        publish::rename(dir / "a", dir / "b", true);
        EXPECT_TRUE(fs::exists(dir / "b" / "x"));
        EXPECT_TRUE(fs::exists(dir / "a"));
        try {
            publish::rename(dir / "b", dir / "c", true);
            ADD_FAILURE();
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        }
        fs::remove_all(dir);
    }

    TEST_F(EntriesInstall, RunningInstallationNeedsABundle)
    {
        FinderAction::Installation installation { .app = home / "bin",
            .executable = home / "bin" / "tarnquill",
            .home = home,
            .dataHome = dataHome,
            .system = fixtureSystem() };
        fs::create_directories(installation.app);
        try {
            FinderAction::install(installation);
            ADD_FAILURE();
        } catch (const TransferError& error) {
            EXPECT_EQ(error.message, "Open the installed Tarnquill Sender from your applications menu.");
        }
        EXPECT_FALSE(fs::exists(services));
        EXPECT_FALSE(fs::exists(dataHome));
        // The test program is not inside a bundle either.
        EXPECT_THROW(FinderAction::install(), TransferError);
    }

    TEST_F(EntriesInstall, RunningInstallationWritesWorkflowAndMenus)
    {
        FinderAction::Installation installation { .app = app,
            .executable = app / "Contents" / "MacOS" / "Tarnquill Sender",
            .home = home,
            .dataHome = dataHome,
            .system = fixtureSystem() };
        FinderAction::install(installation);
        EXPECT_EQ(FinderAction::status(app, services), Status::current);
        for (const auto& entry : FileManagerEntries::entries(installation.executable, installation.dataHome))
            EXPECT_TRUE(FileManagerEntries::carriesMark(entry.path)) << entry.path;
    }

    TEST(ApplicationBundle, FoundFromTheExecutable)
    {
        struct Case {
            std::string_view name;
            fs::path executable;
            fs::path bundle;
        };
        const Case cases[] = {
            { .name = "in a bundle",
                .executable = "/opt/Tarnquill Sender.app/Contents/MacOS/Tarnquill Sender",
                .bundle = "/opt/Tarnquill Sender.app" },
            { .name = "loose program", .executable = "/usr/bin/tarnquill-sender", .bundle = "/usr/bin" },
            { .name = "MacOS without Contents", .executable = "/opt/x.app/MacOS/x", .bundle = "/opt/x.app/MacOS" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(ApplicationBundle::bundleForExecutable(c.executable), c.bundle);
        }
        EXPECT_EQ(ApplicationBundle::running(), ApplicationBundle::runningExecutable().parent_path());
    }

    TEST_F(EntriesInstall, BundleIdentifier)
    {
        EXPECT_EQ(ApplicationBundle::identifier(app), std::nullopt);
        writeText(app / "Contents" / "Info.plist",
            "<plist "
            "version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict></plist>");
        EXPECT_EQ(ApplicationBundle::identifier(app), "com.example.app");
    }

    TEST(FinderActionResources, StandInsAreInstallable)
    {
        // What the program falls back on where the system has no Automator.
        auto system = FinderAction::systemDescriptions();
        EXPECT_NO_THROW(PropertyList::readDictionary(system.actionInfo));
        EXPECT_NO_THROW(PropertyList::readDictionary(system.automatorInfo));
        std::string pattern = (fs::temp_directory_path() / "finder-standins-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path home = pattern;
        fs::create_directories(home / "Tarnquill Sender.app");
        FinderAction::install(home / "Tarnquill Sender.app", home / "Services");
        EXPECT_EQ(FinderAction::status(home / "Tarnquill Sender.app", home / "Services"), Status::current);
        fs::remove_all(home);
    }

} // namespace
} // namespace vellisto::testing
