// Every transfer leaves one record in the history where it ends, on both routes and in each of
// the ways it can end; the start screen lists the last few, the newest first.

#include "ControllerFixture.h"

#include "controller/TransferLine.h"

namespace vellisto::testing {
namespace {

    using Outcome = TransferRecord::Outcome;

    // Drives the controller against substitute services and reads the records it leaves in
    // services->history. The local route is played through a scripted receiver, the package route
    // by ending the sharing by hand. Tests settle before counting records, so that one written
    // late, or written twice, shows up in the count.
    class TransferHistoryRecordTest : public ControllerTest {
    protected:
        // Queues the replies and makes the phone visible before launching, so the whole
        // conversation is in place when the sender starts looking. Replies are moved out of the
        // by-value vector.
        void sendToPhone(const std::filesystem::path& folder, std::vector<ReceiverReply> replies)
        {
            auto phone = services->receiver("Phone");
            for (auto& r : replies)
                phone->reply(std::move(r));
            services->visible = { service("Phone") };
            sender->launch({ "--local-network", folder.string() });
        }
    };

    TEST_F(TransferHistoryRecordTest, EachLocalTransferLeavesOneRecordOfHowItEnded)
    {
        // Two books are in the library, but the phone asks for item 0 only; its closing reply
        // counts one added and one already there.
        FolderTransferTotals totals;
        totals.added = 1;
        totals.existing = 1;
        auto folder = library({ 10, 20 });

        sendToPhone(folder, { statusReply("accepted"), request(0), finishedReply(totals) });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        settle();
        ASSERT_EQ(services->history.size(), 1u);
        // A reference into the history, so it is read only before the next retry appends another
        // record.
        const auto& sent = services->history.back();
        EXPECT_EQ(sent.route, TransferRecord::Route::localNetwork);
        EXPECT_EQ(sent.outcome, Outcome::sent);
        EXPECT_EQ(sent.device, "Phone");
        EXPECT_EQ(sent.root, "Library");
        EXPECT_EQ(sent.totals, (TransferRecord::Totals { .added = 1, .existing = 1 }));
        EXPECT_FALSE(sent.failure);
        // A time left at the clock's epoch would be decades back and fail here.
        EXPECT_LE(std::chrono::system_clock::now() - sent.when, std::chrono::minutes(1));
        EXPECT_EQ(transferLine(sent), "“Library” to “Phone”: " + totals.summary());

        // Queued before the retry, which sends the same folder again without being given it.
        services->receiver("Phone")->reply(statusReply("declined"));
        sender->retry();
        // A declined offer also ends in the finished step, so only the record's outcome and its
        // absent totals tell it from a sent one.
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        settle();
        ASSERT_EQ(services->history.size(), 2u);
        EXPECT_EQ(services->history.back().outcome, Outcome::declined);
        EXPECT_FALSE(services->history.back().totals);

        // No device: the failure's text, and no device named.
        services->visible.clear();
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        settle();
        ASSERT_EQ(services->history.size(), 3u);
        const auto& failed = services->history.back();
        EXPECT_EQ(failed.outcome, Outcome::failed);
        EXPECT_FALSE(failed.device);
        EXPECT_EQ(failed.failure, sender->detail());
        EXPECT_EQ(transferLine(failed), "“Library”: failed. " + sender->detail());

        // Stopped while the device has the offer: once, as stopped, with the device.
        services->visible = { service("Phone") };
        // The earlier replies are used up and none is queued now, so the offer stays unanswered
        // and the step holds at awaitingConfirmation until the stop.
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::awaitingConfirmation));
        sender->stop();
        settle();
        ASSERT_EQ(services->history.size(), 4u);
        EXPECT_EQ(services->history.back().outcome, Outcome::stopped);
        EXPECT_EQ(services->history.back().device, "Phone");
    }

    TEST_F(TransferHistoryRecordTest, EachPackageFileEndIsRecorded)
    {
        // Pairs the way the sharing ends with the outcome expected in the record; shared is
        // recorded as saved.
        struct Case {
            std::string_view name;
            SharingService::End end;
            Outcome outcome;
        };
        const Case cases[] = {
            { .name = "saved", .end = SharingService::End::shared, .outcome = Outcome::saved },
            { .name = "cancelled", .end = SharingService::End::cancelled, .outcome = Outcome::cancelled },
            { .name = "failed", .end = SharingService::End::failed, .outcome = Outcome::failed },
        };
        auto folder = library({ 10 });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The cases share one sender and one history, so clearing it keeps the expected size
            // at 1 for each.
            services->history.clear();
            sender->sendSelection(folder, Route::packageFile);
            // The sharing has to be under way before the test can end it.
            ASSERT_TRUE(runUntilStep(Step::Kind::sharing));
            services->sharing->end(c.end);
            settle();
            ASSERT_EQ(services->history.size(), 1u);
            EXPECT_EQ(services->history.back().route, TransferRecord::Route::packageFile);
            EXPECT_EQ(services->history.back().outcome, c.outcome);
            EXPECT_EQ(services->history.back().root, "Library");
            EXPECT_FALSE(services->history.back().device);
        }
    }

    TEST_F(TransferHistoryRecordTest, NothingIsRecordedWithoutATransfer)
    {
        // Two items are refused before anything starts; pairing fails on its own screen.
        sender->launch({ "--local-network", "a", "b" });
        services->keyError = std::make_exception_ptr(std::runtime_error("no keyring"));
        sender->showPairing();
        // Gives a wrongly written record time to appear before the history is checked for being
        // empty.
        settle();
        EXPECT_TRUE(services->history.empty());
    }

    TEST_F(TransferHistoryRecordTest, TheStartScreenListsTheLastFewNewestFirst)
    {
        // Appended oldest first, Book 0 to Book 6, and more of them than the start screen lists.
        for (int i = 0; i < 7; ++i) {
            TransferRecord record;
            record.root = "Book " + std::to_string(i);
            record.outcome = Outcome::saved;
            services->history.push_back(record);
        }
        sender->showSetup();
        const auto& recent = sender->recentTransfers();
        ASSERT_EQ(recent.size(), FolderSender::recentTransferCount);
        EXPECT_EQ(recent.front().root, "Book 6");
        // Counting back from Book 6, the list is 6, 5, 4, 3, 2, so this holds only while
        // recentTransferCount is 5.
        EXPECT_EQ(recent.back().root, "Book 2");
        // The state handed to observers must carry the same list as the accessor.
        EXPECT_EQ(sender->state().recentTransfers, recent);
    }

} // namespace
} // namespace vellisto::testing
