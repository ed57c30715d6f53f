// The controller's user actions: launch forms, drops, the chooser, pairing, the file-manager
// action, stop, and the failure texts.

#include "ControllerFixture.h"

#include "controller/ProgressText.h"
#include "controller/SenderText.h"
#include "pairing/KeyringError.h"
#include "platform/TransferError.h"

#include <nlohmann/json.hpp>

namespace vellisto::testing {
namespace {

    // Refused selections share this text, but it surfaces in two places: a launch with two paths
    // puts it in detail() and moves to the failed step, while a refused drop puts it in
    // selectionError() and leaves the setup step showing.
    constexpr std::string_view chooseOne = "Choose one folder or one EPUB or PDF file.";
    // What detail() reads after stop(). It is compared again after showSetup(), which leaves the
    // text standing.
    constexpr std::string_view stopped = "Transfer stopped. You can try again.";

    // With no path the flag has no effect on the route: both argument lists must end on
    // packageFile with an empty detail.
    TEST_F(ControllerTest, LaunchWithoutPathShowsSetupOnThePackageFileRoute)
    {
        // The first element spells out its type so that the element type of the braced list can be
        // deduced; the bare braces of the second one then convert to it. The trace prints the
        // argument count, 0 or 1, which is enough to tell the two runs apart.
        for (std::vector<std::string> arguments : { std::vector<std::string> {}, { "--local-network" } }) {
            SCOPED_TRACE(arguments.size());
            sender->launch(arguments);
            EXPECT_TRUE(sender->step().is<Step::setup>());
            EXPECT_EQ(sender->route(), Route::packageFile);
            EXPECT_EQ(sender->detail(), "");
            // No selection: there is nothing to try again.
            steps.clear();
            // Clearing the recorded steps first means that any step seen afterwards was caused by
            // retry(). Without a selection it has to leave both the step and the job untouched.
            sender->retry();
            EXPECT_TRUE(steps.empty());
            EXPECT_FALSE(sender->work());
        }
    }

    // The two launches share one controller, so the second also shows that route, folder name and
    // detail are replaced and not left over from the first.
    TEST_F(ControllerTest, LaunchWithOnePathSendsAPackageFileAndWithTheFlagOverTheNetwork)
    {
        auto folder = library({ 10 });
        sender->launch({ folder.string() });
        EXPECT_TRUE(sender->step().is<Step::packaging>());
        EXPECT_EQ(sender->route(), Route::packageFile);
        EXPECT_EQ(sender->folderName(), "Library");
        EXPECT_EQ(sender->detail(), "Preparing the package file…");
        runUntilStep(Step::Kind::sharing);
        // The sharing step waits for the service to report an end, so the test supplies one before
        // it launches again.
        services->sharing->end(SharingService::End::shared);

        // The added slash matters: the last component of "…/Library/" is empty as std::filesystem
        // sees it, so a name taken straight from the argument would be blank. The name must still
        // come out as "Library".
        sender->launch({ "--local-network", folder.string() + "/" });
        EXPECT_EQ(sender->route(), Route::localNetwork);
        EXPECT_EQ(sender->folderName(), "Library");
        EXPECT_TRUE(sender->step().is<Step::discovering>());
        EXPECT_EQ(sender->detail(), "Looking for a paired device…");
        EXPECT_EQ(services->pairingKeyLoads, 1);
        // Discovery is still under way at this point; stopping it keeps the search from outliving
        // the checks.
        sender->stop();
    }

    // The step is read straight after launch(), without running the event loop, so the refusal has
    // to happen inside the call. The refused paths must not be kept as a selection, or retry()
    // would start work on them.
    TEST_F(ControllerTest, LaunchWithTwoPathsFailsAndLeavesNothingToRetry)
    {
        sender->launch({ "/a", "/b" });
        EXPECT_TRUE(sender->step().is<Step::failed>());
        EXPECT_EQ(sender->detail(), chooseOne);
        steps.clear();
        sender->retry();
        EXPECT_TRUE(steps.empty());
        EXPECT_FALSE(sender->work());
    }

    // Pins the moment at which a relative path is resolved: during launch(), not when the scan
    // runs.
    TEST_F(ControllerTest, RelativeLaunchPathIsTakenFromTheWorkingFolder)
    {
        auto folder = library({ 10 });
        auto previous = std::filesystem::current_path();
        std::filesystem::current_path(sandbox);
        sender->launch({ "Library" });
        // The working folder goes back before the event loop runs. If the path were resolved
        // later, "Library" would be looked up under the previous folder and the scan would not
        // match. The working folder belongs to the whole process, so leaving it changed would also
        // affect other tests.
        std::filesystem::current_path(previous);
        runUntilStep(Step::Kind::sharing);
        EXPECT_EQ(services->lastScan(), folder);
    }

    TEST_F(ControllerTest, DotAndDotDotSelectTheFolderTheyName)
    {
        // "." from inside a folder of books and ".." from a folder below it, launched on either
        // route or dropped: the folder is sent under its own name instead of being refused for
        // an unsupported name.
        auto folder = library({ 10 });
        // A real subfolder is needed for ".." and "Notes/.." to resolve on disk.
        std::filesystem::create_directories(folder / "Notes");
        // The scan is compared with the canonical path, with dots and symbolic links resolved, so
        // the test still holds when the sandbox itself is reached through a link.
        const auto real = std::filesystem::canonical(folder);
        // Needed by the one network case: a visible service and a receiver of the same name let
        // discovery find a device and carry on to a reply.
        auto phone = services->receiver("Phone");
        services->visible = { service("Phone") };
        struct Case {
            std::string_view name;
            std::filesystem::path workingFolder;
            std::vector<std::string> arguments; // empty: `drop` is dropped on the start screen
            std::string drop;
            // The step to wait for. Package-file cases rest at sharing until the service ends it;
            // the network case runs through to finished because the receiver declines.
            Step::Kind end;
        };
        // Each spelling resolves to the same folder. For example, "Notes/.." launched from Library
        // goes down one level and back up, so the expected name is "Library" and not "..".
        const Case cases[] = {
            { .name = ".", .workingFolder = folder, .arguments = { "." }, .drop = "", .end = Step::Kind::sharing },
            { .name = "./", .workingFolder = folder, .arguments = { "./" }, .drop = "", .end = Step::Kind::sharing },
            { .name = "..",
                .workingFolder = folder / "Notes",
                .arguments = { ".." },
                .drop = "",
                .end = Step::Kind::sharing },
            { .name = "Notes/..",
                .workingFolder = folder,
                .arguments = { "Notes/.." },
                .drop = "",
                .end = Step::Kind::sharing },
            { .name = ". over the network",
                .workingFolder = folder,
                .arguments = { "--local-network", "." },
                .drop = "",
                .end = Step::Kind::finished },
            { .name = "dropped",
                .workingFolder = sandbox,
                .arguments = {},
                .drop = "file://" + (folder / "Notes" / "..").string(),
                .end = Step::Kind::sharing },
        };
        const auto previous = std::filesystem::current_path();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Set in every round, though only the network round reaches the receiver. A declined
            // reply ends that transfer at finished, with a detail that can be checked.
            phone->reply(statusReply("declined"));
            // Taken before the action so that the later check can demand exactly one new scan per
            // case, whatever the earlier cases added.
            const auto scans = services->scans();
            std::filesystem::current_path(c.workingFolder);
            if (c.arguments.empty()) {
                // A drop is accepted on the setup step, and the previous case has left the
                // controller on another one.
                sender->showSetup();
                auto drop = std::make_shared<FakeDrop>(c.drop);
                EXPECT_TRUE(sender->acceptDrop({ drop }));
                drop->deliver();
                // A launch sets the folder name before it returns, but dropped data are handled in
                // the event loop. Waiting for packaging makes the folder name below valid for the
                // drop as well.
                runUntilStep(Step::Kind::packaging);
            } else {
                sender->launch(c.arguments);
            }
            // Restored before the job is driven on, so the scan cannot depend on the working
            // folder. It also comes before the ASSERT below, which could otherwise leave the test
            // early with the folder still changed.
            std::filesystem::current_path(previous);
            EXPECT_EQ(sender->folderName(), "Library");
            ASSERT_TRUE(runUntilStep(c.end));
            EXPECT_EQ(services->scans(), scans + 1);
            EXPECT_EQ(services->lastScan(), real);
            // Each route is brought to its own end before the next case starts: sharing is closed
            // by hand, while the declined transfer has already finished and needs its detail
            // checked.
            if (c.end == Step::Kind::sharing)
                services->sharing->end(SharingService::End::shared);
            else
                EXPECT_EQ(sender->detail(), "The device declined the transfer.");
            settle();
        }
    }

    TEST_F(ControllerTest, DropOfOneFileURLSendsItAsAPackageFile)
    {
        auto folder = library({ 10 });
        // Starting with the network flag and no path shows that the flag does not carry over to
        // later drops, which must still go out as a package file.
        sender->launch({ "--local-network" });
        struct Case {
            std::string_view name;
            std::string url;
        };
        // Three spellings of one folder. The host may be absent or "localhost" in any letter case,
        // and escapes are decoded: %72 is the letter r, so "Lib%72ary" becomes "Library". The
        // second case also carries a trailing slash.
        const Case cases[] = {
            { .name = "no host", .url = "file://" + folder.string() },
            { .name = "localhost in any case", .url = "file://LocalHost" + folder.string() + "/" },
            { .name = "escaped", .url = "file://" + (sandbox / "Lib%72ary").string() },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sender->showSetup();
            auto drop = std::make_shared<FakeDrop>(c.url);
            EXPECT_TRUE(sender->acceptDrop({ drop }));
            // Read before the data arrive, since a scan could start as soon as the loop runs.
            const auto scans = services->scans();
            drop->deliver();
            runUntilStep(Step::Kind::packaging);
            EXPECT_EQ(sender->route(), Route::packageFile);
            EXPECT_EQ(sender->folderName(), "Library");
            EXPECT_FALSE(sender->selectionError());
            // The dropped path itself is scanned.
            runUntil([&] { return services->scans() > scans; });
            ASSERT_TRUE(services->lastScan());
            // Compares the files on disk, not the path text, because a spelling such as a trailing
            // slash may survive into the scanned path.
            EXPECT_TRUE(std::filesystem::equivalent(*services->lastScan(), folder)) << *services->lastScan();
            // Ends the job at whatever point it has reached and lets it wind down, so that its
            // scan is not counted towards the next case.
            sender->stop();
            settle();
        }
    }

    // Refusal happens in two phases. What can be judged from the items themselves makes
    // acceptDrop() return false; what depends on the content is taken first and refused once the
    // data are in. Both leave the setup step showing, with the same text.
    TEST_F(ControllerTest, DroppedItemsThatAreNotOneLocalFileAreRefused)
    {
        sender->launch({});
        // Refused at once: the drop is not taken.
        struct Refusal {
            std::string_view name;
            std::vector<std::shared_ptr<DropItem>> items;
        };
        // The item count and the offered type decide here, so nothing has to be delivered. In the
        // last row the false argument makes the item one that offers no file URL.
        const Refusal refusals[] = {
            { .name = "none", .items = {} },
            { .name = "two",
                .items = { std::make_shared<FakeDrop>("file:///a"), std::make_shared<FakeDrop>("file:///b") } },
            { .name = "no file URL", .items = { std::make_shared<FakeDrop>(std::nullopt, false) } },
        };
        for (const auto& c : refusals) {
            SCOPED_TRACE(c.name);
            sender->showSetup();
            EXPECT_FALSE(sender->acceptDrop(c.items));
            EXPECT_EQ(sender->selectionError(), chooseOne);
            EXPECT_TRUE(sender->step().is<Step::setup>());
        }
        // Taken, then refused when the data arrive.
        struct Late {
            std::string_view name;
            std::optional<std::string> data;
        };
        // Each row breaks one rule for a local file URL: there must be data, the host must be
        // local, the scheme must be file, and the path must be absolute and decode cleanly. "%2"
        // is an escape with a digit missing; "%00" is well formed but decodes to a NUL, which
        // would cut the path short in calls that take C strings.
        const Late late[] = {
            { .name = "no data", .data = std::nullopt },
            { .name = "another host", .data = "file://server/Books" },
            { .name = "not a file URL", .data = "https://example.com/Books" },
            { .name = "relative", .data = "Books/a.epub" },
            { .name = "relative file path", .data = "file:Books" },
            { .name = "bad escape", .data = "file:///Books%2" },
            { .name = "NUL in path", .data = "file:///Books%00x" },
        };
        for (const auto& c : late) {
            SCOPED_TRACE(c.name);
            sender->showSetup();
            auto drop = std::make_shared<FakeDrop>(c.data);
            EXPECT_TRUE(sender->acceptDrop({ drop }));
            // The case before left its refusal text behind, so this also shows that the old error
            // is cleared by the time a new drop is taken. It makes the wait below meaningful too:
            // the error seen there comes from this delivery.
            EXPECT_FALSE(sender->selectionError());
            drop->deliver();
            runUntil([&] { return sender->selectionError().has_value(); }, 5s);
            EXPECT_EQ(sender->selectionError(), chooseOne);
            EXPECT_TRUE(sender->step().is<Step::setup>());
        }
        // Nothing was taken as a selection.
        steps.clear();
        sender->retry();
        EXPECT_TRUE(steps.empty());
        // The count covers the whole test: not one of the refused items may have reached the
        // scanner.
        EXPECT_EQ(services->scans(), 0u);
    }

    // Unlike a wrong item, a drop at the wrong moment produces no error text. One drop object
    // serves both attempts because neither may start loading it.
    TEST_F(ControllerTest, DropOutsideSetupOrUnderASheetIsIgnoredSilently)
    {
        auto drop = std::make_shared<FakeDrop>("file:///a");
        EXPECT_FALSE(sender->acceptDrop({ drop })); // still idle
        sender->launch({});
        services->sheet = true;
        EXPECT_FALSE(sender->acceptDrop({ drop }));
        EXPECT_FALSE(sender->selectionError());
        // The item's data must not even be requested when the drop is turned away.
        EXPECT_FALSE(drop->loading());
    }

    // An accepted drop stays pending until its data arrive, and a later action makes it void.
    // Chooser and second drop are tried in turn.
    TEST_F(ControllerTest, LateDropDataAfterAnotherActionIsIgnored)
    {
        auto folder = library({ 10 });
        sender->launch({});
        auto first = std::make_shared<FakeDrop>("file://" + folder.string());
        ASSERT_TRUE(sender->acceptDrop({ first }));
        // The user picks something in the chooser meanwhile; it starts its own send.
        sender->chooseItem(Route::localNetwork);
        ASSERT_TRUE(services->chooserCompletion);
        first->deliver();
        // Proving that nothing happens needs the loop to run for a while, so that a wrongly kept
        // callback gets its chance to act.
        host.runFor(20ms);
        EXPECT_TRUE(sender->step().is<Step::setup>());
        EXPECT_EQ(services->scans(), 0u);

        // A second drop replaces the first one's token.
        auto second = std::make_shared<FakeDrop>("file://server/x");
        auto third = std::make_shared<FakeDrop>("file://server/y");
        ASSERT_TRUE(sender->acceptDrop({ second }));
        ASSERT_TRUE(sender->acceptDrop({ third }));
        second->deliver();
        host.runFor(20ms);
        EXPECT_FALSE(sender->selectionError());
        third->deliver();
        runUntil([&] { return sender->selectionError().has_value(); });
        EXPECT_EQ(sender->selectionError(), chooseOne);
    }

    // The drop outlives the controller that accepted it, so the load callback must cope with its
    // target being gone. There is nothing to compare: the test passes if delivery and the loop run
    // through without a crash.
    TEST_F(ControllerTest, DropDataAfterTheControllerIsGoneDoNothing)
    {
        sender->launch({});
        auto drop = std::make_shared<FakeDrop>("file:///a");
        ASSERT_TRUE(sender->acceptDrop({ drop }));
        auto other = FolderSender::create(host.runtime(), *services, *services);
        // The swap gives the fixture a fresh controller before the old one is released, so that
        // `sender` still points to a live object when the test ends.
        std::swap(other, sender);
        other.reset();
        drop->deliver();
        host.runFor(20ms);
    }

    TEST_F(ControllerTest, ChooserSendsExactlyOneChosenItemOnItsRoute)
    {
        auto folder = library({ 10 });
        sender->launch({});
        // The chooser needs a window to attach to and no sheet already open. Each condition is
        // broken alone, and in both cases no completion may be stored.
        services->window = false;
        sender->chooseItem(Route::packageFile);
        EXPECT_FALSE(services->chooserCompletion);
        services->window = true;
        services->sheet = true;
        sender->chooseItem(Route::packageFile);
        EXPECT_FALSE(services->chooserCompletion);
        services->sheet = false;

        sender->chooseItem(Route::localNetwork);
        EXPECT_EQ(services->chooserPrompt, "Choose");
        // An empty result stands for Cancel and leaves the setup step as it was.
        services->chooserCompletion({}); // Cancel
        EXPECT_TRUE(sender->step().is<Step::setup>());
        sender->chooseItem(Route::localNetwork);
        // The same folder twice still counts as two items: duplicates are not merged into one
        // valid choice.
        services->chooserCompletion({ folder, folder });
        EXPECT_TRUE(sender->step().is<Step::setup>());
        sender->chooseItem(Route::localNetwork);
        services->chooserCompletion({ folder });
        EXPECT_TRUE(sender->step().is<Step::discovering>());
        // The route is the one given when the chooser was opened, since the completion receives
        // only paths.
        EXPECT_EQ(sender->route(), Route::localNetwork);
        sender->stop();
    }

    // stop() does not depend on a transfer being in progress: from idle and from pairing alike it
    // moves to finished and sets the stop text.
    TEST_F(ControllerTest, StopInEveryStepEndsWithTheStopText)
    {
        sender->stop(); // no job at all
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), stopped);

        sender->showPairing();
        sender->stop();
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), stopped);
    }

    TEST_F(ControllerTest, ShowSetupForgetsTheSelectionButKeepsTheKeyAndTheNumbers)
    {
        auto folder = library({ 10 });
        // A status other than the usual starting ones, so that its survival through showSetup()
        // can be told from a reset.
        services->actionStatus = EntriesStatus::needsUpdate;
        sender->launch({ "--local-network", folder.string() });
        sender->stop();
        settle();
        sender->showSetup();
        // Folder name and route return to their defaults, while the entry status and the last
        // detail text stay.
        EXPECT_FALSE(sender->folderName());
        EXPECT_EQ(sender->route(), Route::packageFile);
        EXPECT_EQ(sender->entriesStatus(), EntriesStatus::needsUpdate);
        EXPECT_EQ(sender->detail(), stopped);
        // The selection is gone: trying again does nothing.
        const auto scans = services->scans();
        steps.clear();
        sender->retry();
        EXPECT_TRUE(steps.empty());
        EXPECT_EQ(services->scans(), scans);
        // The key stays: pairing shows its code without loading it again.
        sender->showPairing();
        EXPECT_TRUE(sender->step().is<Step::pairing>());
        // One load in total: the network launch made it, and pairing reuses that key.
        EXPECT_EQ(services->pairingKeyLoads, 1);
    }

    TEST_F(ControllerTest, PairingShowsTheCodeAndLoadsTheKeyOnce)
    {
        // Set beforehand to show that showPairing() resets the mark; otherwise a code just shown
        // would already read as copied.
        sender->setCodeCopied(true);
        sender->showPairing();
        ASSERT_TRUE(sender->step().is<Step::pairing>());
        EXPECT_EQ(sender->step().get<Step::pairing>()->code, "code-32");
        EXPECT_FALSE(sender->codeCopied());
        // Pairing serves the network route, so opening it switches the route away from the package
        // file.
        EXPECT_EQ(sender->route(), Route::localNetwork);
        sender->showPairing();
        EXPECT_EQ(services->pairingKeyLoads, 1);
    }

    TEST_F(ControllerTest, KeyringFailureFailsPairingAndTheNetworkRoute)
    {
        // The message of a LocalizedError must reach detail() word for word, whatever its
        // language.
        services->keyError = std::make_exception_ptr(LocalizedError("Связка ключей недоступна."));
        sender->showPairing();
        EXPECT_TRUE(sender->step().is<Step::failed>());
        EXPECT_EQ(sender->detail(), "Связка ключей недоступна.");

        auto folder = library({ 10 });
        sender->launch({ "--local-network", folder.string() });
        // The key is needed before discovery, so the launch fails within the call and leaves no
        // job behind.
        EXPECT_TRUE(sender->step().is<Step::failed>());
        EXPECT_FALSE(sender->work());

        // With no keyring answering, the failure says what to install or unlock; pairing is no
        // way out of it.
        services->keyError = std::make_exception_ptr(KeyringError(KeyringError::Kind::unavailable));
        for (bool pairing : { true, false }) {
            SCOPED_TRACE(pairing ? "pairing" : "sending");
            if (pairing)
                sender->showPairing();
            else
                sender->launch({ "--local-network", folder.string() });
            EXPECT_TRUE(sender->step().is<Step::failed>());
            EXPECT_EQ(sender->detail(), "The keyring isn’t available for connecting to Tarnquill.");
            EXPECT_EQ(sender->failureSubject(),
                "The pairing key is kept in a keyring that speaks the Secret Service protocol. Install and start "
                "gnome-keyring, or turn on Secret Service integration in KeePassXC, unlock it, then try again.");
            // Pairing needs the same key and would fail in the same way, so it is not offered.
            // Trying again is, because the keyring may be unlocked by then.
            EXPECT_FALSE(sender->state().pairingMayHelp);
            EXPECT_TRUE(sender->state().canRetry);
        }
    }

    // The two flags tell the failed screen which ways out to offer, and they follow from the
    // cause. A refused selection would be refused again on either route, so both are false; a full
    // disk can be cleared, so trying again stays possible.
    TEST_F(ControllerTest, EachFailureSaysWhetherSendingAgainOrPairingCanHelp)
    {
        auto folder = library({ 10 });
        struct Case {
            std::string_view name;
            std::vector<std::string> launch;
            std::function<void()> arrange;
            bool canRetry;
            bool pairingMayHelp;
            // The line naming what the failure concerns; nullopt when the error names nothing, as
            // with a plain system error.
            std::optional<std::string> subject;
        };
        const auto unsendable = [this] {
            services->scanError = std::make_exception_ptr(
                TransferError("The selection has no books.", { FailureSubject::Kind::item, "x" }));
        };
        const Case cases[] = {
            { .name = "the scan refuses the selection, package file",
                .launch = { folder.string() },
                .arrange = unsendable,
                .canRetry = false,
                .pairingMayHelp = false,
                .subject = "Item: x" },
            { .name = "the scan refuses the selection, local network",
                .launch = { "--local-network", folder.string() },
                .arrange = unsendable,
                .canRetry = false,
                .pairingMayHelp = false,
                .subject = "Item: x" },
            { .name = "the disk is full while packaging",
                .launch = { folder.string() },
                .arrange =
                    [this] {
                        services->prepareError
                            = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()));
                    },
                .canRetry = true,
                .pairingMayHelp = false,
                .subject = std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The errors stay set on the services until cleared. Without this reset the scan error
            // of the first cases would fail the packaging case too early, with the wrong flags.
            services->scanError = services->prepareError = services->keyError = nullptr;
            c.arrange();
            sender->launch(c.launch);
            // These errors arise inside the running job, so the loop has to run before the failed
            // step appears.
            ASSERT_TRUE(runUntilStep(Step::Kind::failed));
            EXPECT_EQ(sender->state().canRetry, c.canRetry);
            EXPECT_EQ(sender->state().pairingMayHelp, c.pairingMayHelp);
            EXPECT_EQ(sender->failureSubject(), c.subject);
            sender->showSetup();
            // A refusal lasts no longer than its failure: going back to setup makes trying again
            // possible for the next selection.
            EXPECT_TRUE(sender->state().canRetry);
        }
    }

    TEST(ProgressText, SizesAndTimesLeftReadAsPeopleSayThem)
    {
        // Units step by 1000 and show one decimal from kB upwards, rounded to the nearest tenth:
        // 1049 is 1.049 and gives 1.0, 1050 gives 1.1, and 2'147'483'648 is 2.147 and gives 2.1.
        // Plain bytes have no decimal.
        const std::pair<std::int64_t, std::string_view> sizes[] = {
            { 0, "0 B" },
            { 999, "999 B" },
            { 1000, "1.0 kB" },
            { 1049, "1.0 kB" },
            { 1050, "1.1 kB" },
            { 999'949, "999.9 kB" },
            { 999'950, "1.0 MB" }, // rounds into the next unit, never "1000.0 kB"
            { 12'345'678, "12.3 MB" },
            { 2'147'483'648, "2.1 GB" },
            { 5'000'000'000'000, "5.0 TB" },
        };
        for (const auto& [bytes, text] : sizes)
            EXPECT_EQ(byteCount(bytes), text) << bytes;
        // Under a minute the seconds are shown as they are; from there minutes are rounded up, so
        // 61 s gives 2 min. The split into hours comes after the rounding: 3599 s becomes 60 min
        // and so reads "1 h 0 min", not "60 min".
        const std::pair<std::int64_t, std::string_view> times[] = {
            { 0, "About 0 s left" },
            { 59, "About 59 s left" },
            { 60, "About 1 min left" },
            { 61, "About 2 min left" },
            { 3599, "About 1 h 0 min left" },
            { 3600, "About 1 h 0 min left" },
            { 5400, "About 1 h 30 min left" },
        };
        for (const auto& [seconds, text] : times)
            EXPECT_EQ(timeLeft(seconds), text) << seconds;
    }

    TEST_F(ControllerTest, InstallActionConfirmsByThePreviousStatus)
    {
        struct Case {
            std::string_view name;
            EntriesStatus before;
            std::string_view confirmation;
        };
        const Case cases[] = {
            { .name = "new", .before = EntriesStatus::notInstalled, .confirmation = "File-manager entry installed" },
            { .name = "update", .before = EntriesStatus::needsUpdate, .confirmation = "File-manager entry updated" },
            { .name = "again", .before = EntriesStatus::current, .confirmation = "File-manager entry reinstalled" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            services->actionStatus = c.before;
            // Each round launches again so that the controller picks up the status just set; a
            // successful install has already moved it to current.
            sender->launch({});
            sender->installAction();
            // The wording depends on the status before the install, while entriesStatus() shows
            // the one after it. The controller must therefore read the old status before it
            // overwrites it.
            EXPECT_EQ(sender->installConfirmation(), c.confirmation);
            EXPECT_EQ(sender->entriesStatus(), EntriesStatus::current);
            EXPECT_FALSE(sender->setupError());
            EXPECT_TRUE(sender->step().is<Step::setup>());
        }

        // A failure keeps the previous confirmation and sets only the setup error.
        services->installError = std::make_exception_ptr(TransferError("Нет доступа к папке Services."));
        sender->installAction();
        // This is the text of the last round above, still there after the failed attempt.
        EXPECT_EQ(sender->installConfirmation(), "File-manager entry reinstalled");
        EXPECT_EQ(sender->setupError(), "Couldn’t install the file-manager entry. Нет доступа к папке Services.");
        EXPECT_TRUE(sender->step().is<Step::setup>());
        services->installError = std::make_exception_ptr(std::system_error(EROFS, std::generic_category()));
        sender->installAction();
        // For a system error the message of its code is appended. The expected text is built from
        // the same call because the system's wording differs between platforms.
        EXPECT_EQ(sender->setupError(),
            "Couldn’t install the file-manager entry. "
                + std::system_error(EROFS, std::generic_category()).code().message());
    }

    TEST_F(ControllerTest, RemoveActionReturnsTheSectionToTheOffer)
    {
        services->actionStatus = EntriesStatus::current;
        sender->launch({});
        sender->installAction();
        ASSERT_TRUE(sender->installConfirmation());

        // A failure changes nothing but the setup error.
        services->installError = std::make_exception_ptr(std::system_error(EACCES, std::generic_category()));
        sender->removeAction();
        EXPECT_EQ(sender->setupError(),
            "Couldn’t remove the file-manager entry. "
                + std::system_error(EACCES, std::generic_category()).code().message());
        EXPECT_EQ(sender->entriesStatus(), EntriesStatus::current);
        EXPECT_TRUE(sender->installConfirmation());

        services->installError = nullptr;
        sender->removeAction();
        // Two calls: the failed attempt reached the service too, and the second one succeeded.
        EXPECT_EQ(services->uninstalls, 2);
        EXPECT_EQ(sender->entriesStatus(), EntriesStatus::notInstalled);
        // A confirmation of an install would contradict the offer to install, so a successful
        // removal clears it along with the earlier error.
        EXPECT_FALSE(sender->installConfirmation());
        EXPECT_FALSE(sender->setupError());
        EXPECT_TRUE(sender->step().is<Step::setup>());
    }

    // Maps each exception to its text in an order that matters: the type is looked at before the
    // code, and the code counts only together with its category.
    TEST_F(ControllerTest, FailTurnsEachKindOfErrorIntoItsText)
    {
        const std::string interrupted = "The connection was interrupted. Try sending again.";
        const std::string space
            = "There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.";
        const std::string access = "Tarnquill Sender couldn’t access your selection. Check its permissions in your "
                                   "file manager and try again.";
        const std::string other
            = "Couldn’t prepare the transfer. Check access to your selection and the available space on this computer.";
        std::exception_ptr json;
        try {
            // Unfinished input yields a genuine parser exception, captured for the table. Should
            // parsing ever succeed, the test reports it instead of going on quietly with an empty
            // pointer.
            auto parsed = nlohmann::json::parse("{");
            ADD_FAILURE() << parsed.dump();
        } catch (...) {
            json = std::current_exception();
        }
        struct Case {
            std::string_view name;
            std::exception_ptr error;
            std::string text;
        };
        // The telling rows are those where type and code disagree. ENOSPC inside a NetworkError
        // still reads as an interrupted connection, and the same number in an unrelated category
        // is not a full disk. An empty message falls back to the general text, and so does a
        // thrown int, which is no std::exception at all.
        const Case cases[] = {
            { .name = "network",
                .error
                = std::make_exception_ptr(NetworkError(asio::error::make_error_code(asio::error::connection_reset))),
                .text = interrupted },
            { .name = "network error with a file code",
                .error = std::make_exception_ptr(NetworkError(std::error_code(ENOSPC, std::generic_category()))),
                .text = interrupted },
            { .name = "disk full",
                .error = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())),
                .text = space },
            { .name = "quota",
                .error = std::make_exception_ptr(std::system_error(EDQUOT, std::system_category())),
                .text = space },
            { .name = "filesystem error",
                .error = std::make_exception_ptr(
                    std::filesystem::filesystem_error("write", std::error_code(ENOSPC, std::generic_category()))),
                .text = space },
            { .name = "no access",
                .error = std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
                .text = access },
            { .name = "not permitted",
                .error = std::make_exception_ptr(std::system_error(EPERM, std::generic_category())),
                .text = access },
            { .name = "other file error",
                .error = std::make_exception_ptr(std::system_error(EIO, std::generic_category())),
                .text = other },
            { .name = "space code of another category",
                .error = std::make_exception_ptr(std::system_error(ENOSPC, asio::error::get_misc_category())),
                .text = other },
            { .name = "own text",
                .error = std::make_exception_ptr(TransferError("Папка пуста.")),
                .text = "Папка пуста." },
            { .name = "empty own text", .error = std::make_exception_ptr(LocalizedError("")), .text = other },
            { .name = "json", .error = json, .text = other },
            { .name = "cancellation", .error = std::make_exception_ptr(CancellationError()), .text = other },
            { .name = "anything", .error = std::make_exception_ptr(42), .text = other },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sender->showSetup();
            sender->fail(c.error);
            EXPECT_TRUE(sender->step().is<Step::failed>());
            EXPECT_EQ(sender->detail(), c.text);
        }
    }

    // Beside the text for the whole selection, the line about what the failure concerns; it goes
    // with the failure.
    TEST_F(ControllerTest, FailShowsWhatTheFailureConcerns)
    {
        using Kind = FailureSubject::Kind;
        struct Case {
            std::string_view name;
            std::exception_ptr error;
            std::optional<std::string> subject;
        };
        const Case cases[] = {
            { "an item", std::make_exception_ptr(TransferError("x", { Kind::item, "Полка/a.epub" })),
                "Item: Полка/a.epub" },
            { "bytes that are not UTF-8 and a control character",
                std::make_exception_ptr(TransferError("x", { Kind::item, "caf\xE9/a\x01\xE2\x80\x8B.epub" })),
                "Item: caf\\xE9/a\\u{0001}\\u{200B}.epub" },
            { "a link", std::make_exception_ptr(TransferError("x", { Kind::linkTarget, "/home/u/Books" })),
                "Symbolic links aren’t followed. This one leads to “/home/u/Books”; choose that instead." },
            { "the key file", std::make_exception_ptr(TransferError("x", { Kind::keyFile, "/k/airdrop-source-key" })),
                "The key file /k/airdrop-source-key must hold exactly 32 bytes. It was left as it is." },
            { "the key's folder", std::make_exception_ptr(TransferError("x", { Kind::keyFolder, "/k" })),
                "Other users can write to the folder /k, so Tarnquill Sender keeps no key there. Make the folder "
                "writable only by you, then try again." },
            { "nothing to name", std::make_exception_ptr(TransferError("x")), std::nullopt },
            { "not a transfer error", std::make_exception_ptr(std::system_error(EIO, std::generic_category())),
                std::nullopt },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            sender->showSetup();
            // Puts a subject in place first, so that the rows expecting nullopt prove it is
            // cleared and not merely absent. There is no showSetup() in between, so the second
            // failure itself has to replace it.
            sender->fail(TransferError("before", { Kind::item, "earlier" }));
            sender->fail(c.error);
            EXPECT_TRUE(sender->step().is<Step::failed>());
            EXPECT_EQ(sender->failureSubject(), c.subject);
        }
        sender->fail(TransferError("x", { Kind::item, "a" }));
        sender->showSetup();
        EXPECT_EQ(sender->failureSubject(), std::nullopt);
    }

    // Observers are told which field changed, not its value, and read the value from the
    // controller.
    TEST_F(ControllerTest, ObserversHearEveryChangeAndCanLeave)
    {
        std::vector<FolderSender::Field> heard;
        int token = sender->addObserver([&](FolderSender::Field f) { heard.push_back(f); });
        sender->stop();
        // The order is part of the contract: the detail is announced before the step, so an
        // observer that reacts to the new step already finds the matching text.
        EXPECT_EQ(heard, (std::vector { FolderSender::Field::detail, FolderSender::Field::step }));
        sender->removeObserver(token);
        sender->setShowsAdvanced(true);
        // The setter still takes effect, but the count stays at the two entries from stop()
        // because the observer has left.
        EXPECT_EQ(heard.size(), 2u);
        EXPECT_TRUE(sender->showsAdvanced());
    }

    TEST(SenderText, FillsDirectivesAndReturnsUnknownKeys)
    {
        struct Case {
            std::string_view name;
            std::string_view format;
            // An initializer_list does not own its elements. Here the backing arrays live as long
            // as `cases`, because each is created directly in the braces of the aggregate; a Case
            // copied to somewhere longer-lived would point at dead storage.
            std::initializer_list<SenderTextArgument> arguments;
            std::string_view expected;
        };
        // Positional numbers start at 1, and "%%" gives one percent sign. A directive that cannot
        // be filled stays in the text as written, whether its argument is missing, has the wrong
        // type or the directive is unknown. An unknown one uses up no argument: in "%s %ld" the 1
        // still goes to %ld.
        const Case cases[] = {
            { .name = "no arguments", .format = "Choose", .arguments = {}, .expected = "Choose" },
            { .name = "positional",
                .format = "Sending book %1$ld of %2$ld",
                .arguments = { 3, 12 },
                .expected = "Sending book 3 of 12" },
            { .name = "positional reversed", .format = "%2$ld/%1$ld", .arguments = { 3, 12 }, .expected = "12/3" },
            { .name = "object",
                .format = "Connecting to “%@”…",
                .arguments = { std::string("Phone 2") },
                .expected = "Connecting to “Phone 2”…" },
            { .name = "long long", .format = "Added: %lld", .arguments = { -5 }, .expected = "Added: -5" },
            { .name = "percent", .format = "100%% of %ld", .arguments = { 7 }, .expected = "100% of 7" },
            { .name = "missing argument",
                .format = "%@ and %@",
                .arguments = { std::string("a") },
                .expected = "a and %@" },
            { .name = "wrong type", .format = "%ld", .arguments = { std::string("a") }, .expected = "%ld" },
            { .name = "unknown directive", .format = "%s %ld", .arguments = { 1 }, .expected = "%s 1" },
            { .name = "trailing percent", .format = "50%", .arguments = { 1 }, .expected = "50%" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(senderText(c.format, c.arguments), c.expected);
        }
        // A key that is not found serves as its own text, which is also what lets the formats
        // above be passed in directly.
        EXPECT_EQ(senderText("A key the table does not have"), "A key the table does not have");
    }

} // namespace
} // namespace vellisto::testing
