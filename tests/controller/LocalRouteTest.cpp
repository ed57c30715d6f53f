// The local-network route: discovery, authentication in parallel, the conversation with one
// receiver, streaming with change detection, and the choice among several receivers.

#include "ControllerFixture.h"

#include "discovery/AvahiError.h"
#include "platform/TransferError.h"

#include <sys/stat.h>

namespace vellisto::testing {
namespace {

    constexpr std::string_view unsupported = "The device sent an unsupported response.";
    constexpr std::string_view noDevice
        = "No paired device found. Open Deduz avev Avi in Tarnquill on your iPhone or iPad. Check that both devices "
          "are on the same network and allow local network access.";

    // Totals for a finished reply. The sender checks them against the number of books it offered,
    // so the arguments must fit the library of the test: with six books, added(6) is accepted,
    // while added(5) and added(6, 1) end as an unsupported response.
    FolderTransferTotals added(std::int64_t books, std::int64_t skipped = 0)
    {
        FolderTransferTotals totals;
        totals.added = books;
        totals.skipped = skipped;
        return totals;
    }

    class LocalRouteTest : public ControllerTest {
    protected:
        // Sends `folder` to the one visible receiver "Phone" with the given replies queued.
        std::shared_ptr<FakeReceiver> sendTo(const std::filesystem::path& folder, std::vector<ReceiverReply> replies)
        {
            // The name is the key to the fake: asking for "Phone" again gives the same receiver,
            // so hooks and flags a test sets beforehand are in force here. A test that wants fresh
            // counters and an empty reply queue clears services->receivers first.
            auto phone = services->receiver("Phone");
            for (auto& r : replies)
                phone->reply(std::move(r));
            // This replaces the list of visible services, it does not add to it. With a single
            // paired receiver the sender goes on without a choosing step, which is why the callers
            // can wait directly for the end of the conversation.
            services->visible = { service("Phone") };
            sender->launch({ "--local-network", folder.string() });
            return phone;
        }

        std::vector<std::uint8_t> contents(const std::filesystem::path& file)
        {
            std::ifstream in(file, std::ios::binary);
            // The empty braces are the end-of-stream iterator. A file that cannot be opened reads
            // as an empty vector, so a wrong path shows up as a failed comparison and not as an
            // exception.
            return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
        }
    };

    TEST_F(LocalRouteTest, OneReceiverGetsTheRequestedBooksAndTheSummaryIsShown)
    {
        // The second book is larger than one piece of 262,144 bytes and so has to be split. The
        // third, of 5 bytes, is never requested below, which makes the offered and the sent bytes
        // differ.
        auto folder = library({ 1000, 300'000, 5, 7 });
        FolderTransferTotals totals;
        // The three counts add up to the four books offered (2 + 1 + 1), as the sender requires,
        // although just three books were requested.
        totals.added = 2;
        totals.existing = 1;
        totals.stopped = 1;
        // The book the detail names, each time the detail changes.
        std::vector<std::optional<CurrentBook>> books;
        // The observer is added before the launch, because the expected list starts with the first
        // detail the sender sets.
        sender->addObserver([&](FolderSender::Field field) {
            if (field == FolderSender::Field::detail)
                books.push_back(sender->currentBook());
        });
        auto phone
            = sendTo(folder, { statusReply("accepted"), request(0), request(1), request(3), finishedReply(totals) });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        const std::vector<std::optional<CurrentBook>> named { std::nullopt, // looking
            std::nullopt, // confirm
            std::nullopt, // waiting
            CurrentBook { 0, 4 }, CurrentBook { 1, 4 }, CurrentBook { 3, 4 }, std::nullopt }; // the summary
        EXPECT_EQ(books, named);
        EXPECT_FALSE(sender->currentBook());
        // The text at the end comes from the receiver's totals, not from what the sender counted
        // while streaming.
        EXPECT_EQ(sender->detail(), totals.summary());
        // 1000 + 300,000 + 5 + 7 bytes were offered. The line below lacks the 5 bytes of the book
        // that was not requested, so a finished transfer need not reach its total.
        EXPECT_EQ(sender->totalBytes(), 301'012);
        EXPECT_EQ(sender->transferredBytes(), 301'007);

        std::lock_guard lock(phone->mutex);
        ASSERT_TRUE(phone->offer);
        EXPECT_EQ(phone->offer->files.size(), 4u);
        // The ID is worked out a second time from a new SourceFolder, so this holds only while the
        // same folder and key give the same ID.
        EXPECT_EQ(phone->offer->sourceID, SourceFolder(folder).offer(services->pairingKey).sourceID);
        // The stream opens with a single acceptance byte; the requested books follow it with
        // nothing in between.
        std::vector<std::uint8_t> expected { 0x01 };
        // Indexes in requests count from 0 and the file names from 1, so index 3 is "Book 4.epub".
        for (int i : { 0, 1, 3 }) {
            auto bytes = contents(folder / ("Book " + std::to_string(i + 1) + ".epub"));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(phone->received, expected);
        // The 300,000 bytes of the second book go out as 262,144 + 37,856. A piece never holds
        // bytes of two books: the 1000 bytes before and the 7 after stay on their own.
        EXPECT_EQ(phone->pieces, (std::vector<std::size_t> { 1, 1000, 262'144, 37'856, 7 }));
        // The connection is closed once after a successful transfer too, and the browser must have
        // ended as well.
        EXPECT_EQ(phone->cancelled, 1);
        EXPECT_EQ(services->browsing, 0);
        EXPECT_TRUE(std::find(steps.begin(), steps.end(), Step::Kind::awaitingConfirmation) != steps.end());
        EXPECT_TRUE(std::find(steps.begin(), steps.end(), Step::Kind::sending) != steps.end());
    }

    TEST_F(LocalRouteTest, ProgressComesEveryFourMiBAndAtTheEndOfEachBook)
    {
        // The ten extra bytes put the end of the book off the 4 MiB steps, so the last report can
        // come only from the end of the book.
        auto folder = library({ 9 * 1'048'576 + 10 });
        auto phone = sendTo(folder, { statusReply("accepted"), request(0), finishedReply(added(1)) });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_FALSE(sender->step().get<Step::finished>()->declined);
        // The first 0 is the state at the start. Then come 4 MiB and 8 MiB, and last the whole
        // book, although just 1 MiB and 10 bytes have gone out since the report before.
        EXPECT_EQ(transferred, (std::vector<std::int64_t> { 0, 4'194'304, 8'388'608, 9 * 1'048'576 + 10 }));
    }

    // A decline is a finished step and not a failed one; the declined flag is what tells it from a
    // completed transfer.
    TEST_F(LocalRouteTest, DeclineFinishesWithItsText)
    {
        auto folder = library({ 10 });
        ReceiverReply declined = statusReply("declined");
        declined.index = 4; // the other fields of a decline are not looked at
        auto phone = sendTo(folder, { declined });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(sender->detail(), "The device declined the transfer.");
        EXPECT_TRUE(sender->step().get<Step::finished>()->declined); // the tools' exit status
        std::lock_guard lock(phone->mutex);
        // Not even the acceptance byte goes out when the receiver declines.
        EXPECT_TRUE(phone->received.empty());
        EXPECT_EQ(phone->cancelled, 1);
    }

    TEST_F(LocalRouteTest, RepliesOutsideTheConversationAreUnsupported)
    {
        // With six books, 5 is the last valid index and 6 the first invalid one, and the totals
        // have to add up to 6. Ten bytes fit in one piece, so below the number of pieces equals
        // the number of books.
        auto folder = library({ 10, 10, 10, 10, 10, 10 });
        ReceiverReply acceptedWithIndex = statusReply("accepted");
        // Index 0 would be fine in a request. Here it is refused because it comes together with a
        // status.
        acceptedWithIndex.index = 0;
        ReceiverReply finishedWithIndex = finishedReply(added(6));
        // The totals themselves are right for six books, so the index alone makes this reply
        // unsupported.
        finishedWithIndex.index = 1;
        struct Case {
            std::string_view name;
            std::vector<ReceiverReply> replies;
            std::size_t piecesSent; // after the acceptance byte
        };
        // Requests may leave books out but must go upwards. In "repeated index" 0, 2 and 5 are
        // served, three pieces, and the second 2 ends the conversation; in "going back" book 3 is
        // served and 1 is refused. The pieces sent show that the sender stops at the bad reply and
        // not earlier.
        const Case cases[] = {
            { .name = "accepted with an index", .replies = { acceptedWithIndex }, .piecesSent = 0 },
            { .name = "no status at first", .replies = { request(0) }, .piecesSent = 0 },
            { .name = "another status", .replies = { statusReply("maybe") }, .piecesSent = 0 },
            { .name = "repeated index",
                .replies = { statusReply("accepted"), request(0), request(2), request(5), request(2) },
                .piecesSent = 3 },
            { .name = "going back", .replies = { statusReply("accepted"), request(3), request(1) }, .piecesSent = 1 },
            { .name = "index equal to the count", .replies = { statusReply("accepted"), request(6) }, .piecesSent = 0 },
            { .name = "negative index", .replies = { statusReply("accepted"), request(-1) }, .piecesSent = 0 },
            { .name = "request without index",
                .replies = { statusReply("accepted"), ReceiverReply {} },
                .piecesSent = 0 },
            { .name = "accepted twice",
                .replies = { statusReply("accepted"), statusReply("accepted") },
                .piecesSent = 0 },
            { .name = "finished without totals",
                .replies = { statusReply("accepted"), statusReply("finished") },
                .piecesSent = 0 },
            { .name = "totals not matching",
                .replies = { statusReply("accepted"), finishedReply(added(5)) },
                .piecesSent = 0 },
            { .name = "skipped not matching",
                .replies = { statusReply("accepted"), finishedReply(added(6, 1)) },
                .piecesSent = 0 },
            { .name = "finished with an index",
                .replies = { statusReply("accepted"), finishedWithIndex },
                .piecesSent = 0 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Without this, sendTo would get the receiver of the case before, and its pieces and
            // cancelled count would add up across the cases.
            services->receivers.clear();
            auto phone = sendTo(folder, c.replies);
            ASSERT_TRUE(runUntilStep(Step::Kind::failed));
            EXPECT_EQ(sender->detail(), unsupported);
            std::lock_guard lock(phone->mutex);
            // The acceptance byte is taken off the count. The test for an empty list comes first
            // because the size is unsigned: 0 - 1 would wrap to a huge number.
            std::size_t books = phone->pieces.empty() ? 0 : phone->pieces.size() - 1;
            EXPECT_EQ(books, c.piecesSent);
            EXPECT_EQ(phone->cancelled, 1);
        }
    }

    TEST_F(LocalRouteTest, BooksOfOnePieceAndJustOverAreVerifiedBeforeTheirLastPiece)
    {
        // The two sizes lie on either side of the piece limit: the first book fills one piece
        // exactly, the second needs one more byte.
        auto folder = library({ 262'144, 262'145 });
        auto phone = sendTo(folder, { statusReply("accepted"), request(0), request(1), finishedReply(added(2)) });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        std::lock_guard lock(phone->mutex);
        // After the acceptance byte the first book is a single piece, with no empty piece behind
        // it. The second is 262,144 + 1.
        EXPECT_EQ(phone->pieces, (std::vector<std::size_t> { 1, 262'144, 262'144, 1 }));
    }

    TEST_F(LocalRouteTest, BookChangedWhileStreamingFailsWithoutItsLastPiece)
    {
        // One byte over the piece size gives two pieces, which leaves a moment between them in
        // which the file can change.
        auto folder = library({ 262'145 });
        auto file = folder / "Book 1.epub";
        auto phone = sendTo(folder, { statusReply("accepted"), request(0), finishedReply(added(1)) });
        {
            std::lock_guard lock(phone->mutex);
            phone->onPiece = [file](std::size_t piece) {
                if (piece == 1) {
                    // Same size, new content and times: only the identity check can tell.
                    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                    // Opening for both reading and writing keeps the content; opening for writing
                    // alone would truncate the file. Offset 262,144 is the last of the 262,145
                    // bytes, so the put replaces that byte and the size stays the same.
                    out.seekp(262'144);
                    out.put('!');
                }
            };
        }
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), SourceFolder::changedFile().message);
        std::lock_guard lock(phone->mutex);
        // The one-byte second piece is missing. The receiver therefore never holds the complete
        // book when its content changed on the way.
        EXPECT_EQ(phone->pieces, (std::vector<std::size_t> { 1, 262'144 }));
        EXPECT_EQ(phone->cancelled, 1);
    }

    // A decline is enough for both halves, as the offer has reached the receiver by then and no
    // book needs to be sent.
    TEST_F(LocalRouteTest, TheOfferKeyIsThePairingKeyForFoldersAndTheSourceKeyForOneBook)
    {
        auto folder = library({ 10 });
        auto phone = sendTo(folder, { statusReply("declined") });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        // A folder is sent without the source key being loaded at all, so the count of 1 further
        // down belongs to the single book alone.
        EXPECT_EQ(services->sourceKeyLoads, 0);

        // A single book: a minimal valid PDF.
        auto pdf = sandbox / "Book.pdf";
        {
            // The inner scope closes the stream, so the whole PDF is in the file before the sender
            // scans it.
            std::ofstream out(pdf, std::ios::binary);
            out << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                   "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                   "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
                   "trailer<</Root 1 0 R>>\n%%EOF\n";
        }
        // A new fake is needed here: the old one already holds the offer for the folder, and the
        // check below must see the offer for the book.
        services->receivers.clear();
        phone = sendTo(pdf, { statusReply("declined") });
        ASSERT_TRUE(runUntilStep(Step::Kind::finished)) << sender->detail();
        EXPECT_EQ(services->sourceKeyLoads, 1);
        std::lock_guard lock(phone->mutex);
        ASSERT_TRUE(phone->offer);
        EXPECT_EQ(phone->offer->sourceID, SourceFolder(pdf).offer(services->sourceKey).sourceID);
    }

    // Two situations share one text: no service is visible at all, and a receiver is visible but
    // refuses the authentication.
    TEST_F(LocalRouteTest, NothingFoundOrNothingPairedFailsWithTheNoDeviceText)
    {
        auto folder = library({ 10 });
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), noDevice);
        EXPECT_EQ(services->browsing, 0);
        // Pairing is the way out; the selection itself can be sent.
        EXPECT_TRUE(sender->state().pairingMayHelp);
        EXPECT_TRUE(sender->state().canRetry);
        EXPECT_EQ(sender->state().arrivedLine, std::nullopt);

        // From here on a receiver is found but does not accept this sender. It counts as not
        // paired, and its connection must still be closed, which the last line checks.
        services->receiver("Phone")->refuses = true;
        services->visible = { service("Phone") };
        // A retry needs no arguments: it takes the selection and the local-network route of the
        // launch before.
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), noDevice);
        EXPECT_EQ(services->receiver("Phone")->cancelled, 1);
    }

    TEST_F(LocalRouteTest, ProgressNamesTheDeviceItsSpeedAndTimeLeftAndAFailureWhatArrived)
    {
        // Two large books make the speed measurable, and the third of 10 bytes is never requested,
        // so something is left to send in the last report.
        auto folder = library({ 2'000'000, 2'000'000, 10 });
        // sendTo looks up the same name, so the hook set on this fake is in place before the
        // launch.
        auto phone = services->receiver("Phone");
        {
            // Every piece the phone receives takes a second.
            std::lock_guard lock(phone->mutex);
            phone->onPiece = [now = clockMilliseconds](std::size_t) { *now += 1000; };
        }
        std::vector<SenderState> reported;
        // Progress is also reported while there is no text to show, for example when the line is
        // cleared. Those reports are left out, so front() and back() are the first and the last
        // visible line.
        sender->addObserver([&](FolderSender::Field field) {
            if (field == FolderSender::Field::progress && !sender->state().progressLine.empty())
                reported.push_back(sender->state());
        });
        // Two books arrive whole; then the phone answers what no sender understands.
        sendTo(folder, { statusReply("accepted"), request(0), request(1), statusReply("confused") });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), unsupported);

        ASSERT_GE(reported.size(), 2u);
        // The first report starts the measurement: no speed yet.
        EXPECT_EQ(reported.front().progressLine, "2.0 MB of 4.0 MB");
        // A speed needs two points in time. After the first book there is one, so the line shows
        // the amounts alone.
        EXPECT_EQ(reported.front().bytesPerSecond, 0);
        // The second book took eight pieces, eight seconds: 250 kB/s, and 10 bytes left.
        const auto& last = reported.back();
        // 2,000,000 bytes in pieces of 262,144 are eight pieces, and at a second each that is
        // 250,000 bytes per second. The 10 bytes left would take far less than a second and are
        // rounded up to 1, not down to 0. The line reads 4.0 of 4.0 MB because the amounts are
        // rounded too.
        EXPECT_EQ(last.deviceName, "Phone");
        EXPECT_EQ(last.bytesPerSecond, 250'000);
        EXPECT_EQ(last.secondsLeft, 1);
        EXPECT_EQ(last.progressLine, "4.0 MB of 4.0 MB · 250.0 kB/s · About 1 s left");
        EXPECT_EQ(last.booksOffered, 3);

        // The device name outlives the failure so that the message can say where the books went,
        // while the progress line is cleared.
        const auto& failed = sender->state();
        EXPECT_EQ(failed.deviceName, "Phone");
        // The count is of books sent whole, against the number offered, not the number requested.
        EXPECT_EQ(failed.arrivedLine, "2 of 3 books arrived");
        EXPECT_TRUE(failed.progressLine.empty());
        EXPECT_TRUE(failed.canRetry);
        // The receiver was reached and had accepted, so pairing again is not suggested, unlike in
        // the no-device case.
        EXPECT_FALSE(failed.pairingMayHelp);

        // Sending again starts from nothing.
        sender->retry();
        // Nothing is run between the retry and these checks: the old result is gone as soon as
        // retry() returns.
        EXPECT_EQ(sender->state().deviceName, std::nullopt);
        EXPECT_EQ(sender->state().arrivedLine, std::nullopt);
        EXPECT_EQ(sender->state().booksSent, 0);
    }

    TEST_F(LocalRouteTest, BrowseErrorIsShownAsItsOwnText)
    {
        auto folder = library({ 10 });
        // This error is there before the launch, so the browse fails from the start. The next test
        // covers a browse that fails later.
        services->browseError = std::make_exception_ptr(LocalizedError("Discovery is off."));
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), "Discovery is off.");
    }

    TEST_F(LocalRouteTest, BrowserFailingDuringTheBrowseIsShownAsItsOwnText)
    {
        // The discovery service goes away after the browse began, before or after a receiver
        // was seen: its own error is shown, not the no-device text, and nothing is connected.
        struct Case {
            std::string_view name;
            bool receiverSeen;
        };
        const Case cases[] = {
            { .name = "nothing seen", .receiverSeen = false },
            { .name = "a receiver seen", .receiverSeen = true },
        };
        auto folder = library({ 10 });
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto phone = services->receiver("Phone");
            // The sender should never get to this reply. If it connected after all, the run would
            // end as declined and the wait for the failed step below would not succeed.
            phone->reply(statusReply("declined"));
            services->visible.clear();
            if (c.receiverSeen)
                services->visible = { service("Phone") };
            {
                // The failure of the case before has to be cleared before the launch, or the new
                // browse would fail before it has begun to look.
                std::lock_guard lock(services->mutex);
                services->browseFailure = nullptr;
            }
            // The counter goes on across the cases, so the wait is for one more than before and
            // not for a fixed number.
            int browses = services->browses;
            sender->launch({ "--local-network", folder.string() });
            // The failure is set only once the browse is under way. Set earlier, it would not test
            // a service that goes away in the middle.
            ASSERT_TRUE(runUntil([&] { return services->browses == browses + 1; }));
            {
                std::lock_guard lock(services->mutex);
                services->browseFailure = std::make_exception_ptr(AvahiUnavailableError());
            }
            ASSERT_TRUE(runUntilStep(Step::Kind::failed));
            EXPECT_EQ(sender->detail(), avahiUnavailableText());
            EXPECT_EQ(services->browsing, 0);
            // Both cases use the same fake, so 0 here also means that seeing the receiver did not
            // lead to a connection before the browse ended.
            EXPECT_EQ(phone->connections, 0);
        }
    }

    TEST_F(LocalRouteTest, OneReceiverOnSeveralInterfacesCountsOnceAndTwelveIsTheLimit)
    {
        auto folder = library({ 10 });
        // A hanging start keeps a connection in authentication, so all twelve can be seen open at
        // the same time.
        for (int i = 0; i < 12; ++i)
            services->receiver("Phone " + std::to_string(i))->startHangs = true;
        // Twelve names on the interfaces 2 and 3 give 24 endpoints. Counted by endpoint this would
        // be over the limit; counted by name it is exactly twelve.
        std::vector<ServiceEndpoint> twelve;
        for (int i = 0; i < 12; ++i) {
            twelve.push_back(service("Phone " + std::to_string(i), 2));
            twelve.push_back(service("Phone " + std::to_string(i), 3));
        }
        // The second entry of "Phone 11" now differs in protocol as well as in interface, and
        // still belongs to the same device.
        twelve.back().protocol = IPProtocol::ipv6;
        services->visible = twelve;
        sender->launch({ "--local-network", folder.string() });
        // Twelve are accepted: every one of them is being authenticated.
        ASSERT_TRUE(runUntil([&] { return services->receiver("Phone 11")->connections == 1; }));
        // Hanging receivers do not hold up the others, which shows that the connections are
        // started side by side. One connection each also shows that the second interface was not
        // tried on its own.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(services->receiver("Phone " + std::to_string(i))->connections, 1) << i;
        // Nothing but the stop ends these connections, since their start never returns.
        sender->stop();
        settle();
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(services->receiver("Phone " + std::to_string(i))->cancelled, 1) << i;

        // A thirteenth name, not a further endpoint of a known one, is what goes over the limit.
        twelve.push_back(service("Phone 12"));
        services->visible = twelve;
        sender->retry();
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), "Too many Tarnquill devices were found on this network.");
        EXPECT_EQ(services->receiver("Phone 12")->connections, 0);
        EXPECT_EQ(services->browsing, 0);
    }

    TEST_F(LocalRouteTest, SeveralReceiversAreOfferedSortedAndThePickReconnects)
    {
        auto folder = library({ 10 });
        // The names are chosen for the order: compared byte by byte "Phone 10" would come first,
        // because of its capital and because 1 sorts before 2. The expected order ignores case and
        // compares the numbers by value, 2 before 10.
        services->receiver("Phone 10");
        services->receiver("phone 2");
        services->receiver("Unpaired")->refuses = true;
        services->visible = { service("Phone 10"), service("Unpaired"), service("phone 2") };
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::choosing));
        // A copy, not a reference: choose() replaces the step that owns the list, and both targets
        // are used after that.
        const std::vector<Target> targets = sender->step().get<Step::choosing>()->targets;
        ASSERT_EQ(targets.size(), 2u);
        EXPECT_EQ(deviceName(targets[0]), "phone 2");
        EXPECT_EQ(deviceName(targets[1]), "Phone 10");
        // The endpoints carry no interface, so one device is one entry.
        EXPECT_EQ(std::get<ServiceEndpoint>(targets[0].endpoint).interfaceIndex, -1);
        // The connections that served to authenticate are closed before the user is asked, so a
        // long wait at the choice holds none open.
        EXPECT_EQ(services->receiver("Phone 10")->cancelled, 1);
        EXPECT_EQ(services->receiver("phone 2")->cancelled, 1);
        EXPECT_EQ(sender->detail(), "Looking for a paired device…");

        // The replies are queued after the first connection has closed, so they are answered on
        // the one the pick opens.
        auto picked = services->receiver("Phone 10");
        picked->reply(statusReply("accepted"));
        picked->reply(request(0));
        picked->reply(finishedReply(added(1)));
        sender->choose(targets[1]);
        // The step and the text change within choose() itself, before anything else is run.
        EXPECT_TRUE(sender->step().is<Step::discovering>());
        EXPECT_EQ(sender->detail(), "Connecting to “Phone 10”…");
        ASSERT_TRUE(runUntilStep(Step::Kind::finished));
        EXPECT_EQ(sender->detail(), added(1).summary());
        // One connection was for the authentication and one for the pick, both closed. The
        // receiver that was not picked stays at its first.
        EXPECT_EQ(picked->connections, 2);
        EXPECT_EQ(picked->cancelled, 2);
        EXPECT_EQ(services->receiver("phone 2")->connections, 1);

        // Outside `choosing` a pick does nothing.
        sender->choose(targets[0]);
        EXPECT_TRUE(sender->step().is<Step::finished>());
    }

    TEST_F(LocalRouteTest, ShowSetupForgetsTheScannedFolderSoALaterPickDoesNothing)
    {
        auto folder = library({ 10 });
        // Two receivers are needed, because with one the sender would go on to send without
        // asking.
        services->visible = { service("A"), service("B") };
        services->receiver("A");
        services->receiver("B");
        sender->launch({ "--local-network", folder.string() });
        // The scan is in; the job goes on looking while the user returns to the start screen.
        ASSERT_TRUE(runUntil([&] { return sender->totalBytes() == 10; }));
        // This drops the folder but does not stop the job, so the search still arrives at the
        // choosing step below. The pick then has nothing to send and must leave the step as it is.
        sender->showSetup();
        ASSERT_TRUE(runUntilStep(Step::Kind::choosing));
        const auto target = sender->step().get<Step::choosing>()->targets.front();
        sender->choose(target);
        EXPECT_TRUE(sender->step().is<Step::choosing>());
        // Work that a pick had wrongly started would run here, before the connections are counted.
        settle();
        EXPECT_EQ(services->receiver("A")->connections, 1);
    }

    TEST_F(LocalRouteTest, APickThatCannotConnectFailsAsAnInterruptedConnection)
    {
        auto folder = library({ 10 });
        services->visible = { service("A"), service("B") };
        services->receiver("A");
        services->receiver("B");
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::choosing));
        auto target = sender->step().get<Step::choosing>()->targets.front();
        // The refusal starts after the authentication succeeded, otherwise "A" would not be among
        // the targets. A refusal at this point is told as an interrupted connection and not as a
        // missing device.
        services->receiver("A")->refuses = true;
        sender->choose(target);
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_EQ(sender->detail(), "The connection was interrupted. Try sending again.");
    }

    TEST_F(LocalRouteTest, StopDuringDiscoveryEndsTheBrowserAtOnce)
    {
        auto folder = library({ 10 });
        FolderSenderTimings slow;
        // The interval is much longer than the 2 seconds allowed below, so the browser can end in
        // time only through the stop and not by running out.
        slow.discoveryInterval = 10s;
        // The timings are handed over at creation, so the fixture's sender has to be replaced
        // before the launch.
        sender = FolderSender::create(host.runtime(), *services, *services, slow);
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntil([&] { return services->browsing == 1; }));
        sender->stop();
        ASSERT_TRUE(runUntil([&] { return services->browsing == 0; }, 2s));
        settle();
        // A stop ends in the finished step, not in failed, and its text invites another try.
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
    }

    TEST_F(LocalRouteTest, StopDuringTheScanEndsTheJobWhenTheScanReturns)
    {
        auto folder = library({ 10 });
        // The gate holds the scan until the test opens it. Waiting for someone at the gate makes
        // sure that the stop falls into the scan and not before it.
        Gate gate;
        services->scanGate = &gate;
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntil([&] { return gate.someoneWaits(); }));
        sender->stop();
        gate.open();
        settle();
        // The scan returned its folder after the stop, and the job ended there without going on to
        // browse.
        EXPECT_EQ(services->browses, 0);
        EXPECT_EQ(sender->totalBytes(), 0); // the scanned folder was never taken
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
    }

    TEST_F(LocalRouteTest, StopWhileWaitingForTheReceiverClosesTheConnection)
    {
        auto folder = library({ 10 });
        // With no replies queued the receiver stays silent, so the sender remains at the
        // confirmation until it is stopped.
        auto phone = sendTo(folder, {});
        ASSERT_TRUE(runUntilStep(Step::Kind::awaitingConfirmation));
        EXPECT_EQ(sender->detail(), "Confirm the transfer on “Phone”.");
        sender->stop();
        settle();
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        EXPECT_EQ(phone->cancelled, 1);
    }

    TEST_F(LocalRouteTest, StopWhileAuthenticatingCancelsEveryConnection)
    {
        auto folder = library({ 10 });
        // The hanging start means that no step of the conversation has begun: the stop has to
        // reach a connection that is still being authenticated.
        services->receiver("Slow")->startHangs = true;
        services->visible = { service("Slow") };
        sender->launch({ "--local-network", folder.string() });
        ASSERT_TRUE(runUntil([&] { return services->receiver("Slow")->connections == 1; }));
        sender->stop();
        settle();
        EXPECT_EQ(services->receiver("Slow")->cancelled, 1);
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
    }

    TEST_F(LocalRouteTest, ScanFailureReachesFail)
    {
        sender->launch({ "--local-network", (sandbox / "missing").string() });
        ASSERT_TRUE(runUntilStep(Step::Kind::failed));
        EXPECT_FALSE(sender->detail().empty());
        // The scan comes before the search, so a path that does not exist fails without any
        // browse.
        EXPECT_EQ(services->browses, 0);
    }

} // namespace
} // namespace vellisto::testing
