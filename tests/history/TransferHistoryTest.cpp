// The history file: records round-trip, the file keeps only the last records, two programs may
// append at once, and damage costs only the damaged lines.

#include "history/TransferHistory.h"

#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellisto::testing {
namespace {

    // The time is fixed at 2024-05-01 09:30 UTC, so records built with the same arguments compare
    // equal and their stored text can be spelled out in a test.
    TransferRecord record(std::string root, TransferRecord::Outcome outcome = TransferRecord::Outcome::saved)
    {
        TransferRecord r;
        r.when
            = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(9) + std::chrono::minutes(30);
        r.route = TransferRecord::Route::packageFile;
        r.root = std::move(root);
        r.outcome = outcome;
        return r;
    }

    // Returns the raw lines without judging them, so a test can compare what is stored with what
    // `read` accepts. A last line without a newline counts too.
    std::vector<std::string> lines(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }

    std::vector<std::string> roots(const std::vector<TransferRecord>& records)
    {
        std::vector<std::string> names;
        for (const auto& r : records)
            names.push_back(r.root);
        return names;
    }

    TEST(TransferHistoryTest, RecordsRoundTripInTheirStoredForm)
    {
        Sandbox sandbox;
        TransferRecord sent = record("Книги «Лето»", TransferRecord::Outcome::sent);
        sent.route = TransferRecord::Route::localNetwork;
        sent.device = "iPad";
        // In the order of the stored keys: 3 added, 1 restored, 40 existing, 2 failed, 5 skipped,
        // 0 stopped.
        sent.totals = TransferRecord::Totals { 3, 1, 40, 2, 5, 0 };
        TransferRecord failed = record("Books", TransferRecord::Outcome::failed);
        failed.failure = "The selected item wasn’t found.";

        // Neither of the two parent folders is assumed to exist, so the first `append` has to make
        // them.
        TransferHistory history(sandbox / "state" / "tarnquill-sender" / "history.jsonl");
        EXPECT_TRUE(history.read().empty()); // nothing yet, not an error
        history.append(sent);
        history.append(failed);
        EXPECT_EQ(history.read(), (std::vector<TransferRecord> { sent, failed }));
        // A limit picks the newest records, not the first ones in the file.
        EXPECT_EQ(history.read(1), (std::vector<TransferRecord> { failed }));

        // Pins the exact text, including key order and an explicit null for an absent failure,
        // because files already on disk must stay readable.
        EXPECT_EQ(lines(history.file()).front(),
            R"({"when":"2024-05-01T09:30:00Z","route":"localNetwork","device":"iPad","root":"Книги «Лето»",)"
            R"("outcome":"sent","totals":{"added":3,"restored":1,"existing":40,"failed":2,"skipped":5,"stopped":0},)"
            R"("failure":null})");
        // Private to the user, like the folder made for it.
        struct stat status { };
        ASSERT_EQ(::stat(history.file().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(history.file().parent_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }

    TEST(TransferHistoryTest, OnlyTheLastRecordsAreKept)
    {
        Sandbox sandbox;
        TransferHistory history(sandbox / "history.jsonl", 10);
        // With 25 records and room for 10, numbers 0 to 14 are dropped and 15 to 24 remain, oldest
        // first.
        for (int i = 0; i < 25; ++i)
            history.append(record(std::to_string(i)));
        auto kept = history.read();
        ASSERT_EQ(kept.size(), 10u);
        EXPECT_EQ(kept.front().root, "15");
        EXPECT_EQ(kept.back().root, "24");
        // Counts lines in the file itself, since `read` returning 10 records would not show that
        // the file was trimmed.
        EXPECT_EQ(lines(history.file()).size(), 10u);
        // The trim leaves nothing beside the history but its lock.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.root()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string> { "history.jsonl", "history.jsonl.lock" }));
        EXPECT_EQ(TransferHistory::maximumRecords, 1000u);
    }

    TEST(TransferHistoryTest, ProgramsAppendingAtOnceLoseNothing)
    {
        // Several processes append at once; with a bound that they pass many times over, each
        // trim must keep the others' lines whole and in place.
        struct Case {
            std::string_view name;
            std::size_t maximum;
        };
        // Four programs with 60 records each make 240 lines. The first bound leaves room for all
        // of them, the second is passed several times over.
        const Case cases[] = {
            { .name = "unbounded", .maximum = 10'000 },
            { .name = "trimmed all along", .maximum = 50 },
        };
        constexpr int programs = 4;
        constexpr int each = 60;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Sandbox sandbox;
            TransferHistory history(sandbox / "history.jsonl", c.maximum);
            std::vector<pid_t> children;
            for (int p = 0; p < programs; ++p) {
                pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    int status = 0;
                    // An exception must not leave the child's block, or the forked copy would
                    // carry on inside the test framework. It becomes exit status 1, which the
                    // parent checks below.
                    try {
                        for (int i = 0; i < each; ++i)
                            history.append(record(std::to_string(p) + "-" + std::to_string(i)));
                    } catch (...) {
                        status = 1;
                    }
                    ::_exit(status);
                }
                children.push_back(child);
            }
            // Waiting starts only after all the children are running, as waiting inside the loop
            // above would make them append one after another.
            for (pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            const auto stored = lines(history.file());
            const auto records = history.read();
            // That is 240 for the first case and 50 for the trimmed one.
            const std::size_t expected = std::min<std::size_t>(programs * each, c.maximum);
            EXPECT_EQ(stored.size(), expected);
            // `read` skips lines it can't parse, so a count equal to the number of stored lines
            // means that no two writes were mixed together.
            ASSERT_EQ(records.size(), expected); // every line whole
            // Each program's records stay in its own order, and with room for all, every one is there.
            std::map<std::string, int> last;
            for (const auto& name : roots(records)) {
                // A root such as "2-17" stands for program 2 and its record 17.
                auto dash = name.find('-');
                int number = std::stoi(name.substr(dash + 1));
                auto program = name.substr(0, dash);
                // The first record seen of a program has nothing to be compared with, and after a
                // trim it can have any number.
                if (last.contains(program)) {
                    EXPECT_GT(number, last[program]) << name;
                }
                last[program] = number;
            }
            // Only the untrimmed case can ask for this, since trimming may remove all of one
            // program's records. Here 240 records with strictly rising numbers, none above 59,
            // mean that none is missing or doubled.
            if (c.maximum >= programs * each) {
                for (int p = 0; p < programs; ++p)
                    EXPECT_EQ(last[std::to_string(p)], each - 1);
            }
        }
    }

    TEST(TransferHistoryTest, DamagedLinesCostOnlyThemselves)
    {
        Sandbox sandbox;
        TransferHistory history(sandbox / "history.jsonl");
        history.append(record("first"));
        {
            // The inner block closes the stream, so the damaged text has reached the file before
            // `read` opens it.
            std::ofstream out(history.file(), std::ios::app);
            // Five kinds of damage in turn: text that isn't JSON, an unknown route, a total given
            // as a string, a time that can't be parsed, and a line that breaks off without a
            // newline.
            out << "not json\n"
                << R"({"when":"2024-05-01T09:30:00Z","route":"carrier pigeon","device":null,"root":"x",)"
                << R"("outcome":"sent","totals":null,"failure":null})" << '\n'
                << R"({"when":"2024-05-01T09:30:00Z","route":"packageFile","device":null,"root":"x",)"
                << R"("outcome":"sent","totals":{"added":"3"},"failure":null})" << '\n'
                << R"({"when":"yesterday","route":"packageFile","device":null,"root":"x",)"
                << R"("outcome":"saved","totals":null,"failure":null})" << '\n'
                << R"({"when":"2024-05-01T09:30:00Z","route":"packageFile")"; // cut short by a crash
        }
        EXPECT_EQ(roots(history.read()), (std::vector<std::string> { "first" }));
        // The next record starts a line of its own.
        history.append(record("after"));
        // If the new record were simply added to the unfinished last line, the two would form one
        // unreadable line and "after" would be lost.
        EXPECT_EQ(roots(history.read()), (std::vector<std::string> { "first", "after" }));
    }

    TEST(TransferHistoryTest, AHistoryThatCannotBeWrittenSaysWhich)
    {
        Sandbox sandbox;
        // A regular file takes the place of the parent folder, so neither the folder nor the
        // history inside it can be created.
        sandbox.file("blocked", "a file where the folder should be");
        TransferHistory history(sandbox / "blocked" / "history.jsonl");
        try {
            history.append(record("x"));
            FAIL() << "appended below a file";
        } catch (const std::system_error& error) {
            // The system's own error code has to reach the caller, here the one for a path
            // component that is not a folder.
            EXPECT_EQ(error.code(), std::errc::not_a_directory);
        }
    }

} // namespace
} // namespace vellisto::testing
