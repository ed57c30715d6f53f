/*
 * Shows the sender's window in chosen states and checks what is on screen and what its controls
 * ask for. A test typically builds a SenderState, passes it to show(), looks items up by object
 * name and compares operations.calls, the text log of what clicks and drops requested. The later
 * fixtures reach the file panel, a top-level window of its own, through panels and dialogs, which
 * answer by callback. Input and layout take effect through the event loop, so tests settle or wait
 * before reading. The log lasts for a whole test and is cleared between steps that are compared
 * separately.
 */
#include "Eventually.h"
#include "WindowFixture.h"

#include "Appearance.h"
#include "IconProvider.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMetaEnum>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <string_view>

namespace vellisto::testing {
namespace {

    using Step = SenderModel::Step;

    // Expected again letter for letter on the clipboard and at the end of the link in the QR
    // image, while the pairing screen must not show it as text.
    const std::string code43 = "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH";

    // The folder name is what marks a selection as already made. With one, the next button reads
    // "Find Device" and calls retry; without one, it offers the choice of a folder or book.
    SenderState pairingState(bool selection)
    {
        auto state = stateAt(Step::Pairing);
        // vellisto::Step is spelled out because plain Step is the alias for the model's
        // enumeration here; this one carries data, the code that the screen needs.
        state.step = vellisto::Step::pairing { code43 };
        state.route = vellisto::Route::localNetwork;
        if (selection)
            state.folderName = "Books";
        return state;
    }

    // The cases run one after another in the same window, so an element that the previous state
    // showed and the next must not show has to go away for its check to pass.
    TEST_F(WindowTest, EachStepShowsItsElementsAndTexts)
    {
        struct Case {
            std::string_view name;
            SenderState state;
            std::vector<const char*> shown = {};
            std::vector<const char*> hidden = {};
            std::vector<std::string> texts = {};
            std::vector<std::string> absentTexts = {};
        };
        auto withSelectionError = stateAt(Step::Setup);
        withSelectionError.selectionError = "Choose one folder or one EPUB or PDF file.";
        auto needsUpdate = stateAt(Step::Setup);
        // A pending update and a failed install are put in one state, since the screen has to show
        // the update texts and the error together.
        needsUpdate.entriesStatus = EntriesStatus::needsUpdate;
        needsUpdate.setupError = "Couldn’t install the file-manager entry. Disk full";
        auto current = stateAt(Step::Setup);
        current.entriesStatus = EntriesStatus::current;
        // Same status as current, so the only difference is the confirmation, which must take the
        // place of "File-manager entry installed" rather than stand beside it.
        auto reinstalled = current;
        reinstalled.installConfirmation = "File-manager entry reinstalled";
        auto choosing = stateAt(Step::Choosing);
        choosing.route = vellisto::Route::localNetwork;
        choosing.folderName = "Books";
        choosing.step = vellisto::Step::choosing { devices({ "Anna’s iPad", "Tarnquill", "Boris’s iPhone" }) };
        auto sharing = stateAt(Step::Sharing);
        sharing.folderName = "Novel.epub";
        sharing.detail = "Choose where to save the package file.";
        auto failedLocal = stateAt(Step::Failed);
        failedLocal.route = vellisto::Route::localNetwork;
        failedLocal.folderName = "Books";
        failedLocal.detail = "The connection was interrupted. Try sending again.";
        failedLocal.pairingMayHelp = true;
        // pairingMayHelp stays true in the copy, so the hidden pairDevice button shows that the
        // flag alone is not enough: the route must be the local network too.
        auto failedPackageFile = failedLocal;
        failedPackageFile.route = vellisto::Route::packageFile;
        auto failedOnAnItem = failedPackageFile;
        failedOnAnItem.detail = "The selection contains a path that is too deep or not allowed.";
        // The double backslash puts a real backslash and the characters after it into the text.
        // The screen must show them as they are, not turn them into a control character.
        failedOnAnItem.failureSubject = "Item: sub/a\\u{0001}.epub";
        // No folder name is set: with nothing selected there is nothing to send again, so
        // sendAgain and the name line are expected to be missing.
        auto failedLaunch = stateAt(Step::Failed);
        failedLaunch.detail = "Choose one folder or one EPUB or PDF file.";
        auto finished = stateAt(Step::Finished);
        finished.route = vellisto::Route::localNetwork;
        finished.folderName = "Books";
        finished.detail = "3 added.";

        // Steps that look alike are held apart by what is hidden. Choosing offers transferCancel
        // and no transferStop; the open save dialog has no bytes to count yet, so it shows its
        // line without a bar or a Stop. The three setup statuses use one install button under
        // different texts, and the removal appears with two of them, current and needsUpdate.
        const Case cases[] = {
            { .name = "idle",
                .state = stateAt(Step::Idle),
                .shown = { "idleProgress" },
                .hidden = { "setupScreen", "pairingScreen", "transferScreen" } },
            { .name = "setup, not installed",
                .state = stateAt(Step::Setup),
                .shown = { "setupScreen", "dropZone", "networkRoute", "packageRoute", "chooseLocalFolder",
                    "showPairing", "choosePackageFileItem", "installEntries", "showAbout" },
                .hidden = { "selectionError", "entriesError", "entriesStatus", "recentTransfers" },
                .texts
                = { "Send books to Tarnquill", "Send a folder or a single book to Tarnquill on your iPhone or iPad.",
                    "Drop a folder, EPUB, or PDF here", "Send over the local network",
                    "When the device is on the same network as this computer. Pair it once, then send.",
                    "Save a package file",
                    "When the device can’t reach this computer: copy the file to it and open it in Tarnquill.",
                    "Choose Folder or Book…", "Pair a Device…", "Send from the file manager",
                    "Add “Send to Tarnquill” to your file manager’s menu to send a folder or book from there.",
                    "Install File-Manager Entry", "About Tarnquill Sender" },
                .absentTexts = { "Advanced" } },
            { .name = "setup with a refused drop",
                .state = withSelectionError,
                .shown = { "selectionError" },
                .texts = { "Choose one folder or one EPUB or PDF file." } },
            { .name = "setup, needs update, install failed",
                .state = needsUpdate,
                .shown = { "entriesError" },
                .texts = { "Update the file-manager entry", "Update the entry to send single books as well as folders.",
                    "Update File-Manager Entry", "Couldn’t install the file-manager entry. Disk full" },
                .absentTexts = { "Send from the file manager" } },
            { .name = "setup, current, nothing installed in this run",
                .state = current,
                .shown = { "entriesStatus" },
                .texts = { "File-manager entry installed",
                    "Select a folder or book in your file manager, then choose “Send to Tarnquill” in its context menu "
                    "(Dolphin, Nemo) or under Scripts (Nautilus). Save the package file and open it in Tarnquill on "
                    "your iPhone or iPad.",
                    "Reinstall File-Manager Entry",
                    "Missing from the menu? Dolphin and Nemo show the entry in the context menu, Nautilus under "
                    "Scripts. Restart the file manager if it still isn’t there." } },
            { .name = "setup, current after a reinstall",
                .state = reinstalled,
                .texts = { "File-manager entry reinstalled" },
                .absentTexts = { "File-manager entry installed" } },
            { .name = "setup, installed: the removal is offered",
                .state = current,
                .shown = { "removeEntries" },
                .texts = { "Remove File-Manager Entry" } },
            { .name = "setup, out of date: the removal is offered",
                .state = needsUpdate,
                .shown = { "removeEntries" } },
            { .name = "setup, not installed: nothing to remove",
                .state = stateAt(Step::Setup),
                .hidden = { "removeEntries" },
                .absentTexts = { "Remove File-Manager Entry" } },
            { .name = "pairing without a selection",
                .state = pairingState(false),
                .shown = { "pairingScreen", "pairingQrCode", "copyPairingCode", "pairingBack", "pairingNext" },
                .texts = { "Pair an iPhone or iPad",
                    "Open Deduz avev Avi in Tarnquill on your device. Scan this QR code or enter the pairing code.",
                    "Copy Code",
                    "Allow local network access and leave Tarnquill open. Then choose a folder or book on this "
                    "computer.",
                    "Back", "Choose Folder or Book…" },
                .absentTexts = { code43, "Find Device" } },
            { .name = "pairing after a failed local send",
                .state = pairingState(true),
                .texts = { "Allow local network access and leave Tarnquill open. Then search for your device again.",
                    "Find Device" },
                .absentTexts = { "Choose Folder or Book…" } },
            { .name = "choosing",
                .state = choosing,
                .shown = { "transferScreen", "transfer-folder-name", "deviceList", "transferCancel" },
                .hidden = { "transfer-progress-label", "transfer-summary", "transferStop" },
                .texts = { "Local Network Transfer", "Books", "Choose the receiving device", "Anna’s iPad", "Tarnquill",
                    "Boris’s iPhone", "Cancel" } },
            { .name = "save dialog open: the line alone",
                .state = sharing,
                .shown = { "transfer-progress-label", "transfer-folder-name" },
                .hidden
                = { "transferStop", "transfer-progress", "transfer-progress-indeterminate", "transfer-summary" },
                .texts = { "Package File", "Novel.epub", "Choose where to save the package file." } },
            { .name = "failed on the local network",
                .state = failedLocal,
                .shown
                = { "transfer-summary", "resultFailureIcon", "sendAgain", "pairDevice", "resultBack", "resultClose" },
                .hidden = { "resultSuccessIcon" },
                .texts = { "Couldn’t send the books", "The connection was interrupted. Try sending again.",
                    "Send Again", "Pair Device…", "Back", "Close" } },
            { .name = "failed on the package-file route",
                .state = failedPackageFile,
                .shown = { "sendAgain", "resultBack", "resultClose" },
                .hidden = { "pairDevice", "transfer-failure-subject" },
                .texts = { "Package File", "The package file wasn’t saved" } },
            { .name = "failed on an item: the item beside the text",
                .state = failedOnAnItem,
                .shown = { "transfer-summary", "transfer-failure-subject" },
                .texts
                = { "The selection contains a path that is too deep or not allowed.", "Item: sub/a\\u{0001}.epub" } },
            { .name = "failed launch: no selection",
                .state = failedLaunch,
                .shown = { "resultBack", "resultClose" },
                .hidden = { "sendAgain", "pairDevice", "transfer-folder-name" } },
            { .name = "finished",
                .state = finished,
                .shown = { "transfer-summary", "resultSuccessIcon", "sendAgain", "resultBack", "resultClose" },
                .hidden = { "pairDevice", "transferStop", "resultFailureIcon" },
                .texts = { "Books sent", "3 added." } },
        };
        for (const auto& c : cases) {
            // The checks below are EXPECT rather than ASSERT, so one run reports every wrong
            // element of a case and still goes on to the next; the trace adds the case's name.
            SCOPED_TRACE(c.name);
            show(c.state);
            for (const auto* name : c.shown)
                EXPECT_NE(find(name), nullptr) << name << " is not shown";
            for (const auto* name : c.hidden)
                EXPECT_EQ(find(name), nullptr) << name << " is shown";
            for (const auto& text : c.texts)
                EXPECT_TRUE(showsText(text)) << "missing: " << text;
            for (const auto& text : c.absentTexts)
                EXPECT_FALSE(showsText(text)) << "shown: " << text;
        }
    }

    // The names run against the alphabet, so a list that sorted them would put Amy first and fail.
    TEST_F(WindowTest, DeviceListKeepsTheControllersOrder)
    {
        auto state = stateAt(Step::Choosing);
        state.step = vellisto::Step::choosing { devices({ "Zed", "Tarnquill", "Amy" }) };
        show(state);
        const auto buttons = findAll("transfer-target");
        ASSERT_EQ(buttons.size(), 3U);
        // findAll's order is not relied on: the buttons are sorted by their y in the scene, which
        // can be compared even if they have different parents. The name would decide only between
        // equal heights.
        std::vector<std::pair<double, std::string>> placed;
        for (auto* button : buttons)
            placed.emplace_back(button->mapToScene(QPointF()).y(), textOf(button));
        std::sort(placed.begin(), placed.end());
        EXPECT_EQ(placed[0].second, "Zed");
        EXPECT_EQ(placed[1].second, "Tarnquill");
        EXPECT_EQ(placed[2].second, "Amy");
        // The third button picks the third target.
        const auto third = std::find_if(buttons.begin(), buttons.end(), [](auto* b) { return textOf(b) == "Amy"; });
        ASSERT_NE(third, buttons.end());
        click(*third);
        // The operation is given the position in the controller's list, counted from 0, so the
        // third device is 2.
        EXPECT_EQ(operations.calls, std::vector<std::string> { "choose(2)" });
    }

    // The main stages share one window: ticking two devices, watching each while the send runs,
    // and reading each result. The lines and bars for a device must come from state.devices, not
    // from the totals of the whole send.
    TEST_F(WindowTest, SeveralDevicesAreTickedAndSentToTogetherThenEachShowsItsOwnProgressAndResult)
    {
        auto choosing = stateAt(Step::Choosing);
        choosing.route = vellisto::Route::localNetwork;
        choosing.step = vellisto::Step::choosing { devices({ "Anna’s iPad", "Tarnquill", "Boris’s iPhone" }) };
        show(choosing);
        auto boxes = findAll("device-choice");
        ASSERT_EQ(boxes.size(), 3U);
        auto* send = find("sendToChosen");
        ASSERT_NE(send, nullptr);
        // The boxes are ticked in the order 2, 0 and the call still names 0,2: the choice is
        // reported in list order, not in the order of the clicks.
        click(boxes[2]);
        EXPECT_FALSE(send->isEnabled()) << "one device is the list's own buttons' job";
        click(boxes[0]);
        ASSERT_TRUE(send->isEnabled());
        click(send);
        EXPECT_EQ(operations.calls, std::vector<std::string> { "chooseSeveral(0,2)" });

        // With one device to choose from there is nothing to tick.
        auto one = choosing;
        one.step = vellisto::Step::choosing { devices({ "Only iPad" }) };
        show(one);
        EXPECT_EQ(find("deviceChoice"), nullptr);

        auto sending = stateAt(Step::Sending);
        sending.route = vellisto::Route::localNetwork;
        sending.detail = "Sending to 2 devices…";
        // The whole send stands at 1500 of 2000, a single device at 500 of 1000, so a bar fed with
        // the wrong pair shows up in the checks below.
        sending.totalBytes = 2000;
        sending.transferredBytes = 1500;
        // The book is counted from 0: CurrentBook { 0, 2 } belongs to the line "Sending book 1 of
        // 2".
        DeviceTransfer anna { .name = "Anna’s iPad",
            .phase = DeviceTransfer::Phase::sending,
            .transferredBytes = 500,
            .totalBytes = 1000,
            .currentBook = CurrentBook { 0, 2 },
            .detail = "Sending book 1 of 2" };
        DeviceTransfer boris { .name = "Boris’s iPhone",
            .phase = DeviceTransfer::Phase::declined,
            .transferredBytes = 0,
            .totalBytes = 1000,
            .currentBook = std::nullopt,
            .detail = "The device declined the transfer." };
        sending.devices = { anna, boris };
        show(sending);
        ASSERT_NE(find("deviceProgressList"), nullptr);
        for (const auto* text :
            { "Anna’s iPad", "Sending book 1 of 2", "Boris’s iPhone", "The device declined the transfer." })
            EXPECT_TRUE(showsText(text)) << "missing: " << text;
        const auto bars = findAll("device-progress-bar");
        // The declined device has a totalBytes of 1000 as well, so it is the phase and not a known
        // size that gives a device its bar.
        ASSERT_EQ(bars.size(), 1U) << "only the device that is sending has a bar";
        EXPECT_EQ(bars.front()->property("value").toDouble(), 500);
        EXPECT_EQ(bars.front()->property("to").toDouble(), 1000);

        // Copying the sending state keeps its byte counts, so the bars must vanish because no
        // device is sending any more. devices[0] is the one that went through; the declined one
        // keeps its line.
        auto finished = sending;
        finished.step = vellisto::Step::finished {};
        finished.detail = "Sent to 1 of 2 devices.";
        finished.devices[0].phase = DeviceTransfer::Phase::sent;
        finished.devices[0].currentBook.reset();
        finished.devices[0].detail = "Added: 2 · Already in library: 0 · Skipped: 0";
        show(finished);
        EXPECT_TRUE(showsText("Added: 2 · Already in library: 0 · Skipped: 0"));
        EXPECT_TRUE(showsText("Sent to 1 of 2 devices."));
        EXPECT_TRUE(findAll("device-progress-bar").empty());

        // A send to one device lists no devices.
        show(stateAt(Step::Sending));
        EXPECT_EQ(find("deviceProgressList"), nullptr);
    }

    // Each row ends in one recorded call. Its state has to be one that shows the button at all:
    // removeEntries needs an installed entry, pairDevice a failed local send with pairingMayHelp.
    TEST_F(WindowTest, EachButtonCallsItsOperation)
    {
        struct Case {
            std::string_view name;
            SenderState state;
            const char* button;
            std::string call;
            const char* choice = nullptr; // the entry of the menu the button opens
        };
        auto current = stateAt(Step::Setup);
        current.entriesStatus = EntriesStatus::current;
        auto choosing = stateAt(Step::Choosing);
        choosing.step = vellisto::Step::choosing { devices({ "Only iPad" }) };
        auto sending = stateAt(Step::Sending);
        auto failedLocal = stateAt(Step::Failed);
        failedLocal.route = vellisto::Route::localNetwork;
        failedLocal.folderName = "Books";
        failedLocal.pairingMayHelp = true;
        // chooseLocalFolder takes two clicks: the first opens a menu and must record nothing, the
        // second, on chooseFolder, records chooseItem(localNetwork). The call names the route but
        // not whether a folder or a book was picked. pairingNext appears with both of its
        // meanings, the chooser without a selection and retry with one.
        const Case cases[] = {
            { "package file's chooser", stateAt(Step::Setup), "choosePackageFileItem", "chooseItem(packageFile)",
                "chooseBook" },
            { "install", stateAt(Step::Setup), "installEntries", "installAction" },
            { "reinstall", current, "installEntries", "installAction" },
            { "remove", current, "removeEntries", "removeAction" },
            { "pair a device", stateAt(Step::Setup), "showPairing", "showPairing" },
            { "local network's chooser", stateAt(Step::Setup), "chooseLocalFolder", "chooseItem(localNetwork)",
                "chooseFolder" },
            { "pairing back", pairingState(false), "pairingBack", "showSetup" },
            { "pairing without selection", pairingState(false), "pairingNext", "chooseItem(localNetwork)",
                "chooseBook" },
            { "find device", pairingState(true), "pairingNext", "retry" },
            { "copy code", pairingState(false), "copyPairingCode", "setCodeCopied(true)" },
            { "pick a device", choosing, "transfer-target", "choose(0)" },
            { "cancel the list", choosing, "transferCancel", "stop" },
            { "stop", sending, "transferStop", "stop" },
            { "send again", failedLocal, "sendAgain", "retry" },
            { "pair device", failedLocal, "pairDevice", "showPairing" },
            { "result back", failedLocal, "resultBack", "showSetup" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            show(c.state);
            // Cleared after show(), so that anything recorded while the state was put on screen
            // does not count.
            operations.calls.clear();
            click(find(c.button));
            if (c.choice != nullptr) {
                EXPECT_TRUE(operations.calls.empty()) << "the button only offers its choices";
                click(find(c.choice));
            }
            // Comparing the whole list also fails on a second call, as from a click handled twice.
            EXPECT_EQ(operations.calls, std::vector<std::string> { c.call });
        }
    }

    // A bar needs both one of the two steps and a total above 0. With 1000 known, Sending gets one
    // and Discovering does not; with 0, Sending falls back to the indeterminate sign.
    TEST_F(WindowTest, ProgressIsDeterminateOnlyForPackagingAndSendingWithAKnownTotal)
    {
        struct Case {
            std::string_view name;
            Step step;
            qint64 total;
            bool determinate;
        };
        const Case cases[] = {
            { "packaging, total known", Step::Packaging, 1000, true },
            { "sending, total known", Step::Sending, 1000, true },
            { "packaging, total 0", Step::Packaging, 0, false },
            { "sending, total 0", Step::Sending, 0, false },
            { "discovering, total known", Step::Discovering, 1000, false },
            { "awaiting confirmation, total known", Step::AwaitingConfirmation, 1000, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto state = stateAt(c.step);
            state.totalBytes = c.total;
            // Set in the cases with total 0 as well, so bytes already counted must not be enough
            // for a bar.
            state.transferredBytes = 250;
            state.detail = "Sending book 1 of 2";
            show(state);
            EXPECT_NE(find("transfer-progress-label"), nullptr);
            EXPECT_NE(find("transferStop"), nullptr);
            const auto* bar = find("transfer-progress");
            EXPECT_EQ(bar != nullptr, c.determinate);
            // Exactly one of the two indicators may be there, never both and never neither.
            EXPECT_EQ(find("transfer-progress-indeterminate") != nullptr, !c.determinate);
            if (bar != nullptr) {
                EXPECT_DOUBLE_EQ(bar->property("value").toDouble(), 250);
                EXPECT_DOUBLE_EQ(bar->property("to").toDouble(), 1000);
            }
        }
    }

    // The task bar and the window switcher see the work's progress in the title.
    TEST_F(WindowTest, TheTitleLeadsWithTheProgress)
    {
        // A lambda, so every check reads the title afresh instead of a copy from before show().
        const auto title = [&] { return window->title().toStdString(); };
        auto sending = stateAt(SenderModel::Sending);
        sending.totalBytes = 200;
        // 81 of 200 is 40.5 percent; the expected 40 shows that the title drops the half rather
        // than rounding it up.
        sending.transferredBytes = 81;
        show(sending);
        EXPECT_EQ(title(), "40% – Tarnquill Sender");
        show(stateAt(SenderModel::Discovering));
        EXPECT_EQ(title(), "Tarnquill Sender");
        auto saving = stateAt(SenderModel::Sharing);
        saving.route = vellisto::Route::packageFile;
        // While sharing, the figure comes from saves and not from the state, whose byte counts are
        // not set here: 250 of 1000 gives 25%. The title is awaited because the change may reach
        // it a turn of the event loop later.
        saves.began("/tmp/Books.vellistotransfer", 1000);
        saves.progressed(250);
        show(saving);
        EXPECT_TRUE(eventually([&] { return title() == "25% – Tarnquill Sender"; })) << title();
        saves.ended(true);
        show(stateAt(SenderModel::Finished));
        EXPECT_EQ(title(), "Tarnquill Sender");
        saves.clear();
    }

    TEST_F(WindowTest, CopyCodeWritesExactlyTheCodeAndFlipsTheButton)
    {
        ASSERT_EQ(code43.size(), 43U);
        show(pairingState(false));
        // Other text goes in first, so a code left on the clipboard from before cannot satisfy the
        // check.
        QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
        click(find("copyPairingCode"));
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), code43);
        EXPECT_EQ(textOf(find("copyPairingCode")), "Code copied");

        // Outside the pairing screen the copy does nothing.
        show(stateAt(Step::Setup));
        operations.calls.clear();
        // Called on the model directly, without a button. The model has to look at the step
        // itself: with no code to copy, it must record no operation.
        model.copyCode();
        EXPECT_TRUE(operations.calls.empty());

        // Opening the pairing screen again (codeCopied reset by the controller) reads "Copy Code".
        show(pairingState(false));
        EXPECT_EQ(textOf(find("copyPairingCode")), "Copy Code");
    }

    TEST_F(WindowTest, PairingInstructionsSitTwelvePointsAboveTheCopyButton)
    {
        // The instructions wrap beside the QR code; the copy button follows the text at the
        // column's spacing, not below a block reserved for a narrower text.
        show(pairingState(false));
        const auto* text = find("pairingInstructions");
        const auto* copy = find("copyPairingCode");
        ASSERT_NE(text, nullptr);
        ASSERT_NE(copy, nullptr);
        // The item's height is checked against the laid-out text first; otherwise the gap below
        // could be right for the item and wrong for the words the user sees.
        const double textHeight = text->property("contentHeight").toDouble();
        EXPECT_NEAR(text->height(), textHeight, 0.5);
        // The copy button sits in the row of buttons below the text, in the text's column.
        const double copyTop = copy->mapToItem(text->parentItem(), QPointF()).y();
        EXPECT_NEAR(copyTop - (text->y() + textHeight), 12.0, 0.5);
    }

    TEST_F(WindowTest, WrappedTextsTakeTheHeightOfTheirLinesAtEveryWidth)
    {
        // A text that wraps must be laid out at the height of its wrapped lines, also once the
        // window has been made wider or narrower: more leaves a gap, less lets the next element
        // cover it.
        auto setup = stateAt(Step::Setup);
        setup.showsAdvanced = true;
        setup.selectionError = "Choose one folder or one EPUB or PDF file.";
        setup.setupError = "Couldn’t install the file-manager entry. Permission denied";
        auto current = stateAt(Step::Setup);
        current.entriesStatus = EntriesStatus::current;
        auto failed = stateAt(Step::Failed);
        failed.folderName = "Books";
        failed.detail = "The connection was interrupted. Try sending again.";
        const std::pair<const char*, SenderState> screens[]
            = { { "setup", setup }, { "current", current }, { "failed", failed }, { "pairing", pairingState(true) } };
        // The height is fixed at 1000, so only the width changes the wrapping. Each width shows
        // all four screens again, and from the second width on the resize happens while the
        // pairing screen is still up.
        for (int width : { 420, 532, 760 }) {
            window->resize(width, 1000);
            for (const auto& [name, state] : screens) {
                SCOPED_TRACE(std::string(name) + " at width " + std::to_string(width));
                show(state);
                std::vector<QQuickItem*> texts;
                // Walks the visual tree with a stack of its own. Children are added after the
                // visibility check, so a hidden item takes its whole subtree out of the
                // measurement.
                std::vector<QQuickItem*> pending { window->contentItem() };
                while (!pending.empty()) {
                    auto* item = pending.back();
                    pending.pop_back();
                    if (!item->isVisible())
                        continue;
                    // The classes are matched by name because they are private to Qt. A wrapMode
                    // of 0 is NoWrap, so texts that do not wrap are left out.
                    if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit"))
                        && item->property("wrapMode").toInt() != 0)
                        texts.push_back(item);
                    for (auto* child : item->childItems())
                        pending.push_back(child);
                }
                // Without this, a walk that found no text would pass, as the loop below would have
                // nothing to compare.
                EXPECT_FALSE(texts.empty());
                for (const auto* text : texts)
                    EXPECT_NEAR(text->height(), text->property("contentHeight").toDouble(), 0.5)
                        << text->property("text").toString().toStdString();
            }
        }
    }

    TEST_F(WindowTest, QrImageDecodesToThePairingLink)
    {
        // The round trip needs a decoder from outside Qt, so without zbarimg the test is skipped
        // instead of failing.
        if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
            GTEST_SKIP() << "zbarimg is not installed";
        show(pairingState(false));
        const auto* card = find("pairingQrCode");
        ASSERT_NE(card, nullptr);
        const auto image = window->grabWindow();
        ASSERT_FALSE(image.isNull());
        // Item positions are in device-independent pixels, the grabbed image in real ones. At a
        // ratio of 2 a card at (50, 100) begins at pixel (100, 200), so both corner and size are
        // scaled; otherwise the cut would miss part of the code.
        const auto topLeft = card->mapToScene(QPointF()) * window->devicePixelRatio();
        const auto cut = image.copy(QRectF(topLeft, card->size() * window->devicePixelRatio()).toRect());
        QTemporaryDir folder;
        const auto file = folder.filePath(QStringLiteral("qr.png"));
        ASSERT_TRUE(cut.save(file));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), { QStringLiteral("--quiet"), QStringLiteral("--raw"), file });
        // Waits up to 20 seconds, so a decoder that hangs fails here rather than in the comparison
        // of its text.
        ASSERT_TRUE(zbar.waitForFinished(20'000));
        EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString(),
            "vellisto-transfer://pair/" + code43);
        // Modules are drawn 4 pixels wide without smoothing: only black and white in the image.
        const auto* qr = card->childItems().first();
        EXPECT_EQ(qr->width(), qr->height());
        // A width that is not a whole number of 4-pixel modules, such as 130 with 2 left over,
        // means that the image was scaled.
        EXPECT_EQ(static_cast<int>(qr->width()) % 4, 0);
        EXPECT_FALSE(qr->property("smooth").toBool());
    }

    // QML reads each of the controller's enumerators under its own name, capitalised (and the
    // routes with "Route" before it), with the controller's value: the window's QML names them so.
    TEST(WindowEnums, QmlReadsEachControllerEnumeratorWithItsValue)
    {
        struct Enumerator {
            const char* name;
            int value;
        };
// The lists call the macro once per enumerator, and the trailing comma makes each call an element
// of the vectors below. qmlName is taken but left aside: the expected QML name is built from the
// controller's name, so a wrong spelling in the lists is not copied into the check.
#define VELLISTO_TEST_STEP(name, qmlName) { #name, static_cast<int>(vellisto::Step::Kind::name) },
#define VELLISTO_TEST_ROUTE(name, qmlName) { #name, static_cast<int>(vellisto::Route::name) },
#define VELLISTO_TEST_STATUS(name, qmlName) { #name, static_cast<int>(EntriesStatus::name) },
        const std::vector<Enumerator> steps { VELLISTO_STEP_KINDS(VELLISTO_TEST_STEP) };
        const std::vector<Enumerator> routes { VELLISTO_ROUTES(VELLISTO_TEST_ROUTE) };
        const std::vector<Enumerator> statuses { VELLISTO_ENTRIES_STATUSES(VELLISTO_TEST_STATUS) };
#undef VELLISTO_TEST_STEP
#undef VELLISTO_TEST_ROUTE
#undef VELLISTO_TEST_STATUS
        const struct {
            QMetaEnum qml;
            std::string prefix;
            std::vector<Enumerator> controller;
            // The number of enumerators expected. For the steps it comes from the variant, so an
            // alternative without a kind fails; routes and statuses are counted by hand, and a new
            // one needs the number changed here.
            std::size_t count;
        } enums[] = {
            { QMetaEnum::fromType<SenderModel::Step>(), "", steps, std::variant_size_v<vellisto::Step::Value> },
            { QMetaEnum::fromType<SenderModel::Route>(), "Route", routes, 2 },
            { QMetaEnum::fromType<SenderModel::EntriesStatus>(), "", statuses, 3 },
        };
        for (const auto& e : enums) {
            SCOPED_TRACE(e.qml.name());
            ASSERT_EQ(e.controller.size(), e.count);
            // Equal counts, together with each controller name being found below, leave no room
            // for an additional QML key.
            ASSERT_EQ(static_cast<std::size_t>(e.qml.keyCount()), e.count);
            for (const auto& enumerator : e.controller) {
                // For a route the prefix is 5 long, so position 5 is the enumerator's first
                // letter: localNetwork becomes RouteLocalNetwork. Without a prefix it is position
                // 0, and awaitingConfirmation becomes AwaitingConfirmation.
                std::string key = e.prefix + enumerator.name;
                key[e.prefix.size()] = static_cast<char>(std::toupper(key[e.prefix.size()]));
                // keyToValue answers -1 for an unknown key, which could be mistaken for a value;
                // found tells the two apart.
                bool found = false;
                EXPECT_EQ(e.qml.keyToValue(key.c_str(), &found), enumerator.value) << key;
                EXPECT_TRUE(found) << key;
            }
        }
        EXPECT_STREQ(stepName(vellisto::Step::Kind::awaitingConfirmation), "awaitingConfirmation");
    }

    TEST(WindowIcons, TintedIconsKeepTheirInnerMarks)
    {
        // The warning triangle keeps its exclamation mark and the installed badge its check mark:
        // some row of the tinted icon has ink, then none, then ink again. A full-colour icon
        // tinted whole would be a silhouette, one run of ink per row.
        // Offscreen, Qt searches no icon folders; a desktop session searches the system's.
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
        setUpAppearance();
        IconProvider icons;
        for (const char* name : { "dialog-warning", "emblem-default" }) {
            SCOPED_TRACE(name);
            QSize size;
            // The id is the icon's name, a question mark and the colour with its # percent-encoded
            // as %23. Black is asked for, so ink can be told by its darkness from a light or clear
            // mark.
            const auto image
                = icons.requestPixmap(QString::fromLatin1(name) + QStringLiteral("?%23000000"), &size, QSize(32, 32))
                      .toImage()
                      .convertToFormat(QImage::Format_ARGB32);
            ASSERT_FALSE(image.isNull());
            // Counts a pixel as ink when it is at least half opaque and dark. A mark that is cut
            // out fails on alpha, one drawn in white on lightness, so both ways of keeping it are
            // accepted.
            const auto ink = [&](int x, int y) {
                const QColor pixel = image.pixelColor(x, y);
                return pixel.alpha() >= 128 && pixel.lightness() < 96;
            };
            int inkPixels = 0;
            bool hollowRow = false;
            for (int y = 0; y < image.height(); ++y) {
                int runs = 0;
                for (int x = 0; x < image.width(); ++x) {
                    inkPixels += ink(x, y) ? 1 : 0;
                    // A run starts where ink follows no ink or the row begins; x == 0 is tested
                    // first so that x - 1 is never -1. The row ..##.## has two runs, ###### one.
                    if (ink(x, y) && (x == 0 || !ink(x - 1, y)))
                        ++runs;
                }
                hollowRow = hollowRow || runs >= 2;
            }
            // Rules out a nearly blank image, whose stray specks could also make two runs. At 32 ×
            // 32 more than 128 of the 1024 pixels must be ink.
            EXPECT_GT(inkPixels, image.width() * image.height() / 8);
            EXPECT_TRUE(hollowRow);
        }
    }

    TEST_F(WindowTest, DropsAreTakenOnlyOnTheStartScreenAndHoverLightsTheZone)
    {
        // The events keep a pointer to this, not a copy, so it has to outlive all of them.
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(QStringLiteral("/books/Novel.epub")) });
        const QPoint at(window->width() / 2, window->height() / 2);
        // Sends the events a platform would deliver during a drag. sendEvent handles an event
        // before returning, so it can live on the stack and be asked at once whether it was
        // accepted.
        auto drag = [&](QEvent::Type type) {
            if (type == QEvent::DragEnter) {
                QDragEnterEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(window, &event);
                return event.isAccepted();
            }
            if (type == QEvent::DragMove) {
                QDragMoveEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(window, &event);
                return event.isAccepted();
            }
            if (type == QEvent::DragLeave) {
                QDragLeaveEvent event;
                QCoreApplication::sendEvent(window, &event);
                return true;
            }
            QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &event);
            return event.isAccepted();
        };

        show(stateAt(Step::Setup));
        auto* zone = find("dropZone");
        ASSERT_NE(zone, nullptr);
        // The resting values; a drag over the zone raises them to 0.13 and 1.0, and after the drop
        // the fill must be back at 0.04.
        EXPECT_DOUBLE_EQ(zone->property("fillOpacity").toDouble(), 0.04);
        EXPECT_DOUBLE_EQ(zone->property("borderOpacity").toDouble(), 0.45);
        drag(QEvent::DragEnter);
        drag(QEvent::DragMove);
        settle();
        EXPECT_DOUBLE_EQ(zone->property("fillOpacity").toDouble(), 0.13);
        EXPECT_DOUBLE_EQ(zone->property("borderOpacity").toDouble(), 1.0);
        drag(QEvent::Drop);
        settle();
        // A drop goes by the route used last: the local network before any run says otherwise.
        EXPECT_EQ(operations.calls, std::vector<std::string> { "acceptDrop(localNetwork)" });
        ASSERT_EQ(operations.dropped.size(), 1U);
        EXPECT_TRUE(operations.dropped[0].isFileUrl);
        EXPECT_EQ(operations.dropped[0].data.toStdString(), "file:///books/Novel.epub");
        EXPECT_DOUBLE_EQ(zone->property("fillOpacity").toDouble(), 0.04);
        operations.calls.clear();
        // The last route decides where the next drop goes, so changing it must change both the
        // hint on the screen and the operation's argument.
        model.setLastRoute(SenderModel::RoutePackageFile);
        settle();
        EXPECT_TRUE(showsText("It’s saved as a package file, as last time."));
        drag(QEvent::DragEnter);
        drag(QEvent::Drop);
        settle();
        EXPECT_EQ(operations.calls, std::vector<std::string> { "acceptDrop(packageFile)" });
        model.setLastRoute(SenderModel::RouteLocalNetwork);

        // While a transfer runs nothing is taken and nothing lights up.
        operations.calls.clear();
        auto sending = stateAt(Step::Sending);
        show(sending);
        drag(QEvent::DragEnter);
        drag(QEvent::DragMove);
        // Read from the view while the drag is still over it, before the drop could clear the
        // flag.
        EXPECT_FALSE(window->findChild<QObject*>(QStringLiteral("senderView"))->property("dropTargeted").toBool());
        drag(QEvent::Drop);
        settle();
        EXPECT_TRUE(operations.calls.empty());

        // Nor while a panel is open on the window.
        show(stateAt(Step::Setup));
        // The step is Setup, which does take drops, so it is the open panel alone that must turn
        // this one away.
        ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [](auto) {}));
        settle();
        drag(QEvent::DragEnter);
        drag(QEvent::Drop);
        settle();
        EXPECT_TRUE(operations.calls.empty());
        panels.cancel();
    }

    TEST_F(WindowTest, CloseClosesTheWindowAndIsHarmlessOnceItIsGone)
    {
        auto state = stateAt(Step::Finished);
        state.detail = "Transfer stopped. You can try again.";
        show(state);
        click(find("resultClose"));
        EXPECT_FALSE(window->isVisible());
        // From here the model knows no window, so closeWindow() has to return without touching
        // one.
        model.setWindow(nullptr);
        model.closeWindow(); // nothing to close
    }

} // namespace
} // namespace vellisto::testing

namespace vellisto::testing {
namespace {

    // The panel on the window takes a folder or a book in one choice, and saves under a given name.
    class PanelTest : public WindowTest {
    protected:
        // The panel is a top-level window of its own, so it is found among the application's
        // windows by object name. The result is null as long as there is none.
        QQuickWindow* panelWindow() const
        {
            for (auto* top : QGuiApplication::topLevelWindows()) {
                if (top->objectName() == QLatin1String("filePanel"))
                    return qobject_cast<QQuickWindow*>(top);
            }
            return nullptr;
        }
        // Returns the first visible item of that name, or null. The panel's window must exist
        // already, as it is used without a check: open a panel and settle first.
        QQuickItem* inPanel(const char* name) const
        {
            for (auto* item : panelWindow()->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
                if (item->isVisible())
                    return item;
            }
            return nullptr;
        }
        void clickInPanel(QQuickItem* item, bool twice = false)
        {
            // In a helper, ASSERT leaves the helper only; the test goes on after a missing item,
            // with the failure recorded.
            ASSERT_NE(item, nullptr);
            const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
            if (twice)
                QTest::mouseDClick(panelWindow(), Qt::LeftButton, Qt::NoModifier, centre);
            else
                QTest::mouseClick(panelWindow(), Qt::LeftButton, Qt::NoModifier, centre);
            settle();
        }
        // The rows the panel lists, by name.
        std::map<std::string, QQuickItem*> rows()
        {
            // A map by name, so its order is that of the bytes and not that of the screen, and
            // equal names count once.
            std::map<std::string, QQuickItem*> found;
            std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
                if (item->inherits("QQuickItemDelegate") && item->isVisible())
                    found[item->property("text").toString().toStdString()] = item;
                for (auto* child : item->childItems())
                    walk(child);
            };
            // Goes through childItems() and not findChildren(), since rows made by a list view are
            // visual children and need not be QObject children. panelList must be on screen, as it
            // is used without a check.
            walk(inPanel("panelList"));
            return found;
        }
        bool waitForRows(std::size_t count)
        {
            // At least count: a surplus row does not hold up the wait, and the tests compare the
            // exact rows afterwards.
            return eventually([&] { return rows().size() >= count; });
        }

        QTemporaryDir folder;
    };

    TEST_F(PanelTest, OpensAFolderOrABookInOneChoice)
    {
        QDir(folder.path()).mkdir(QStringLiteral("Poems"));
        // Each temporary QFile creates an empty file and closes it on destruction. Of the four
        // entries made here notes.txt must not be listed, which leaves 3 rows; Atlas.PDF shows
        // that the ending counts in capitals too.
        for (const auto* name : { "Novel.epub", "Atlas.PDF", "notes.txt" })
            QFile(folder.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));

        struct Case {
            std::string_view name;
            std::string pick;
            std::string expected;
        };
        const Case cases[] = {
            { "a book", "Novel.epub", "Novel.epub" },
            { "a book in capitals", "Atlas.PDF", "Atlas.PDF" },
            { "a folder", "Poems", "Poems" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::optional<std::filesystem::path> chosen;
            // Tells a callback that brought nothing from no callback yet: chosen is empty in both.
            bool ended = false;
            ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [&](std::optional<std::filesystem::path> p) {
                chosen = std::move(p);
                ended = true;
            }));
            settle();
            ASSERT_NE(panelWindow(), nullptr);
            EXPECT_TRUE(panelWindow()->isVisible());
            EXPECT_EQ(panelWindow()->modality(), Qt::WindowModal);
            ASSERT_TRUE(waitForRows(3));
            auto listed = rows();
            EXPECT_EQ(listed.size(), 3U) << "folders and books only";
            EXPECT_EQ(listed.count("notes.txt"), 0U);
            EXPECT_EQ(textOf(inPanel("panelAccept")), "Choose");
            // Nothing selected: the folder merely shown is not taken.
            clickInPanel(inPanel("panelAccept"));
            EXPECT_FALSE(ended);
            // With nothing selected the button must be disabled and the click on it must not have
            // ended the panel. The row is therefore clicked before the button is tried again.
            EXPECT_FALSE(inPanel("panelAccept")->isEnabled());
            clickInPanel(listed.at(c.pick));
            clickInPanel(inPanel("panelAccept"));
            ASSERT_TRUE(ended);
            ASSERT_TRUE(chosen.has_value());
            const std::filesystem::path shown = folder.path().toStdString();
            EXPECT_EQ(*chosen, shown / c.expected);
            EXPECT_FALSE(panels.shown());
        }
    }

    TEST_F(PanelTest, SavesUnderTheSuggestedNameAndAsksBeforeReplacing)
    {
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        std::optional<std::filesystem::path> chosen;
        bool ended = false;
        // One callback serves three requests, so ended has to be set back to false before each
        // later one, or its check would pass on the old answer.
        const auto done = [&](std::optional<std::filesystem::path> p) {
            chosen = std::move(p);
            ended = true;
        };
        ASSERT_TRUE(panels.save(QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), done));
        settle();
        EXPECT_EQ(inPanel("panelName")->property("text").toString().toStdString(), "Books.vellistotransfer");
        clickInPanel(inPanel("panelAccept"));
        ASSERT_TRUE(ended);
        EXPECT_EQ(chosen, std::filesystem::path(folder.path().toStdString()) / "Books.vellistotransfer");

        // A file of that name is only replaced once the user says so.
        QFile(folder.filePath(QStringLiteral("Books.vellistotransfer"))).open(QIODevice::WriteOnly);
        ended = false;
        ASSERT_TRUE(panels.save(QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), done));
        settle();
        // The same button is clicked twice: the first click brings up the question and relabels
        // it, the second confirms and brings the callback.
        clickInPanel(inPanel("panelAccept"));
        EXPECT_FALSE(ended);
        EXPECT_NE(inPanel("panelReplaceQuestion"), nullptr);
        EXPECT_EQ(textOf(inPanel("panelAccept")), "Replace");
        clickInPanel(inPanel("panelAccept"));
        EXPECT_TRUE(ended);

        // Cancel ends it with nothing.
        ended = false;
        ASSERT_TRUE(panels.save(QStringLiteral("Save"), QStringLiteral("x"), done));
        settle();
        clickInPanel(inPanel("panelCancel"));
        EXPECT_TRUE(ended);
        // chosen still held a path from the saves before, so being empty now proves that Cancel
        // passed on nothing.
        EXPECT_FALSE(chosen.has_value());
    }

    TEST_F(PanelTest, ShowsHiddenItemsOnlyWhenAskedAndTypingSelectsByTheFirstLetters)
    {
        for (const auto* name : { "Poems", ".secret" })
            QDir(folder.path()).mkdir(QString::fromLatin1(name));
        for (const auto* name : { "Atlas.pdf", "nocturne.epub", "Novel.epub", ".hidden.epub" })
            QFile(folder.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
        panels.setStartFolder(QUrl::fromLocalFile(folder.path()));
        std::optional<std::filesystem::path> chosen;
        ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [&](auto p) { chosen = std::move(p); }));
        settle();
        ASSERT_NE(panelWindow(), nullptr);
        // Keys reach the panel only once it has the focus, and a window may get it some time after
        // being shown.
        ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == panelWindow(); }));
        auto* panel = panelWindow();
        const auto names = [&] {
            std::vector<std::string> listed;
            for (const auto& [name, row] : rows())
                listed.push_back(name);
            return listed;
        };
        // Waits for the hidden book, then expects the hidden folder to agree with it at once, so
        // both kinds follow the one switch.
        const auto listsHidden = [&](bool hidden) {
            return eventually([&] { return rows().count(".hidden.epub") == (hidden ? 1U : 0U); })
                && rows().count(".secret") == (hidden ? 1U : 0U);
        };
        const auto selectedName = [&] { return panel->property("selected").toUrl().fileName().toStdString(); };
        // In the byte order of the map behind rows(), where capitals come before small letters.
        // The panel itself lists Poems, Atlas.pdf, nocturne.epub, Novel.epub.
        const std::vector<std::string> shown { "Atlas.pdf", "Novel.epub", "Poems", "nocturne.epub" };
        ASSERT_TRUE(waitForRows(4));
        EXPECT_EQ(names(), shown) << "no hidden items at first";
        auto* toggle = inPanel("panelShowHidden");
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->property("checked").toBool());

        // The check box and Ctrl+H both toggle them; a hidden selection goes with them.
        clickInPanel(toggle);
        EXPECT_TRUE(listsHidden(true));
        EXPECT_TRUE(toggle->property("checked").toBool());
        clickInPanel(rows().at(".hidden.epub"));
        EXPECT_EQ(selectedName(), ".hidden.epub");
        QTest::keyClick(panel, Qt::Key_H, Qt::ControlModifier);
        EXPECT_TRUE(listsHidden(false));
        EXPECT_FALSE(toggle->property("checked").toBool());
        // Hiding the selected row must drop the selection and disable the button, or the panel
        // could hand back an item the user no longer sees.
        EXPECT_EQ(selectedName(), "");
        EXPECT_FALSE(inPanel("panelAccept")->isEnabled());
        QTest::keyClick(panel, Qt::Key_H, Qt::ControlModifier);
        EXPECT_TRUE(listsHidden(true));
        QTest::keyClick(panel, Qt::Key_H, Qt::ControlModifier);
        ASSERT_TRUE(listsHidden(false));
        ASSERT_EQ(names(), shown);

        // Letters typed together select the first row that starts with all of them, in any case; a
        // pause starts afresh. Each burst here is followed by its pause.
        inPanel("panelList")->forceActiveFocus();
        struct Case {
            const char* typed;
            std::string selected;
        };
        // With Poems, Atlas.pdf, nocturne.epub, Novel.epub on screen, "n" and "no" both select
        // nocturne.epub and only "nov" moves on to Novel.epub. In "px" the p selects Poems and the
        // x finds nothing more to select.
        const Case cases[] = {
            { "n", "nocturne.epub" }, // folders first, then by name
            { "nov", "Novel.epub" }, { "p", "Poems" }, // without the pause "novp" would match nothing
            { "ATL", "Atlas.pdf" }, { "px", "Poems" }, // nothing starts with "px": the selection stays
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.typed);
            // A long pause while typing keeps a slow run from splitting the burst; the value 1
            // afterwards lets the prefix run out quickly, and waiting for that makes the next case
            // start empty.
            panel->setProperty("typeAheadPause", 60000);
            for (const char* letter = c.typed; *letter != 0; ++letter)
                QTest::keyClick(panel, *letter);
            settle(panel);
            EXPECT_EQ(selectedName(), c.selected);
            EXPECT_EQ(panel->property("typedPrefix").toString(), QString::fromLatin1(c.typed));
            panel->setProperty("typeAheadPause", 1);
            EXPECT_TRUE(eventually([&] { return panel->property("typedPrefix").toString().isEmpty(); }));
        }
        // The arrow keys move the selection on from there, and it is what the panel takes.
        QTest::keyClick(panel, Qt::Key_Down);
        // From Poems, the first row, Down reaches Atlas.pdf. Of the two Ups that follow, the first
        // returns to Poems and the second must stay there, not wrap round to the end.
        EXPECT_EQ(selectedName(), "Atlas.pdf");
        QTest::keyClick(panel, Qt::Key_Up);
        QTest::keyClick(panel, Qt::Key_Up);
        EXPECT_EQ(selectedName(), "Poems");
        clickInPanel(inPanel("panelAccept"));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, std::filesystem::path(folder.path().toStdString()) / "Poems");
    }

} // namespace
} // namespace vellisto::testing

namespace vellisto::testing {
namespace {

    // Unlike PanelTest's, these lookups walk the visual tree and return every match, so repeated
    // rows such as the places can be read in order; a click then settles the panel's own window.
    class DialogWindowTest : public WindowTest {
    protected:
        QQuickWindow* panelWindow() const
        {
            for (auto* top : QGuiApplication::topLevelWindows()) {
                if (top->objectName() == QLatin1String("filePanel"))
                    return qobject_cast<QQuickWindow*>(top);
            }
            return nullptr;
        }
        // The visible items of that name in the panel, in the order of its visual tree (which
        // holds the rows its lists make).
        std::vector<QQuickItem*> inPanel(const char* name) const
        {
            std::vector<QQuickItem*> found;
            std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
                if (!item->isVisible())
                    return;
                if (item->objectName() == QLatin1String(name))
                    found.push_back(item);
                for (auto* child : item->childItems())
                    walk(child);
            };
            walk(qobject_cast<QQuickWindow*>(panelWindow())->contentItem());
            return found;
        }
        QQuickItem* oneInPanel(const char* name) const
        {
            const auto all = inPanel(name);
            // Null when nothing visible has that name, which lets a test ask whether a message is
            // shown, as with panelLocationMissing.
            return all.empty() ? nullptr : all.front();
        }
        void clickInPanel(QQuickItem* item)
        {
            ASSERT_NE(item, nullptr);
            const auto centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
            QTest::mouseClick(panelWindow(), Qt::LeftButton, Qt::NoModifier, centre);
            settle(qobject_cast<QQuickWindow*>(panelWindow()));
        }
        void type(QQuickItem* field, const QString& text)
        {
            ASSERT_NE(field, nullptr);
            // The text is set in one step, replacing what the field held, and then confirmed with
            // a Return key. The key goes to the item with the focus, so that has to be set first.
            field->forceActiveFocus();
            field->setProperty("text", text);
            QTest::keyClick(panelWindow(), Qt::Key_Return);
            settle(qobject_cast<QQuickWindow*>(panelWindow()));
        }
        // Whether Qt's own file dialog is up inside the main window.
        bool qtDialogInWindow() const
        {
            // Items of Qt Quick popups are of the private class QQuickPopupItem, hence the check
            // by name; any visible one counts.
            for (auto* item : window->contentItem()->findChildren<QQuickItem*>()) {
                if (item->isVisible() && item->inherits("QQuickPopupItem"))
                    return true;
            }
            return false;
        }
        bool waitFor(const std::function<bool()>& done) { return eventually(done); }

        // Must stay above root: members are initialised in the order they are declared, and root
        // reads folder.path().
        QTemporaryDir folder;
        std::filesystem::path root { folder.path().toStdString() };
    };

    TEST_F(DialogWindowTest, WithoutANativeDialogTheWindowsOwnPanelIsShownInstead)
    {
        // Offscreen, Qt has no native dialog and would draw its own in the window: that is not
        // shown, the window's panel is.
        for (const auto choice : { FileDialogs::Book, FileDialogs::Folder }) {
            SCOPED_TRACE(choice == FileDialogs::Book ? "book" : "folder");
            // The outer optional says whether the callback came, the inner what it brought. After
            // Cancel the outer is set and the inner empty, which a single optional could not tell
            // from no answer.
            std::optional<std::optional<std::filesystem::path>> chosen;
            // Given before choose(), which takes a title and a callback but not the kind of item
            // wanted.
            dialogs.prepareChoice(choice);
            ASSERT_TRUE(dialogs.choose(QStringLiteral("Choose"), [&](auto p) { chosen = p; }));
            settle();
            EXPECT_TRUE(panels.shown());
            // dialogs counts as shown as long as the panel stands in for its dialog, and stops
            // once the panel has answered.
            EXPECT_TRUE(dialogs.shown());
            EXPECT_FALSE(qtDialogInWindow());
            ASSERT_NE(panelWindow(), nullptr);
            EXPECT_TRUE(panelWindow()->isVisible());
            clickInPanel(oneInPanel("panelCancel"));
            ASSERT_TRUE(chosen.has_value());
            EXPECT_FALSE(chosen->has_value());
            EXPECT_FALSE(dialogs.shown());
        }
        // The save dialog as well.
        bool ended = false;
        ASSERT_TRUE(dialogs.save(
            QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), [&](auto) { ended = true; }));
        settle();
        EXPECT_EQ(panels.mode(), PanelHost::SaveFile);
        EXPECT_FALSE(qtDialogInWindow());
        panels.cancel();
        EXPECT_TRUE(ended);
    }

    // Qt's dialogs are made with the first request, not with the window, and are asked then.
    TEST_F(DialogWindowTest, TheDesktopsDialogsAreMadeOnTheFirstRequest)
    {
        for (const char* name : { "nativeBookDialog", "nativeFolderDialog", "nativeSaveDialog" })
            EXPECT_EQ(window->findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
        std::optional<std::optional<std::filesystem::path>> chosen;
        dialogs.prepareChoice(FileDialogs::Folder);
        ASSERT_TRUE(dialogs.choose(QStringLiteral("Choose"), [&](auto p) { chosen = p; }));
        settle();
        // The dialog object exists and carries the requested title although the panel is what the
        // user sees, which shows that the request reached it too.
        auto* folderDialog = window->findChild<QObject*>(QStringLiteral("nativeFolderDialog"));
        ASSERT_NE(folderDialog, nullptr);
        EXPECT_EQ(folderDialog->property("title").toString(), QStringLiteral("Choose"));
        // Offscreen it is Qt's own, drawn in the window: the window's panel stands in.
        EXPECT_FALSE(qtDialogInWindow());
        EXPECT_TRUE(panels.shown());
        clickInPanel(oneInPanel("panelCancel"));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_FALSE(chosen->has_value());
    }

    TEST_F(DialogWindowTest, ThePanelListsThePlacesAndTakesATypedPath)
    {
        // A home made inside the temporary folder, so neither the places nor "~" depend on the
        // account that runs the test.
        const auto home = root / "home";
        for (const auto* made : { "Documents", "Books/Poems", "Comics" })
            std::filesystem::create_directories(home / made);
        QFile(QString::fromStdString((home / "Books" / "Novel.epub").string())).open(QIODevice::WriteOnly);
        QFile(QString::fromStdString((home / "Books" / "notes.txt").string())).open(QIODevice::WriteOnly);
        std::filesystem::create_directories(home / ".config" / "gtk-3.0");
        QFile bookmarks(QString::fromStdString((home / ".config" / "gtk-3.0" / "bookmarks").string()));
        ASSERT_TRUE(bookmarks.open(QIODevice::WriteOnly));
        // A bookmark line holds a URL, a space and a label. The label differs from the folder's
        // name, so "Comic Books" in the list can only come from this file.
        bookmarks.write(
            QUrl::fromLocalFile(QString::fromStdString((home / "Comics").string())).toEncoded() + " Comic Books\n");
        bookmarks.close();
        panels.setEnvironment({ home, home / ".config" });
        panels.setStartFolder(QUrl::fromLocalFile(QString::fromStdString(home.string())));

        std::optional<std::optional<std::filesystem::path>> chosen;
        ASSERT_TRUE(panels.open(QStringLiteral("Choose"), [&](auto p) { chosen = p; }));
        settle();
        std::vector<std::string> names;
        for (auto* place : inPanel("panelPlace"))
            names.push_back(place->property("text").toString().toStdString());
        // Books and Comics lie in the home too but are not listed by those names; Documents is a
        // place without a bookmark.
        EXPECT_EQ(names, (std::vector<std::string> { "Home", "Documents", "Comic Books" }));

        // A place opens its folder.
        clickInPanel(inPanel("panelPlace").at(2));
        EXPECT_EQ(panelWindow()->property("folder").toUrl().toLocalFile().toStdString(), (home / "Comics").string());

        // A typed path: a folder opens, something that is not there says so, a book is selected.
        struct Case {
            std::string_view name;
            QString typed;
            std::filesystem::path folder;
            bool missing;
        };
        // The rows depend on their order. "Poems" is resolved against home/Books, which the row
        // before opened, and the last two, being refused, must leave the folder at home/Documents
        // from the third row.
        const Case cases[] = {
            { "home-relative folder", QStringLiteral("~/Books"), home / "Books", false },
            { "relative to the shown folder", QStringLiteral("Poems"), home / "Books" / "Poems", false },
            { "absolute", QString::fromStdString(home.string()) + QStringLiteral("/Documents/"), home / "Documents",
                false },
            { "nothing there", QStringLiteral("~/Gone"), home / "Documents", true },
            { "not a book", QStringLiteral("~/Books/notes.txt"), home / "Documents", true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            type(oneInPanel("panelLocation"), c.typed);
            EXPECT_EQ(panelWindow()->property("folder").toUrl().toLocalFile().toStdString(), c.folder.string());
            EXPECT_EQ(oneInPanel("panelLocationMissing") != nullptr, c.missing);
            // Return in the field must not end the panel, not even with a valid folder.
            EXPECT_FALSE(chosen.has_value());
        }
        type(oneInPanel("panelLocation"), QStringLiteral("~/Books/Novel.epub"));
        // A typed book opens the folder it is in and is selected there, so the accept button takes
        // it without a click on its row.
        EXPECT_EQ(panelWindow()->property("folder").toUrl().toLocalFile().toStdString(), (home / "Books").string());
        clickInPanel(oneInPanel("panelAccept"));
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, home / "Books" / "Novel.epub");
    }

    TEST_F(DialogWindowTest, SavingShowsItsProgressThenTheSavedFileWithAWayToShowIt)
    {
        // The test does not create this file: the progress of the save is reported by hand, and
        // files records what it is asked to show.
        const auto file = root / "My Books" / "Books.vellistotransfer";
        auto state = stateAt(SenderModel::Sharing);
        state.folderName = "Books";
        state.detail = "Choose where to save the package file.";
        show(state);
        EXPECT_EQ(find("save-progress"), nullptr) << "nothing copies yet";
        EXPECT_TRUE(showsText(state.detail));

        saves.began(file, 400);
        saves.progressed(100);
        settle();
        auto* progress = find("save-progress");
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->property("value").toDouble(), 100);
        // The bar shows the copy's own bytes, 100 of 400, as told to saves; the state is given no
        // figures for it.
        EXPECT_EQ(progress->property("to").toDouble(), 400);
        // The copy's own line, bar and Stop, without the instruction that led to it.
        EXPECT_EQ(visibleTexts(),
            (std::vector<std::string> { "Package File", "Books", "Saving “Books.vellistotransfer”…", "Stop" }));
        operations.calls.clear();
        click(find("saveStop"));
        EXPECT_EQ(operations.calls, std::vector<std::string> { "stop" });

        saves.ended(true);
        // The save ends before the state moves on to Finished. The result screen then names the
        // file and its folder, which were given to saves and not to the state.
        state.step = stepOf(SenderModel::Finished);
        state.detail = "Done.";
        show(state);
        EXPECT_EQ(find("save-progress"), nullptr);
        EXPECT_TRUE(showsText("Saved as “Books.vellistotransfer”"));
        EXPECT_TRUE(showsText("In " + (root / "My Books").string()));
        click(find("showSavedFile"));
        EXPECT_EQ(files.shown, std::vector<std::filesystem::path> { file });

        // Not after a failed save, nor on the local network's result.
        saves.began(file, 400);
        saves.ended(false);
        settle();
        // The state is still Finished on the same route, so the failed save alone must take the
        // button away.
        EXPECT_EQ(find("showSavedFile"), nullptr);
        // A successful save is recorded again first, so that the button's absence comes from the
        // route and not from the failure before.
        saves.began(file, 1);
        saves.ended(true);
        state.route = vellisto::Route::localNetwork;
        show(state);
        EXPECT_EQ(find("showSavedFile"), nullptr);
    }

    TEST_F(DialogWindowTest, WorkWithoutAnEndShowsATurningSpinnerOfTheSmallIconSize)
    {
        auto discovering = stateAt(SenderModel::Discovering);
        discovering.detail = "Looking for a paired device…";
        auto awaiting = stateAt(SenderModel::AwaitingConfirmation);
        awaiting.detail = "Confirm the transfer on “iPad”.";
        // Named for screen readers: by the step's own line, or as work in general before the first step.
        const std::tuple<const char*, SenderState, QString> cases[] = {
            { "idleProgress", stateAt(SenderModel::Idle), QStringLiteral("Working…") },
            { "transfer-progress-indeterminate", discovering, QString::fromStdString(discovering.detail) },
            { "transfer-progress-indeterminate", awaiting, QString::fromStdString(awaiting.detail) },
        };
        for (const auto& [name, state, label] : cases) {
            SCOPED_TRACE(name);
            show(state);
            auto* spinner = find(name);
            ASSERT_NE(spinner, nullptr);
            EXPECT_EQ(spinner->width(), 16);
            EXPECT_EQ(spinner->height(), 16);
            EXPECT_EQ(spinner->property("label").toString(), label);
            // It turns, in steps a few times a second rather than at the display's rate, and
            // without a layer of its own: a window that only waits keeps the processor idle.
            auto* arc = spinner->findChild<QQuickItem*>(QStringLiteral("spinnerArc"));
            ASSERT_NE(arc, nullptr);
            // The angle is compared with a later one, since a running flag alone would not show
            // that the arc moves.
            const auto before = arc->rotation();
            EXPECT_TRUE(eventually([&] { return arc->rotation() != before; }));
            // At 60 frames a second, 12 steps mean one redraw in five frames.
            EXPECT_LE(spinner->property("stepsPerSecond").toInt(), 12);
            EXPECT_FALSE(spinner->property("layer").value<QObject*>()->property("enabled").toBool());
            // An Animator works frame by frame on the scene graph's side, past the step limit
            // checked above, so none may be running.
            for (auto* animation : spinner->findChildren<QObject*>())
                EXPECT_FALSE(animation->inherits("QQuickAnimator") && animation->property("running").toBool());
        }
    }

} // namespace
} // namespace vellisto::testing
