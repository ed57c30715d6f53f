// The start screen's two routes and the one used last, what the window remembers between runs,
// the result screens a failure shows, the About dialog and the pairing code as text.
#include "WindowFixture.h"

#include "SessionMemory.h"
#include "controller/FailureMessage.h"
#include "pairing/KeyringError.h"

#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace vellisto::testing {
namespace {

    using Step = SenderModel::Step;

    // The card (networkRoute or packageRoute) an item sits on.
    std::string cardOf(QQuickItem* item)
    {
        // Starts with the item itself and climbs through its visual parents. A null item, or one
        // on neither card, gives an empty string, so a control that find() didn't return fails the
        // comparison instead of crashing the test.
        for (; item != nullptr; item = item->parentItem()) {
            const auto name = item->objectName();
            if (name == QLatin1String("networkRoute") || name == QLatin1String("packageRoute"))
                return name.toStdString();
        }
        return {};
    }

    TEST_F(WindowTest, BothRoutesAreEqualCardsAndTheOneUsedLastSaysSo)
    {
        for (const auto last : { SenderModel::RouteLocalNetwork, SenderModel::RoutePackageFile }) {
            const bool network = last == SenderModel::RouteLocalNetwork;
            SCOPED_TRACE(network ? "local network used last" : "package file used last");
            model.setLastRoute(last);
            // Leaves the start screen before coming back to it, so that the second pass enters it
            // afresh instead of staying on the one the first pass left.
            show(stateAt(Step::Idle));
            show(stateAt(Step::Setup));
            auto* networkCard = find("networkRoute");
            auto* packageCard = find("packageRoute");
            ASSERT_NE(networkCard, nullptr);
            ASSERT_NE(packageCard, nullptr);
            // Side by side in weight: the same width, one above the other, each with its chooser.
            EXPECT_DOUBLE_EQ(networkCard->width(), packageCard->width());
            EXPECT_EQ(cardOf(find("chooseLocalFolder")), "networkRoute");
            EXPECT_EQ(cardOf(find("showPairing")), "networkRoute");
            EXPECT_EQ(cardOf(find("choosePackageFileItem")), "packageRoute");
            // "Used last time" on one card only, the one used last; a drop goes the same way.
            const auto marks = findAll("routeUsedLast");
            // Has to stop the test on a mismatch, since front() on an empty list is undefined.
            ASSERT_EQ(marks.size(), 1U);
            EXPECT_EQ(textOf(marks.front()), "Used last time");
            EXPECT_EQ(cardOf(marks.front()), network ? "networkRoute" : "packageRoute");
            EXPECT_TRUE(showsText(network ? "It goes over the local network, as last time."
                                          : "It’s saved as a package file, as last time."));
            // The keyboard focus begins on the chooser of the marked card.
            EXPECT_EQ(window->activeFocusItem(), find(network ? "chooseLocalFolder" : "choosePackageFileItem"));
        }
        model.setLastRoute(SenderModel::RouteLocalNetwork);
    }

    TEST_F(WindowTest, AFailureShowsItsHeadlineAndOnlyTheWaysOutThatFit)
    {
        // Builds the state from an exception through failureTraits(), so the cases test the
        // sorting of errors as well as the screen. The message and the subject come from
        // traits.error, not from the error passed in.
        const auto failure = [](vellisto::Route route, std::exception_ptr error) {
            auto state = stateAt(Step::Failed);
            state.route = route;
            state.folderName = "Books";
            const auto traits = failureTraits(error);
            state.detail = failureMessage(traits.error);
            state.failureSubject = failureSubject(traits.error);
            state.canRetry = traits.canRetry;
            state.pairingMayHelp = traits.pairingMayHelp;
            return state;
        };
        using vellisto::Route;
        auto interrupted = failure(
            Route::localNetwork, std::make_exception_ptr(std::system_error(make_error_code(std::errc::broken_pipe))));
        // The headline depends on this name: with it the screen says which device couldn't be
        // reached, and without it, as in the keyring case, it says only that the books couldn't be
        // sent.
        interrupted.deviceName = "Anna’s iPad";
        interrupted.arrivedLine = "4 of 10 books arrived";
        // A copy with one flag changed, so the Pair button's appearance can be put down to
        // pairingMayHelp alone.
        auto turnedAway = interrupted;
        turnedAway.pairingMayHelp = true; // the receiver did not know this computer's key
        const auto keyring
            = failure(Route::localNetwork, std::make_exception_ptr(KeyringError(KeyringError::Kind::unavailable)));
        // The permission error is wrapped to mark the selection itself as the cause; the traits
        // then have to rule out another try with the same files.
        const auto unsendable = failure(Route::localNetwork,
            std::make_exception_ptr(UnsendableSelection {
                std::make_exception_ptr(std::system_error(make_error_code(std::errc::permission_denied))) }));
        const auto package
            = failure(Route::packageFile, std::make_exception_ptr(std::runtime_error("the disk went away")));
        // A stopped transfer is a finished step with a flag, not a failed one, so it is built by
        // hand and not through failure().
        auto stopped = stateAt(Step::Finished);
        stopped.step = vellisto::Step::finished { .stopped = true };
        stopped.route = Route::localNetwork;
        stopped.folderName = "Books";
        stopped.detail = "Transfer stopped. You can try again.";

        // `shown` and `hidden` are object names that find() must or must not return. `texts` has a
        // default, so a row without extra lines can leave it out.
        struct Case {
            std::string_view name;
            SenderState state;
            std::string headline;
            std::vector<const char*> shown;
            std::vector<const char*> hidden;
            std::vector<std::string> texts = {};
        };
        const Case cases[] = {
            { "interrupted: the device, what arrived, no pairing", interrupted, "Couldn’t send to “Anna’s iPad”",
                { "resultFailureIcon", "sendAgain", "transfer-arrived", "resultBack" },
                { "resultSuccessIcon", "pairDevice" }, { "4 of 10 books arrived" } },
            { "turned away: pairing may help", turnedAway, "Couldn’t send to “Anna’s iPad”",
                { "sendAgain", "pairDevice" }, {} },
            { "no keyring: what to install or unlock, not pairing again", keyring, "Couldn’t send the books",
                { "sendAgain", "resultBack" }, { "pairDevice", "transfer-arrived" } },
            { "an unsendable selection: no Send Again", unsendable, "Couldn’t send the books", { "resultBack" },
                { "sendAgain", "pairDevice" } },
            { "the package file", package, "The package file wasn’t saved", { "resultFailureIcon", "sendAgain" },
                { "pairDevice" } },
            { "stopped: a warning, not a success", stopped, "Transfer stopped", { "resultFailureIcon", "sendAgain" },
                { "resultSuccessIcon", "pairDevice" } },
        };
        // The cases share one window, so their order matters: each state also has to clear what
        // the one before it showed. The second row shows the Pair button and the arrived line, and
        // the third requires both to be gone.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            show(c.state);
            auto* title = find("resultTitle");
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(textOf(title), c.headline);
            for (const auto* name : c.shown)
                EXPECT_NE(find(name), nullptr) << name << " is not shown";
            for (const auto* name : c.hidden)
                EXPECT_EQ(find(name), nullptr) << name << " is shown";
            for (const auto& text : c.texts)
                EXPECT_TRUE(showsText(text)) << "missing: " << text;
        }
        // The keyring's failure says what makes one answer, beside the failure's line.
        ASSERT_TRUE(keyring.failureSubject.has_value());
        EXPECT_NE(keyring.failureSubject->find("gnome-keyring"), std::string::npos) << *keyring.failureSubject;
        EXPECT_NE(keyring.failureSubject->find("KeePassXC"), std::string::npos) << *keyring.failureSubject;
        // Shown again because the loop ended on the stopped transfer.
        show(keyring);
        EXPECT_NE(find("transfer-failure-subject"), nullptr);
        EXPECT_TRUE(showsText(*keyring.failureSubject));
    }

    TEST_F(WindowTest, TheAboutDialogShowsTheVersionAndTheLicence)
    {
        show(stateAt(Step::Setup));
        // Looked up in the object tree as a plain QObject, since a Qt Quick popup is not an item.
        // It exists while closed, which lets the test check that it starts hidden.
        auto* about = window->findChild<QObject*>(QStringLiteral("aboutDialog"));
        ASSERT_NE(about, nullptr);
        EXPECT_FALSE(about->property("visible").toBool());
        click(find("showAbout"));
        // `opened` turns true only when the opening transition is over, while `visible` is already
        // true during it.
        ASSERT_TRUE(eventually([&] { return about->property("opened").toBool(); }));
        settle();
        // With an empty version the text searched for would shrink to the bare word, and the next
        // check would prove little.
        ASSERT_FALSE(model.version().isEmpty());
        EXPECT_TRUE(showsText("Version " + model.version().toStdString()));
        auto* licence = find("aboutLicence");
        ASSERT_NE(licence, nullptr);
        EXPECT_NE(textOf(licence).find("Proprietary"), std::string::npos);
        EXPECT_NE(find("aboutContact"), nullptr);
        QMetaObject::invokeMethod(about, "close");
        // The dialog stays visible through its closing transition, so this is waited for as well.
        EXPECT_TRUE(eventually([&] { return !about->property("visible").toBool(); }));
    }

    TEST_F(WindowTest, ShowCodeGivesTheCodeInGroupsOfFourToSelect)
    {
        auto pairing = stateAt(Step::Pairing);
        // The code has 43 characters, which makes ten groups of four and a last one of three, with
        // no filling.
        pairing.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        show(pairing);
        ASSERT_TRUE(eventually([&] { return find("pairingQrCode") != nullptr; }));
        EXPECT_EQ(find("pairingCodeText"), nullptr) << "the QR code first; the text on request";
        EXPECT_EQ(textOf(find("showPairingCode")), "Show Code");
        click(find("showPairingCode"));
        auto* code = find("pairingCodeText");
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(textOf(code), "q2Zx 8b1V 0yKp L3mN 4oR5 sT6u W7vX 8yZ9 aB0c D1eF 2gH");
        // Selectable but read-only: the code can be copied and not altered.
        EXPECT_TRUE(code->property("selectByMouse").toBool());
        EXPECT_TRUE(code->property("readOnly").toBool());
        EXPECT_EQ(code->property("font").value<QFont>().family(), QStringLiteral("monospace"));
        EXPECT_NE(find("pairingQrCode"), nullptr) << "beside the QR code, not instead of it";
        EXPECT_EQ(textOf(find("showPairingCode")), "Hide Code");
        // The same button hides the text again, and its label tells which of the two a click will
        // do.
        click(find("showPairingCode"));
        EXPECT_EQ(find("pairingCodeText"), nullptr);
    }

    // A configuration folder of the test's own, set for the test's length.
    class ConfigHome {
    public:
        explicit ConfigHome(const char* value)
        {
            // Copied into a string at once, because the pointer getenv() returns may no longer
            // hold after setenv().
            if (const char* old = std::getenv("XDG_CONFIG_HOME"))
                old_ = old;
            ::setenv("XDG_CONFIG_HOME", value, 1);
        }
        // A variable that was unset is removed again, while one that was set but empty is put back
        // as empty. The two differ to a program that reads the environment.
        ~ConfigHome()
        {
            if (old_)
                ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
            else
                ::unsetenv("XDG_CONFIG_HOME");
        }
        // A copy would restore the variable a second time, at the end of its own life.
        ConfigHome(const ConfigHome&) = delete;
        ConfigHome& operator=(const ConfigHome&) = delete;

    private:
        std::optional<std::string> old_;
    };

    TEST_F(WindowTest, TheNextRunFindsTheRouteTheDeviceTheFoldersAndTheSize)
    {
        QTemporaryDir config;
        ASSERT_TRUE(config.isValid());
        // Declared after the temporary folder, so the variable is restored before the folder is
        // deleted. setenv() copies the value, so the temporary byte array need only last for this
        // call.
        const ConfigHome home(config.path().toLocal8Bit().constData());
        // Has to be asked after the variable is set, as the path is derived from it.
        const auto file = SessionMemory::defaultFile();
        EXPECT_EQ(file, std::filesystem::path(config.path().toStdString()) / "tarnquill-sender" / "settings.ini");

        {
            // The inner scope ends the first run's memory before the second one opens the same
            // file.
            SessionMemory memory(model, dialogs, file);
            EXPECT_EQ(memory.restore(window), std::nullopt) << "a first run has no size to keep";
            // A package-file send to a device, then the folders the dialogs used.
            auto sending = stateAt(Step::Sending);
            // The model learns the route and the device from the states it is shown. The package
            // state comes second and names no device, so the route remembered is the package file
            // while the device is still the one from the send before.
            sending.route = vellisto::Route::localNetwork;
            sending.deviceName = "Anna’s iPad";
            show(sending);
            auto packaging = stateAt(Step::Packaging);
            packaging.route = vellisto::Route::packageFile;
            show(packaging);
            dialogs.setLastFolders("/home/anna/Books", "/home/anna/Desktop");
            // Settled before saving, so the window has taken its new size by the time it is
            // written.
            window->resize(610, 470);
            settle();
            memory.save();
        }
        ASSERT_TRUE(std::filesystem::exists(file));

        // The next run: a model and dialogs of their own, as a new process has.
        RecordingOperations nextOperations;
        SenderModel next(nextOperations, QStringLiteral("Send to Tarnquill"));
        FileDialogs nextDialogs { { &nativeDialogs }, places::Environment::current() };
        SessionMemory memory(next, nextDialogs, file);
        // No window is given here: the saved size is also the return value, and the route, the
        // device and the folders go into the model and the dialogs.
        EXPECT_EQ(memory.restore(nullptr), QSize(610, 470));
        EXPECT_EQ(next.lastRoute(), SenderModel::RoutePackageFile);
        EXPECT_EQ(next.lastDevice().toStdString(), "Anna’s iPad");
        EXPECT_EQ(nextDialogs.lastChosen(), std::filesystem::path("/home/anna/Books"));
        EXPECT_EQ(nextDialogs.lastSaved(), std::filesystem::path("/home/anna/Desktop"));

        // Nothing secret is kept: the file holds exactly these keys.
        QSettings settings(QString::fromStdString(file.string()), QSettings::IniFormat);
        auto keys = settings.allKeys();
        // Sorted so that the comparison doesn't hang on the order in which QSettings lists its
        // keys.
        keys.sort();
        // The comparison is exact, so a newly remembered value fails here until its key is added
        // to the list.
        EXPECT_EQ(keys,
            (QStringList { QStringLiteral("device"), QStringLiteral("folders/chosen"), QStringLiteral("folders/saved"),
                QStringLiteral("route"), QStringLiteral("window/size") }));
    }

    TEST_F(WindowTest, ARelativeConfigurationFolderIsIgnored)
    {
        // The XDG base directory rules have programs ignore a relative path in this variable,
        // which leaves the default under the home folder.
        const ConfigHome home("relative/config");
        const auto file = SessionMemory::defaultFile();
        EXPECT_TRUE(file.is_absolute()) << file;
        // The file sits in the program's folder inside the configuration folder, so two steps up
        // from settings.ini lead to .config.
        EXPECT_EQ(file.parent_path().parent_path().filename(), ".config") << file;
    }

} // namespace
} // namespace vellisto::testing
