// Sending to several devices at once: one scan and one offer, a conversation per device, each
// device's own phase, progress and result, and the whole send's end.

#include "ControllerFixture.h"

namespace vellisto::testing {
namespace {

    using Phase = DeviceTransfer::Phase;

    // Expected text for a device whose fake receiver refuses the connection. The case tables hold
    // std::string, so they convert it explicitly.
    constexpr std::string_view interrupted = "The connection was interrupted. Try sending again.";

    // Totals with `added` set and the other fields at their defaults. The same value goes into a
    // receiver's final reply and into the summary text expected from it, so the two cannot drift
    // apart.
    FolderTransferTotals added(std::int64_t books)
    {
        FolderTransferTotals totals;
        totals.added = books;
        return totals;
    }

    class SeveralDevicesTest : public ControllerTest {
    protected:
        // Queues a whole conversation before the send begins: acceptance, a request for each book
        // by index, then the end. With books = 2 the replies are accepted, request 0, request 1,
        // and finished with added = 2. The count should match the folder's, since the indices
        // refer to its books. Asking for the same name again gives the same receiver, so a later
        // call queues a second conversation on it.
        std::shared_ptr<FakeReceiver> takesAll(const std::string& name, std::int64_t books)
        {
            auto receiver = services->receiver(name);
            receiver->reply(statusReply("accepted"));
            for (std::int64_t i = 0; i < books; ++i)
                receiver->reply(request(i));
            receiver->reply(finishedReply(added(books)));
            return receiver;
        }

        // The name must be in the current send's list. The reference points into the sender's own
        // list, so the tests look the device up again after each wait instead of keeping it.
        const DeviceTransfer& device(const std::string& name)
        {
            const auto& devices = sender->devices();
            auto found
                = std::find_if(devices.begin(), devices.end(), [&](const DeviceTransfer& d) { return d.name == name; });
            EXPECT_NE(found, devices.end()) << name;
            return *found;
        }

        // Keeps the sender's order and any repeats, so comparing the result checks order and
        // uniqueness as well as membership.
        std::vector<std::string> names()
        {
            std::vector<std::string> result;
            for (const auto& d : sender->devices())
                result.push_back(d.name);
            return result;
        }

        // Searches for itself instead of calling device(), because the name may not be in the list
        // yet while the send is starting. Here that means "keep waiting", whereas device() would
        // record a test failure.
        bool runUntilPhase(const std::string& name, Phase phase)
        {
            return runUntil([&] {
                const auto& devices = sender->devices();
                return std::any_of(devices.begin(), devices.end(),
                    [&](const DeviceTransfer& d) { return d.name == name && d.phase == phase; });
            });
        }
    };

    TEST_F(SeveralDevicesTest, EachNamedDeviceEndsOnItsOwnAndTheSelectionIsScannedOnce)
    {
        // The two books make 301'000 bytes, the total expected for each device below.
        auto folder = library({ 1000, 300'000 });
        auto anna = takesAll("Anna", 2);
        services->receiver("Boris")->reply(statusReply("declined"));
        services->receiver("Closed")->refuses = true;
        // "Other" is visible but not named, and "Away" is named but not visible, so the test
        // covers a mismatch in both directions.
        services->visible = { service("Anna"), service("Boris"), service("Closed"), service("Other") };

        // "Anna" is named twice and must still get one entry and one conversation; her script
        // holds replies for one only.
        sender->sendToDevices(folder, DeviceChoice { .names = { "Closed", "Anna", "Boris", "Away", "Anna" } });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        settle();

        // In the order named, each once; a device that is not found fails on its own.
        EXPECT_EQ(names(), (std::vector<std::string> { "Closed", "Anna", "Boris", "Away" }));
        struct Case {
            std::string name;
            Phase phase;
            std::string detail;
            std::int64_t transferred;
        };
        const Case cases[] = {
            { "Closed", Phase::failed, std::string(interrupted), 0 },
            { "Anna", Phase::sent, added(2).summary(), 301'000 },
            { "Boris", Phase::declined, "The device declined the transfer.", 0 },
            { "Away", Phase::failed, "Not found on the network.", 0 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto& d = device(c.name);
            EXPECT_EQ(d.phase, c.phase);
            EXPECT_EQ(d.detail, c.detail);
            EXPECT_EQ(d.transferredBytes, c.transferred);
            // The total is the whole selection even for a device that was never reached, such as
            // "Away".
            EXPECT_EQ(d.totalBytes, 301'000);
            EXPECT_FALSE(d.currentBook);
        }
        // Only Anna counts as sent; declined, failed and missing devices stay in the 4.
        EXPECT_EQ(sender->detail(), "Sent to 1 of 4 devices.");
        // One device declining does not make the whole send a declined one.
        EXPECT_FALSE(sender->step().get<Step::finished>()->declined);
        // The overall total counts the selection once per device, 1'204'000 bytes, while only
        // Anna's 301'000 were transferred. A finished send can therefore stay below its total.
        EXPECT_EQ(sender->totalBytes(), 4 * 301'000);
        EXPECT_EQ(sender->transferredBytes(), 301'000);
        EXPECT_EQ(services->scans(), 1u);
        EXPECT_EQ(services->receiver("Other")->connections, 0);

        // One offer, the same for every device that heard it.
        auto boris = services->receiver("Boris");
        // A receiver's recorded offer and counts are read under its mutex. Taking both in one
        // scoped_lock avoids a deadlock over their order.
        std::scoped_lock lock(anna->mutex, boris->mutex);
        ASSERT_TRUE(anna->offer && boris->offer);
        EXPECT_EQ(anna->offer->sourceID, boris->offer->sourceID);
        EXPECT_EQ(anna->offer->files.size(), 2u);
        EXPECT_EQ(anna->cancelled, 1) << "each connection is closed at its end";
        EXPECT_EQ(boris->cancelled, 1);
    }

    TEST_F(SeveralDevicesTest, EveryPairedDeviceFoundIsSentToAndAnUnpairedOneIsLeftOut)
    {
        auto folder = library({ 10, 20 });
        // "Zed" is set up and made visible before "Amy", so the order expected below must come
        // from the sender's sorting and not from the order of discovery.
        takesAll("Zed", 2);
        takesAll("Amy", 2);
        // With `all`, a device that refuses is dropped from the list. A device chosen by name
        // stays in it as failed, as "Closed" does in the test above.
        services->receiver("Stranger")->refuses = true;
        services->visible = { service("Zed"), service("Stranger"), service("Amy") };

        sender->sendToDevices(folder, DeviceChoice { .all = true, .names = {} });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(names(), (std::vector<std::string> { "Amy", "Zed" }));
        EXPECT_EQ(device("Amy").phase, Phase::sent);
        EXPECT_EQ(device("Zed").phase, Phase::sent);
        // "Stranger" is missing from the count too: 2 of 2, not 2 of 3.
        EXPECT_EQ(sender->detail(), "Sent to 2 of 2 devices.");
        // The connections made to authenticate are the ones the books go through.
        EXPECT_EQ(services->receiver("Amy")->connections, 1);
    }

    TEST_F(SeveralDevicesTest, NoPairedDeviceOrEveryDeviceFailingFailsTheSend)
    {
        auto folder = library({ 10 });
        services->receiver("Stranger")->refuses = true;
        services->visible = { service("Stranger") };
        sender->sendToDevices(folder, DeviceChoice { .all = true, .names = {} });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_TRUE(sender->detail().starts_with("No paired device found."));
        // Lets the failed send wind down before the same sender starts another.
        settle();

        // The same refusing device is now named, so it gets an entry of its own. With no device
        // sent to, the step is failed; a single success would have made it finished.
        sender->sendToDevices(folder, DeviceChoice { .names = { "Stranger", "Away" } });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), "The transfer failed on every device.");
        // The general text does not replace the device's own reason, which stays readable in the
        // list.
        EXPECT_EQ(device("Stranger").detail, interrupted);
    }

    TEST_F(SeveralDevicesTest, ADeviceThatIsSlowToAnswerHoldsUpNoOther)
    {
        auto folder = library({ 1000, 2000 });
        takesAll("Fast", 2);
        auto slow = services->receiver("Slow"); // answers nothing until told
        services->visible = { service("Fast"), service("Slow") };
        sender->sendToDevices(folder, DeviceChoice { .names = { "Fast", "Slow" } });

        // "Slow" has sent no reply at this point, so reaching this phase shows that the two
        // conversations do not wait for each other.
        ASSERT_TRUE(runUntilPhase("Fast", Phase::sent));
        EXPECT_EQ(device("Slow").phase, Phase::awaitingConfirmation);
        EXPECT_EQ(device("Fast").transferredBytes, 3000);
        EXPECT_FALSE(sender->step().is<Step::finished>()) << "the send ends with its last device";

        // The conversation is continued by hand and left without a finished reply, which holds
        // "Slow" in the sending phase for the checks below.
        slow->reply(statusReply("accepted"));
        slow->reply(request(1));
        // 2000 bytes is the whole of book 1, the only one requested. Having sent every requested
        // byte does not end the device's transfer; the finished reply does.
        ASSERT_TRUE(runUntil([&] { return device("Slow").transferredBytes == 2000; }));
        EXPECT_EQ(device("Slow").phase, Phase::sending);
        // Index 1 is shown as "book 2 of 2": the position in the selection, although it is the
        // first book this device asked for.
        EXPECT_EQ(device("Slow").currentBook, (CurrentBook { 1, 2 }));
        EXPECT_EQ(device("Slow").detail, "Sending book 2 of 2");
        EXPECT_TRUE(sender->step().is<Step::sending>());
        // The sum over both devices: 3000 to "Fast" and 2000 to "Slow".
        EXPECT_EQ(sender->transferredBytes(), 5000);
        auto totals = added(1);
        totals.existing = 1; // the book it did not ask for
        slow->reply(finishedReply(totals));
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(sender->detail(), "Sent to 2 of 2 devices.");
    }

    TEST_F(SeveralDevicesTest, StopEndsEveryDeviceStillGoingAndClosesItsConnection)
    {
        auto folder = library({ 1000 });
        takesAll("Done", 1);
        auto waiting = services->receiver("Waiting");
        services->visible = { service("Done"), service("Waiting") };
        sender->sendToDevices(folder, DeviceChoice { .names = { "Done", "Waiting" } });
        ASSERT_TRUE(runUntilPhase("Done", Phase::sent));
        // Both waits come before the stop, so that it meets one device already finished and one
        // still waiting for an answer.
        ASSERT_TRUE(runUntilPhase("Waiting", Phase::awaitingConfirmation));

        sender->stop();
        settle();
        // A stopped send ends as finished with its own text, not as failed, although one of its
        // devices is marked failed.
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        EXPECT_EQ(device("Done").phase, Phase::sent);
        EXPECT_EQ(device("Waiting").phase, Phase::failed);
        EXPECT_EQ(device("Waiting").detail, "Stopped.");
        std::lock_guard lock(waiting->mutex);
        // The stop closes the open connection exactly once.
        EXPECT_EQ(waiting->cancelled, 1);
    }

    // Each device's end is a record of its own: its name, and its totals, its failure or how it
    // was stopped; a send that fails before any device is chosen is one record, without one.
    TEST_F(SeveralDevicesTest, EachDeviceEndsWithARecordOfItsOwnInTheHistory)
    {
        using Outcome = TransferRecord::Outcome;
        auto folder = library({ 1000 });
        takesAll("Anna", 1);
        services->receiver("Boris")->reply(statusReply("declined"));
        services->receiver("Closed")->refuses = true;
        auto waiting = services->receiver("Waiting"); // answers nothing: still going at the stop
        services->visible = { service("Anna"), service("Boris"), service("Closed"), service("Waiting") };

        sender->sendToDevices(folder, DeviceChoice { .names = { "Anna", "Boris", "Closed", "Away", "Waiting" } });
        // These devices must have reached their own ends before the stop, leaving "Waiting" as the
        // one it interrupts.
        ASSERT_TRUE(runUntilPhase("Anna", Phase::sent));
        ASSERT_TRUE(runUntilPhase("Boris", Phase::declined));
        ASSERT_TRUE(runUntilPhase("Closed", Phase::failed));
        ASSERT_TRUE(runUntilPhase("Waiting", Phase::awaitingConfirmation));
        sender->stop();
        settle();

        struct Case {
            std::string device;
            Outcome outcome;
            std::optional<std::string> failure;
            std::optional<TransferRecord::Totals> totals;
        };
        // Totals come only with sent and a failure text only with failed; declined and stopped
        // carry neither. The history tells a stopped device from a failed one, while the device
        // list shows both as Phase::failed.
        const Case cases[] = {
            { "Anna", Outcome::sent, std::nullopt, TransferRecord::Totals { .added = 1 } },
            { "Boris", Outcome::declined, std::nullopt, std::nullopt },
            { "Closed", Outcome::failed, std::string(interrupted), std::nullopt },
            { "Away", Outcome::failed, "Not found on the network.", std::nullopt },
            { "Waiting", Outcome::stopped, std::nullopt, std::nullopt },
        };
        // With as many records as cases and each name found below, every device has exactly one
        // record.
        ASSERT_EQ(services->history.size(), std::size(cases));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.device);
            // Looked up by name, so the test does not depend on the order in which the devices
            // ended.
            auto found = std::find_if(services->history.begin(), services->history.end(),
                [&](const TransferRecord& r) { return r.device == c.device; });
            ASSERT_NE(found, services->history.end());
            EXPECT_EQ(found->outcome, c.outcome);
            EXPECT_EQ(found->failure, c.failure);
            EXPECT_EQ(found->totals, c.totals);
            EXPECT_EQ(found->route, TransferRecord::Route::localNetwork);
            // The record holds the folder's name, not its path.
            EXPECT_EQ(found->root, folder.filename().string());
        }

        // Leaves only the next send's record to be counted.
        services->history.clear();
        services->visible = {};
        sender->sendToDevices(folder, DeviceChoice { .all = true, .names = {} });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        settle();
        ASSERT_EQ(services->history.size(), 1u);
        EXPECT_FALSE(services->history.front().device);
        EXPECT_EQ(services->history.front().outcome, Outcome::failed);
    }

    TEST_F(SeveralDevicesTest, SeveralPickedFromTheListGetTheScannedSelectionAndSendAgainRepeatsThem)
    {
        auto folder = library({ 10 });
        services->visible = { service("A"), service("B"), service("C") };
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::choosing));
        // A copy, because choose() moves the sender on from the step that holds the list.
        const auto targets = sender->step().get<Step::choosing>()->targets;
        ASSERT_EQ(targets.size(), 3u);
        takesAll("A", 1);
        takesAll("C", 1);

        // Picked in reverse, so that C before A below shows the picked order is kept, unlike the
        // sorted order of a send to all.
        sender->choose(std::vector<Target> { targets[2], targets[0] });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(names(), (std::vector<std::string> { "C", "A" }));
        EXPECT_EQ(device("A").phase, Phase::sent);
        EXPECT_EQ(device("C").phase, Phase::sent);
        // The scan made for the launch serves both devices; choosing does not scan again.
        EXPECT_EQ(services->scans(), 1u);
        settle();

        // Fresh replies for the second round, in which C refuses, so the results must come from a
        // new conversation with each device.
        takesAll("A", 1);
        services->receiver("C")->refuses = true;
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(names(), (std::vector<std::string> { "C", "A" }));
        EXPECT_EQ(device("C").phase, Phase::failed);
        EXPECT_EQ(sender->detail(), "Sent to 1 of 2 devices.");
        // Sending again scans the folder anew, once for both devices.
        EXPECT_EQ(services->scans(), 2u);
        settle();

        // A send to one device shows no device list.
        sender->showSetup();
        EXPECT_TRUE(sender->devices().empty());
    }

} // namespace
} // namespace vellisto::testing
