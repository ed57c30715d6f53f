/*
 * Checks the launcher entries that let the Dolphin, Nautilus and Nemo file managers start a
 * program with the selected files. The fixture derives the three entry paths from one data folder
 * below a temporary home, and most tests call `write` on that folder and then look at the reported
 * outcomes and at the files on disk. Results come back in the order Dolphin, Nautilus, Nemo, which
 * the tests rely on when they index them. The rest covers argument quoting, the mark by which an
 * entry is recognised as the program's own, and a real run of the Nautilus script in a child
 * process.
 */
#include "EntriesFixture.h"

#include "desktop/FileManagerEntries.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    using FileManagerEntries::Outcome;

    class FileManagerEntriesTest : public EntriesFixture {
    protected:
        fs::path data() { return home / "data"; }
        fs::path dolphin() { return data() / "kio/servicemenus/com.quenmoor.vellisto.finder-transfer.desktop"; }
        fs::path nautilus() { return data() / "nautilus/scripts/Send to Tarnquill"; }
        fs::path nemo() { return data() / "nemo/actions/com.quenmoor.vellisto.finder-transfer.nemo_action"; }
        // Uses `lstat`, so a link is reported as itself and not as its target. The mask 07777
        // keeps the set-id and sticky bits, so a comparison with 0755 also fails if one of those
        // is set.
        static unsigned mode(const fs::path& path)
        {
            struct stat info { };
            EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
            return info.st_mode & 07777;
        }
    };

    TEST(FileManagerEntries, DesktopExecQuoting)
    {
        struct Case {
            std::string_view name;
            std::string argument;
            std::string written; // as it appears in the file
        };
        // Two layers of escaping add up here. A quote in the argument first becomes `\"` for the
        // quoted argument, then its backslash is doubled for the string value, giving `\\"` in the
        // file. A lone backslash is doubled twice and ends as four. A percent sign is doubled
        // because a single one would start a field code such as `%F`. The newline is expected as
        // the two characters `\n`, since a real line break would end the key's line.
        const Case cases[] = {
            { .name = "spaces", .argument = "/opt/Tarnquill Sender/x", .written = R"("/opt/Tarnquill Sender/x")" },
            { .name = "quote, backtick, dollar", .argument = "/a\"b`c$d", .written = R"("/a\\"b\\`c\\$d")" },
            { .name = "backslash", .argument = "/a\\b", .written = R"("/a\\\\b")" },
            { .name = "percent", .argument = "/100%F", .written = R"("/100%%F")" },
            { .name = "newline", .argument = "/a\nb", .written = R"("/a\nb")" },
            { .name = "single quote", .argument = "/O'Brien", .written = R"("/O'Brien")" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(FileManagerEntries::desktopExecArgument(c.argument), c.written);
        }
    }

    // Points the catalogue lookups at the build tree's catalogues, or at none, for one test.
    class CatalogueFolder {
    public:
        // Must be constructed before `write`, because the names are looked up while the entries
        // are being made.
        explicit CatalogueFolder(bool catalogues)
        {
            const fs::path folder = fs::path(VELLISTO_BINARY_DIR) / (catalogues ? "locale" : "no-catalogues");
            ::setenv("TARNQUILL_LOCALEDIR", folder.c_str(), 1);
        }
        // Removes the variable without restoring an earlier value, so tests must not nest two of
        // these.
        ~CatalogueFolder() { ::unsetenv("TARNQUILL_LOCALEDIR"); }
        CatalogueFolder(const CatalogueFolder&) = delete;
        CatalogueFolder& operator=(const CatalogueFolder&) = delete;
    };

    TEST_F(FileManagerEntriesTest, WritesThreeMarkedEntries)
    {
        CatalogueFolder catalogues(true);
        auto results = FileManagerEntries::write(executable, data());
        // Has to be an assertion that stops the test, as the checks below take for granted that
        // all three files exist.
        ASSERT_EQ(results.size(), 3u);
        for (const auto& result : results)
            EXPECT_EQ(result.outcome, Outcome::written) << result.path;
        EXPECT_EQ(mode(dolphin()), 0755u);
        EXPECT_EQ(mode(nautilus()), 0755u);
        EXPECT_EQ(mode(nemo()), 0644u);
        for (const auto& path : { dolphin(), nautilus(), nemo() })
            EXPECT_TRUE(FileManagerEntries::carriesMark(path)) << path;

        std::string service = readText(dolphin());
        EXPECT_NE(service.find("MimeType=inode/directory;application/epub+zip;application/pdf;\n"), std::string::npos);
        EXPECT_NE(service.find("Name=Send to Tarnquill\nName[ru]=Отправить в Tarnquill\n"), std::string::npos);
        // The Dolphin entry puts the program in double quotes, while the Nemo entry below uses
        // single quotes. `%F` stays outside the quotes in both, so that it is still expanded to
        // the selected files.
        EXPECT_NE(service.find("Exec=\"" + executable.string() + "\" %F\n"), std::string::npos);
        std::string action = readText(nemo());
        EXPECT_TRUE(action.starts_with("[Nemo Action]\n"));
        EXPECT_NE(action.find("Exec='" + executable.string() + "' %F\n"), std::string::npos);
        EXPECT_NE(action.find("Mimetypes=inode/directory;application/epub+zip;application/pdf;\n"), std::string::npos);
        EXPECT_NE(action.find("Name=Send to Tarnquill\nName[ru]=Отправить в Tarnquill\n"), std::string::npos);
        // Nothing but the three entries.
        EXPECT_EQ(listTree(data()).size(), 9u);
    }

    // Without catalogues the menus carry the key, in every language.
    TEST_F(FileManagerEntriesTest, WithoutCataloguesTheEntriesCarryTheirKey)
    {
        CatalogueFolder none(false);
        FileManagerEntries::write(executable, data());
        for (const auto& path : { dolphin(), nemo() }) {
            std::string text = readText(path);
            EXPECT_NE(text.find("\nName=Send to Tarnquill\n"), std::string::npos) << path;
            // Searching for the bare `Name[` catches a translated name in whatever language, not
            // just the Russian one.
            EXPECT_EQ(text.find("Name["), std::string::npos) << path;
        }
    }

    TEST_F(FileManagerEntriesTest, ReplacesOnlyItsOwnFiles)
    {
        // The first run puts all three entries in place, so the second has one of its own to
        // replace and two that were changed in between.
        FileManagerEntries::write(executable, data());
        fs::path moved = home / "Moved" / "Tarnquill Sender";
        writeText(nautilus(), "#!/bin/sh\necho the user's own script\n");
        // The name must be free first, since `create_symlink` fails on an existing file.
        fs::remove(nemo());
        fs::create_symlink(dolphin(), nemo()); // a link to a file of ours is still not our file

        auto results = FileManagerEntries::write(moved, data());
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].outcome, Outcome::replaced);
        EXPECT_EQ(results[1].outcome, Outcome::foreign);
        EXPECT_EQ(results[2].outcome, Outcome::foreign);
        // The replaced entry has to name the new program path, which shows that the file was
        // rewritten and not just reported as such.
        EXPECT_NE(readText(dolphin()).find(moved.string()), std::string::npos);
        EXPECT_EQ(readText(nautilus()), "#!/bin/sh\necho the user's own script\n");
        EXPECT_TRUE(fs::is_symlink(nemo()));
        // The link at Nemo's place still counts as one entry, so the total is the same as after a
        // plain write.
        EXPECT_EQ(listTree(data()).size(), 9u); // no temporary files left
    }

    TEST_F(FileManagerEntriesTest, UnwritableFolderIsAnErrorAfterTheOthers)
    {
        // A regular file called nautilus makes it impossible to create nautilus/scripts below it.
        writeText(data() / "nautilus", "a file where the folder should be");
        EXPECT_THROW(FileManagerEntries::write(executable, data()), fs::filesystem_error);
        // Nemo comes after Nautilus in the order, so its entry exists only if the failure is held
        // back until the remaining entries are written.
        EXPECT_TRUE(FileManagerEntries::carriesMark(dolphin()));
        EXPECT_TRUE(FileManagerEntries::carriesMark(nemo()));
    }

    TEST_F(FileManagerEntriesTest, PercentInThePathLeavesNemoOut)
    {
        // Only the planned list is examined, nothing is written. Dolphin stays in it because its
        // format can express a percent sign as `%%`.
        auto entries = FileManagerEntries::entries(home / "100%F" / "Tarnquill", data());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].path, dolphin());
        EXPECT_EQ(entries[1].path, nautilus());
    }

    // The script as Nautilus runs it: in the folder shown, with the selection relative to it.
    TEST_F(FileManagerEntriesTest, NautilusScriptPassesAbsolutePaths)
    {
        // The apostrophe, the dollar sign and the spaces each break a different kind of careless
        // shell quoting. If `$HOME` were expanded, the script would look for a path that doesn't
        // exist.
        fs::path program = home / "O'Brien $HOME" / "Tarnquill Sender";
        fs::path output = home / "arguments";
        // Prints each argument on a line of its own, so an argument split at a space would show up
        // as two lines.
        writeText(program, "#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > '" + output.string() + "'\n");
        // `writeText` creates a file without execute permission, and the script could not start
        // it.
        fs::permissions(program, fs::perms::owner_all);
        FileManagerEntries::write(program, data());

        fs::path folder = home / "Books";
        fs::create_directories(folder);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through `exec` or `_exit`, so it doesn't run the fixture's
        // teardown and delete the home folder the parent still uses. Status 126 means the folder
        // change failed, 127 that the script could not be started.
        if (child == 0) {
            if (::chdir(folder.c_str()) != 0)
                ::_exit(126);
            std::string script = nautilus().string();
            ::execl(script.c_str(), script.c_str(), "Book one.epub", "-n", "/abs/path with space.pdf", "sub/dir",
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Relative names get the folder in front, so `-n` arrives as a path ending in `/-n` and
        // can't be taken for an option. The absolute path passes through unchanged. None of the
        // named files exists, so the script must not depend on that.
        EXPECT_EQ(readText(output),
            folder.string() + "/Book one.epub\n" + folder.string() + "/-n\n/abs/path with space.pdf\n" + folder.string()
                + "/sub/dir\n");
    }

    TEST(FileManagerEntries, MarkMustBeALineOfItsOwn)
    {
        // `mkdtemp` writes the chosen name over the X characters in place, which is why it gets
        // the string's own buffer and why `pattern` holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "entries-mark-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fs::path dir = pattern;
        struct Case {
            std::string_view name;
            std::string text;
            bool marked;
        };
        const std::string mark(FileManagerEntries::mark);
        // The mark may stand alone or behind `# `, and the end of the file closes a line as well
        // as a newline does. In the last case the mark is a proper first line, so only the size of
        // over 70 KiB can make the answer false.
        const Case cases[] = {
            { .name = "key line", .text = "[Desktop Entry]\n" + mark + "\n", .marked = true },
            { .name = "comment line, last without newline", .text = "#!/bin/sh\n# " + mark, .marked = true },
            { .name = "inside another line", .text = "Comment=" + mark + "\n", .marked = false },
            { .name = "other value", .text = mark + "x\n", .marked = false },
            { .name = "empty", .text = "", .marked = false },
            { .name = "too large to be an entry", .text = mark + "\n" + std::string(70 * 1024, '#'), .marked = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            writeText(dir / "entry", c.text);
            EXPECT_EQ(FileManagerEntries::carriesMark(dir / "entry"), c.marked);
        }
        EXPECT_FALSE(FileManagerEntries::carriesMark(dir)); // a folder
        EXPECT_FALSE(FileManagerEntries::carriesMark(dir / "missing"));
        fs::remove_all(dir);
    }

} // namespace
} // namespace vellisto::testing
