/*
 * Checks how FileManagerEntries::status judges what is on disk, along with the shell quoting of
 * program paths. The table test rebuilds the home for each case, lets the case arrange entries,
 * foreign files or links, and compares one status. Files that are not ours count neither for nor
 * against an installation, whereas a change to one of ours makes it outdated. The remaining tests
 * cover a program path for which Nemo gets no entry, and the status of the running program.
 */
#include "EntriesFixture.h"

#include <functional>

namespace vellisto::testing {
namespace {

    using FileManagerEntries::paths;

    class EntriesStatusTest : public EntriesFixture {
    protected:
        // These three names rest on the fixed order in which paths() lists the entries.
        fs::path dolphin() { return paths(dataHome)[0]; }
        fs::path nautilus() { return paths(dataHome)[1]; }
        fs::path nemo() { return paths(dataHome)[2]; }
        void write() { FileManagerEntries::write(executable, dataHome); }
    };

    TEST(FileManagerEntries, QuotesForTheShell)
    {
        struct Case {
            std::string_view name;
            std::string text;
            std::string quoted;
        };
        // Inside single quotes the shell takes everything literally except the single quote
        // itself. O'Brien therefore closes the quotes, adds an escaped quote and opens them again:
        // 'O' then \' then 'Brien'.
        const Case cases[] = {
            { .name = "plain", .text = "/usr/bin/tarnquill-sender", .quoted = "'/usr/bin/tarnquill-sender'" },
            { .name = "space", .text = "/opt/Tarnquill Sender/x", .quoted = "'/opt/Tarnquill Sender/x'" },
            { .name = "single quote", .text = "/home/O'Brien/x", .quoted = R"('/home/O'\''Brien/x')" },
            { .name = "shell characters stay literal",
                .text = "/tmp/$(reboot) `x` \"q\"",
                .quoted = R"('/tmp/$(reboot) `x` "q"')" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(FileManagerEntries::shellQuoted(c.text), c.quoted);
        }
    }

    // The status is read from the entries themselves: none of ours, ours but not what installing
    // writes now, or exactly that (a place that something else holds is left to it either way).
    TEST_F(EntriesStatusTest, ReadFromTheEntries)
    {
        // Changes one piece of an installed entry. The file is removed and written anew, which
        // loses its execute bits, so the mode is set again to keep it from influencing the status.
        // A failed ASSERT leaves only this lambda, not the test.
        const auto replace = [](const fs::path& path, const std::string& from, const std::string& to) {
            std::string text = readText(path);
            const auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
            fs::remove(path);
            writeText(path, text);
            fs::permissions(path, fs::perms(0755));
        };
        const auto foreignFile = [](const fs::path& path) { writeText(path, "[Desktop Entry]\nType=Service\n"); };
        // The target carries the mark, so a check that followed the link would take it for one of
        // ours. Only the link itself tells them apart.
        const auto linkToMarkedFile = [this](const fs::path& path) {
            writeText(home / "elsewhere", std::string(FileManagerEntries::mark) + "\n");
            fs::create_directories(path.parent_path());
            fs::create_symlink(home / "elsewhere", path);
        };
        struct Case {
            std::string_view name;
            std::function<void()> arrange;
            EntriesStatus expected;
        };
        const Case cases[] = {
            { "nothing there", [] {}, EntriesStatus::notInstalled },
            { "as installing writes them", [&] { write(); }, EntriesStatus::current },
            { "another program's path", [&] { FileManagerEntries::write(home / "opt" / "tarnquill-sender", dataHome); },
                EntriesStatus::needsUpdate },
            { "an earlier version's content (no TryExec)",
                [&] {
                    write();
                    // The rest of the entry, mark included, stays, so it is still recognised as
                    // ours but no longer equals what would be written now.
                    replace(dolphin(), "TryExec=" + executable.string() + "\n", "");
                },
                EntriesStatus::needsUpdate },
            { "one of three missing",
                [&] {
                    write();
                    fs::remove(nemo());
                },
                EntriesStatus::needsUpdate },
            { "the script no longer executable",
                [&] {
                    write();
                    // The text is untouched here; losing the execute bit alone is enough to make
                    // the entries outdated.
                    fs::permissions(nautilus(), fs::perms(0644));
                },
                EntriesStatus::needsUpdate },
            { "foreign files without the mark",
                [&] {
                    for (const auto& path : paths(dataHome))
                        foreignFile(path);
                },
                EntriesStatus::notInstalled },
            { "a foreign file in one place, ours in the others",
                [&] {
                    // The foreign file has to be there before write(), which then leaves that
                    // place alone. The two entries it can write are enough for current.
                    foreignFile(nemo());
                    write();
                },
                EntriesStatus::current },
            { "a link to a marked file, alone", [&] { linkToMarkedFile(dolphin()); }, EntriesStatus::notInstalled },
            { "a link in one place, ours in the others",
                [&] {
                    linkToMarkedFile(nautilus());
                    write();
                },
                EntriesStatus::current },
            { "ours behind a linked folder",
                [&] {
                    // Dolphin's entry behind the link is genuine and names the right program, but
                    // it is reached through a linked kio folder and so does not count. The other
                    // two places are empty, which leaves notInstalled.
                    FileManagerEntries::write(executable, home / "other");
                    fs::create_directories(dataHome);
                    fs::create_symlink(home / "other" / "kio", dataHome / "kio");
                },
                EntriesStatus::notInstalled },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Links and modes from the previous case must not leak into the next one, so the home
            // is emptied and made again.
            fs::remove_all(home);
            fs::create_directories(home);
            c.arrange();
            EXPECT_EQ(FileManagerEntries::status(executable, dataHome), c.expected);
        }
    }

    // A path Nemo cannot start leaves its entry out: one of ours there is not what installing
    // writes, and installing takes it away.
    TEST_F(EntriesStatusTest, AnEntryNoLongerWrittenNeedsUpdate)
    {
        // The folder's name contains %F, which Nemo would read as a placeholder for files, so no
        // Nemo entry is written for this program.
        const fs::path percent = home / "100%F" / "tarnquill-sender";
        write();
        // The first write left a Nemo entry for the ordinary path; this one has to delete it. Two
        // entries then make a complete installation for this program.
        FileManagerEntries::write(percent, dataHome);
        EXPECT_FALSE(fs::exists(nemo()));
        EXPECT_EQ(FileManagerEntries::status(percent, dataHome), EntriesStatus::current);

        write();
        const std::string nemoText = readText(nemo());
        FileManagerEntries::write(percent, dataHome);
        // Puts back our own marked Nemo entry after the write removed it. Unlike a foreign file in
        // that place, it makes the status outdated.
        writeText(nemo(), nemoText);
        EXPECT_EQ(FileManagerEntries::status(percent, dataHome), EntriesStatus::needsUpdate);
    }

    TEST_F(EntriesStatusTest, RunningProgramWithoutEntriesIsNotInstalled)
    {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        // Without arguments the data folder comes from the environment, here the sandbox's, where
        // nothing has been written.
        EXPECT_EQ(FileManagerEntries::status(), EntriesStatus::notInstalled);
        ::unsetenv("XDG_DATA_HOME");
    }

} // namespace
} // namespace vellisto::testing
