#include "Sandbox.h"

#include <plist/plist.h>

namespace vellisto::testing {
namespace {

    using FinderAction::Status;

    class EntriesStatus : public Sandbox { };

    TEST(FinderActionCommand, QuotesTheBundlePathForTheShell)
    {
        struct Case {
            std::string_view name;
            fs::path app;
            std::string command;
        };
        const Case cases[] = {
            { .name = "plain",
                .app = "/Applications/Tarnquill Sender.app",
                .command = R"(/usr/bin/open -n -a '/Applications/Tarnquill Sender.app' --args "$@")" },
            { .name = "trailing slash dropped",
                .app = "/Applications/Tarnquill Sender.app/",
                .command = R"(/usr/bin/open -n -a '/Applications/Tarnquill Sender.app' --args "$@")" },
            { .name = "single quote",
                .app = "/Users/O'Brien/Tarnquill Sender.app",
                .command = R"(/usr/bin/open -n -a '/Users/O'\''Brien/Tarnquill Sender.app' --args "$@")" },
            { .name = "shell characters stay literal",
                .app = "/tmp/$(reboot) `x` \"q\".app",
                .command = R"(/usr/bin/open -n -a '/tmp/$(reboot) `x` "q".app' --args "$@")" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(FinderAction::serviceCommand(c.app), c.command);
        }
    }

    TEST_F(EntriesStatus, NothingInstalled)
    {
        EXPECT_EQ(FinderAction::status(app, services), Status::notInstalled); // no Services folder
        fs::create_directories(services / "Other.workflow" / "Contents");
        EXPECT_EQ(FinderAction::status(app, services), Status::notInstalled);
        fs::create_directories(contents); // the folder, but no Info.plist
        EXPECT_EQ(FinderAction::status(app, services), Status::notInstalled);
    }

    TEST_F(EntriesStatus, CurrentForTheInstalledPathOnly)
    {
        FinderAction::install(app, services, fixtureSystem());
        EXPECT_EQ(FinderAction::status(app, services), Status::current);
        EXPECT_EQ(FinderAction::status(home / "Elsewhere" / "Tarnquill Sender.app", services), Status::needsUpdate);
    }

    TEST_F(EntriesStatus, ComparesTextsByCanonicalEquivalence)
    {
        // The same folder name, composed and decomposed: "й" as one code point and as и + U+0306.
        fs::path composed = home / "Книги\xD0\xB9" / "Tarnquill Sender.app";
        fs::path decomposed = home / "Книги\xD0\xB8\xCC\x86" / "Tarnquill Sender.app";
        fs::create_directories(composed);
        FinderAction::install(composed, services, fixtureSystem());
        EXPECT_EQ(FinderAction::status(decomposed, services), Status::current);
        EXPECT_EQ(FinderAction::status(home / "КНИГИЙ" / "Tarnquill Sender.app", services), Status::needsUpdate);
    }

    TEST_F(EntriesStatus, QuoteInThePathIsStillCurrent)
    {
        fs::path quoted = home / "O'Brien" / "Tarnquill Sender.app";
        fs::create_directories(quoted);
        FinderAction::install(quoted, services, fixtureSystem());
        EXPECT_EQ(FinderAction::status(quoted, services), Status::current);
    }

    TEST_F(EntriesStatus, InfoPlistChecks)
    {
        struct Case {
            std::string_view name;
            std::function<void(plist_t)> change;
            Status expected;
        };
        auto services0 = [](plist_t info) { return plist_array_get_item(plist_dict_get_item(info, "NSServices"), 0); };
        auto setTypes = [services0](std::vector<std::string> types) {
            return [services0, types](plist_t info) {
                plist_t list = plist_new_array();
                for (const auto& type : types)
                    plist_array_append_item(list, plist_new_string(type.c_str()));
                plist_dict_set_item(services0(info), "NSSendFileTypes", list);
            };
        };
        const Case cases[] = {
            { .name = "unchanged", .change = [](plist_t) {}, .expected = Status::current },
            { .name = "another owner's identifier",
                .change =
                    [](plist_t info) {
                        plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string("com.example.mine"));
                    },
                .expected = Status::notInstalled },
            { .name = "identifier not a string",
                .change = [](plist_t info) { plist_dict_set_item(info, "CFBundleIdentifier", plist_new_uint(1)); },
                .expected = Status::notInstalled },
            { .name = "identifier missing",
                .change = [](plist_t info) { plist_dict_remove_item(info, "CFBundleIdentifier"); },
                .expected = Status::notInstalled },
            { .name = "identifier differs in case",
                .change =
                    [](plist_t info) {
                        plist_dict_set_item(
                            info, "CFBundleIdentifier", plist_new_string("COM.QUENMOOR.VELLISTO.FINDER-TRANSFER"));
                    },
                .expected = Status::notInstalled },
            { .name = "other name",
                .change
                = [](plist_t info) { plist_dict_set_item(info, "CFBundleName", plist_new_string("Send to Vellisto")); },
                .expected = Status::needsUpdate },
            { .name = "name missing",
                .change = [](plist_t info) { plist_dict_remove_item(info, "CFBundleName"); },
                .expected = Status::needsUpdate },
            { .name = "two services",
                .change =
                    [services0](plist_t info) {
                        plist_array_append_item(plist_dict_get_item(info, "NSServices"), plist_copy(services0(info)));
                    },
                .expected = Status::needsUpdate },
            { .name = "service not a dictionary",
                .change =
                    [](plist_t info) {
                        plist_t list = plist_new_array();
                        plist_array_append_item(list, plist_new_string("service"));
                        plist_dict_set_item(info, "NSServices", list);
                    },
                .expected = Status::needsUpdate },
            { .name = "folders only", .change = setTypes({ "public.folder" }), .expected = Status::needsUpdate },
            { .name = "other order and a duplicate",
                .change = setTypes({ "com.adobe.pdf", "public.folder", "org.idpf.epub-container", "com.adobe.pdf" }),
                .expected = Status::current },
            { .name = "one type too many",
                .change = setTypes({ "public.folder", "org.idpf.epub-container", "com.adobe.pdf", "public.item" }),
                .expected = Status::needsUpdate },
            { .name = "type not a string",
                .change =
                    [services0](plist_t info) {
                        plist_array_append_item(
                            plist_dict_get_item(services0(info), "NSSendFileTypes"), plist_new_uint(3));
                    },
                .expected = Status::needsUpdate },
            { .name = "types missing",
                .change = [services0](plist_t info) { plist_dict_remove_item(services0(info), "NSSendFileTypes"); },
                .expected = Status::needsUpdate },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(workflow);
            FinderAction::install(app, services, fixtureSystem());
            editPropertyList(contents / "Info.plist", c.change);
            EXPECT_EQ(FinderAction::status(app, services), c.expected);
        }
    }

    TEST_F(EntriesStatus, UnreadableInfoPlistIsNotInstalled)
    {
        struct Case {
            std::string_view name;
            std::string text;
        };
        const Case cases[] = {
            { .name = "empty file", .text = "" },
            { .name = "not a property list", .text = readText(assets() / "not-a-plist.txt") },
            { .name = "array at the top", .text = readText(assets() / "array-top.plist") },
            { .name = "binary string at the top", .text = readText(assets() / "string-top.bplist") },
            { .name = "empty dictionary", .text = "<plist version=\"1.0\"><dict/></plist>" },
            { .name = "truncated binary", .text = readText(assets() / "action-info.bplist").substr(0, 40) },
            { .name = "NUL inside a string", .text = readText(assets() / "nul-in-string.plist") },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(workflow);
            FinderAction::install(app, services, fixtureSystem());
            writeText(contents / "Info.plist", c.text);
            EXPECT_EQ(FinderAction::status(app, services), Status::notInstalled);
        }
    }

    TEST_F(EntriesStatus, DocumentChecks)
    {
        struct Case {
            std::string_view name;
            std::function<void(plist_t)> change;
            Status expected;
        };
        auto parameters = [](plist_t document) {
            plist_t step = plist_array_get_item(plist_dict_get_item(document, "actions"), 0);
            return plist_dict_get_item(plist_dict_get_item(step, "action"), "ActionParameters");
        };
        const Case cases[] = {
            { .name = "other keys may differ",
                .change =
                    [](plist_t document) {
                        plist_dict_set_item(document, "AMApplicationVersion", plist_new_string("99"));
                        plist_dict_remove_item(document, "connectors");
                    },
                .expected = Status::current },
            { .name = "metadata missing",
                .change = [](plist_t document) { plist_dict_remove_item(document, "workflowMetaData"); },
                .expected = Status::needsUpdate },
            { .name = "other input type",
                .change =
                    [](plist_t document) {
                        plist_dict_set_item(plist_dict_get_item(document, "workflowMetaData"),
                            "serviceInputTypeIdentifier", plist_new_string("com.apple.Automator.text"));
                    },
                .expected = Status::needsUpdate },
            { .name = "two actions",
                .change =
                    [](plist_t document) {
                        plist_t actions = plist_dict_get_item(document, "actions");
                        plist_array_append_item(actions, plist_copy(plist_array_get_item(actions, 0)));
                    },
                .expected = Status::needsUpdate },
            { .name = "action not a dictionary",
                .change =
                    [](plist_t document) {
                        plist_dict_set_item(plist_array_get_item(plist_dict_get_item(document, "actions"), 0), "action",
                            plist_new_string("run"));
                    },
                .expected = Status::needsUpdate },
            { .name = "input method as text",
                .change =
                    [parameters](plist_t document) {
                        plist_dict_set_item(parameters(document), "inputMethod", plist_new_string("1"));
                    },
                .expected = Status::needsUpdate },
            { .name = "input method 0",
                .change =
                    [parameters](plist_t document) {
                        plist_dict_set_item(parameters(document), "inputMethod", plist_new_uint(0));
                    },
                .expected = Status::needsUpdate },
            { .name = "other command",
                .change =
                    [parameters](plist_t document) {
                        plist_dict_set_item(parameters(document), "COMMAND_STRING", plist_new_string("/usr/bin/true"));
                    },
                .expected = Status::needsUpdate },
            { .name = "command missing",
                .change
                = [parameters](plist_t document) { plist_dict_remove_item(parameters(document), "COMMAND_STRING"); },
                .expected = Status::needsUpdate },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove_all(workflow);
            FinderAction::install(app, services, fixtureSystem());
            editPropertyList(contents / "document.wflow", c.change);
            EXPECT_EQ(FinderAction::status(app, services), c.expected);
        }
    }

    TEST_F(EntriesStatus, MissingOrBrokenDocumentNeedsUpdate)
    {
        FinderAction::install(app, services, fixtureSystem());
        fs::remove(contents / "document.wflow");
        EXPECT_EQ(FinderAction::status(app, services), Status::needsUpdate);
        writeText(contents / "document.wflow", readText(assets() / "array-top.plist"));
        EXPECT_EQ(FinderAction::status(app, services), Status::needsUpdate);
    }

    TEST_F(EntriesStatus, ReadsBinaryPropertyLists)
    {
        FinderAction::install(app, services, fixtureSystem());
        for (const char* name : { "Info.plist", "document.wflow" }) {
            PropertyList list = PropertyList::read(contents / name);
            char* data = nullptr;
            uint32_t length = 0;
            plist_to_bin(list.get(), &data, &length);
            ASSERT_NE(data, nullptr);
            writeText(contents / name, std::string(data, length));
            plist_to_bin_free(data);
        }
        EXPECT_TRUE(readText(contents / "Info.plist").starts_with("bplist00"));
        EXPECT_EQ(FinderAction::status(app, services), Status::current);
    }

} // namespace
} // namespace vellisto::testing
