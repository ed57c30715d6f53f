// tarnquill-sender-screens OUTPUT_FOLDER [PREFIX]: renders every screen of the window, from
// states made up for the purpose, into OUTPUT_FOLDER/PREFIX<screen>.png for review. Run it under a
// display (scripts/screenshots does, in light and dark).

#include "Appearance.h"
#include "PanelHost.h"
#include "SenderModel.h"
#include "VellistoMacSender.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

// The QML module is linked in statically and no other code here names its plugin class, so without
// this import the linker could drop the plugin and the engine would not find the module's types.
Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

namespace {

using vellisto::SenderModel;

// The window's operations do nothing here: each screen is a state set from outside.
class InertOperations final : public vellisto::SenderOperations {
public:
    // False tells the view that nothing was taken.
    bool acceptDrop(std::vector<vellisto::DroppedItem>) override { return false; }
    void chooseItem(Route) override { }
    void installAction() override { }
    void showPairing() override { }
    void showSetup() override { }
    void retry() override { }
    void choose(int) override { }
    void stop() override { }
    void setCodeCopied(bool) override { }
    void setShowsAdvanced(bool) override { }
};

// Fills in the step and the route and leaves every other field at its default, so a screen built
// from this shows nothing left over from the one before.
SenderModel::State at(SenderModel::Step step, SenderModel::Route route = SenderModel::RouteAirDrop)
{
    SenderModel::State state;
    state.step = step;
    state.route = route;
    return state;
}

// Lists the screens in the order they are rendered. Each name becomes part of a file name, so it
// has to be unique: a second entry with the same name would overwrite the first one's picture.
std::vector<std::pair<QString, SenderModel::State>> screens()
{
    using S = SenderModel;
    std::vector<std::pair<QString, S::State>> all;
    // The state is taken by value, so the caller can go on changing its own copy for the next
    // screen without touching the entries already listed.
    const auto add = [&all](const char* name, S::State state) { all.emplace_back(QString::fromLatin1(name), state); };
    const auto books = QStringLiteral("Books");
    const auto code = QStringLiteral("q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH");

    add("idle", at(S::Idle));
    add("setup-not-installed", at(S::Setup));
    auto state = at(S::Setup);
    state.finderActionStatus = S::NeedsUpdate;
    add("setup-needs-update", state);
    state = at(S::Setup);
    state.finderActionStatus = S::Current;
    add("setup-current", state);
    // Built on the state just added, so this screen has both the Current status and the
    // confirmation.
    state.installConfirmation = QStringLiteral("Finder action reinstalled");
    add("setup-current-reinstalled", state);
    state = at(S::Setup);
    state.selectionError = QStringLiteral("Choose one folder or one EPUB or PDF file.");
    state.setupError = QStringLiteral("Couldn’t install the Finder action. Permission denied");
    add("setup-errors", state);
    state = at(S::Setup);
    state.showsAdvanced = true;
    add("setup-advanced", state);
    state = at(S::Pairing, S::RouteLocalNetwork);
    state.pairingCode = code;
    add("pairing-no-selection", state);
    state.folderName = books;
    add("pairing-with-selection", state);
    state.codeCopied = true;
    add("pairing-code-copied", state);
    state = at(S::Choosing, S::RouteLocalNetwork);
    state.folderName = books;
    state.targets = { QStringLiteral("Anna’s iPad"), QStringLiteral("Boris’s iPhone"), QStringLiteral("Tarnquill") };
    add("choosing", state);
    state = at(S::Packaging);
    state.folderName = books;
    state.detail = QStringLiteral("Preparing for AirDrop…");
    state.totalBytes = 52'428'800;
    // 17,825,792 of 52,428,800 bytes is 34 percent, which puts the progress partway.
    state.transferredBytes = 17'825'792;
    add("packaging", state);
    state = at(S::AirDrop);
    state.folderName = books;
    state.detail = QStringLiteral("Choose your iPhone or iPad in the AirDrop window.");
    add("airdrop", state);
    state = at(S::Discovering, S::RouteLocalNetwork);
    state.folderName = books;
    state.detail = QStringLiteral("Looking for a paired device…");
    add("discovering", state);
    // From here to "finished" only the named fields change: the folder name and the local network
    // route carry over from "discovering", and "finished" still holds the byte counts set for
    // "sending".
    state.step = S::AwaitingConfirmation;
    state.detail = QStringLiteral("Confirm the transfer on “Anna’s iPad”.");
    add("awaiting-confirmation", state);
    state.step = S::Sending;
    state.detail = QStringLiteral("Sending book 2 of 5");
    state.totalBytes = 52'428'800;
    state.transferredBytes = 20'971'520;
    add("sending", state);
    state.step = S::Finished;
    state.detail = QStringLiteral("3 added, 2 already in the library.");
    add("finished", state);
    // Starts from a fresh state again, which clears the byte counts of the sending screens.
    state = at(S::Failed, S::RouteLocalNetwork);
    state.folderName = books;
    state.detail = QStringLiteral("The connection was interrupted. Try sending again.");
    add("failed-local-network", state);
    state = at(S::Failed);
    state.folderName = books;
    state.detail = QStringLiteral("AirDrop couldn’t send the selection. Choose your device and try again.");
    add("failed-airdrop", state);
    return all;
}

// Runs a nested event loop for the given time, so that bindings, layout and rendering go on while
// the caller waits. The loop is also the timer's receiver, so the timer cannot fire into a loop
// that is gone.
void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    // Made before the arguments are counted, because Qt takes the options it knows, such as
    // -platform, out of argc and argv.
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarnquill-sender-screens OUTPUT_FOLDER [PREFIX]\n");
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    const QString prefix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    vellisto::setUpAppearance();

    // The operations, the model and the panels are declared before the engine and so destroyed
    // after it: the QML objects hold plain pointers to the model and the panels and must not
    // outlive them.
    InertOperations operations;
    SenderModel model(operations, QStringLiteral("Send to Tarnquill"));
    vellisto::PanelHost panels;
    panels.setStartFolder(QUrl::fromLocalFile(QDir::homePath()));
    QQmlApplicationEngine engine;
    vellisto::addImageProviders(engine);
    // Has to come before load, which creates the root object with these values already in place.
    engine.setInitialProperties({
        { QStringLiteral("sender"), QVariant::fromValue(&model) },
        { QStringLiteral("panels"), QVariant::fromValue(&panels) },
        { QStringLiteral("darkAppearance"), vellisto::prefersDarkAppearance() },
    });
    engine.load(QUrl(QStringLiteral("qrc:/TarnquillSender/Main.qml")));
    // Loading returns nothing, so an empty list of root objects is the sign that the QML failed.
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->resize(vellisto::VellistoMacSender::contentWidth, vellisto::VellistoMacSender::contentHeight);
    window->show();

    // The window follows its content as the application's does, without a screen cap.
    const auto fit = [window](double height) {
        // Rounds up so that a fraction of a pixel is not cut off: a height of 600.2 asks for 601,
        // or for the minimum if that is larger.
        const int wanted = std::max(vellisto::VellistoMacSender::minimumContentHeight, int(std::ceil(height)));
        window->resize(window->width(), wanted);
    };
    int failures = 0;
    const auto save = [&](QWindow* shown, const QString& name) {
        auto* quick = qobject_cast<QQuickWindow*>(shown);
        const auto image = quick->grabWindow();
        const auto file = output.filePath(prefix + name + QStringLiteral(".png"));
        // A picture that fails is counted and the run goes on, so one run names every file it
        // could not write.
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    };
    for (const auto& [name, state] : screens()) {
        model.setState(state);
        // The new state has to reach the layout before the content height is read; the second wait
        // below lets the resized window draw before it is grabbed.
        settle(150);
        // The content's height, as the view reports it to the application.
        auto* view = window->findChild<QObject*>(QStringLiteral("senderView"));
        // Zero stands for a view that was not found, and the window then keeps the size it had for
        // the previous screen.
        const auto height = view != nullptr ? view->property("contentHeight").toDouble() : 0;
        if (height > 0)
            fit(height);
        settle(150);
        save(window, name);
    }

    // The panels on the window: choosing an item, and saving a package.
    model.setState(at(SenderModel::Setup));
    // Takes the picture of a panel that the caller has just opened, then closes it so that it is
    // not on screen for the next one. The panel is a window of its own, found by its object name,
    // and the list of top-level windows includes hidden ones, hence the check for visibility.
    const auto panelShot = [&](const QString& name) {
        settle(300);
        for (auto* top : QGuiApplication::topLevelWindows()) {
            if (top->objectName() == QLatin1String("filePanel") && top->isVisible())
                save(top, name);
        }
        panels.cancel();
        settle(100);
    };
    // The empty callback drops the panel's answer, as only its look matters here.
    panels.open(QStringLiteral("Choose"), [](auto) {});
    panelShot(QStringLiteral("panel-choose"));
    panels.save(QStringLiteral("Save"), QStringLiteral("Books.vellistotransfer"), [](auto) {});
    panelShot(QStringLiteral("panel-save"));
    // Exit status 1 covers both a picture that could not be written and QML that did not load; 2
    // is kept for wrong usage.
    return failures == 0 ? 0 : 1;
}
