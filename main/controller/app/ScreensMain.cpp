// tarnquill-sender-screens [--language LANGUAGE] [--width POINTS] OUTPUT_FOLDER [PREFIX]: renders
// every screen of the window, from states made up for the purpose, into
// OUTPUT_FOLDER/PREFIX<screen>.png for review, with the texts each screen shows in
// PREFIX<screen>.txt. LANGUAGE ("en", "ru") comes first in the language choice; the catalogues are
// found as the application finds them ($TARNQUILL_LOCALEDIR for a build tree). Every text must
// fit the window at its width: one that is cut off, runs out of its item or out of the content
// column is reported on standard error, and the status is then 1. Run it under a display
// (scripts/screenshots does, in light and dark and in each language).

#include "Appearance.h"
#include "PanelHost.h"
#include "SaveReport.h"
#include "SenderApplication.h"
#include "SenderModel.h"
#include "UserPlaces.h"
#include "controller/ProgressText.h"
#include "controller/SenderText.h"
#include "controller/system/SystemServices.h"
#include "platform/Localization.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

namespace {

using vellisto::SenderModel;
using vellisto::SenderState;
using vellisto::Step;

SenderState at(Step step, vellisto::Route route = vellisto::Route::packageFile)
{
    SenderState state;
    state.step = std::move(step);
    state.route = route;
    return state;
}

// A device found on the local network, by its name.
vellisto::Target device(const char* name)
{
    vellisto::ServiceEndpoint endpoint;
    endpoint.name = name;
    return { endpoint };
}

std::string text(std::string_view key, std::initializer_list<vellisto::SenderTextArgument> arguments = {})
{
    return vellisto::senderText(key, arguments);
}

// A line of counts from the core's table, each part's "%lld" filled, joined with " · ".
std::string totalsLine(std::initializer_list<std::pair<const char*, int>> parts)
{
    std::string line;
    for (const auto& [key, count] : parts) {
        auto part = vellisto::localized(key);
        if (auto at = part.find("%lld"); at != std::string::npos)
            part.replace(at, 4, std::to_string(count));
        line += (line.empty() ? "" : " · ") + part;
    }
    return line;
}

// The states of the screens, with the texts the controller would have set, in the chosen language.
std::vector<std::pair<QString, SenderState>> screens()
{
    using vellisto::EntriesStatus;
    using vellisto::Route;
    std::vector<std::pair<QString, SenderState>> all;
    const auto add
        = [&all](const char* name, SenderState state) { all.emplace_back(QString::fromLatin1(name), state); };
    const std::string books = "Books";
    const std::string code = "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH";

    add("idle", at(Step::idle {}));
    add("setup-not-installed", at(Step::setup {}));
    auto state = at(Step::setup {});
    state.entriesStatus = EntriesStatus::needsUpdate;
    add("setup-needs-update", state);
    state = at(Step::setup {});
    state.entriesStatus = EntriesStatus::current;
    add("setup-current", state);
    state.installConfirmation = text("File-manager entry reinstalled");
    add("setup-current-reinstalled", state);
    state = at(Step::setup {});
    state.selectionError = text("Choose one folder or one EPUB or PDF file.");
    state.setupError = text("Couldn’t install the file-manager entry. %@", { std::generic_category().message(EACCES) });
    add("setup-errors", state);
    state = at(Step::pairing { code }, Route::localNetwork);
    add("pairing-no-selection", state);
    state.folderName = books;
    add("pairing-with-selection", state);
    state.codeCopied = true;
    add("pairing-code-copied", state);
    state.codeCopied = false;
    add("pairing-code-shown", state); // "Show Code" pressed: the shoot below presses it
    state = at(Step::choosing { { device("Anna’s iPad"), device("Boris’s iPhone"),
                   { vellisto::HostEndpoint { .host = "192.168.1.20", .port = 51'234 } } } },
        Route::localNetwork);
    state.folderName = books;
    add("choosing", state);
    state = at(Step::packaging {});
    state.folderName = books;
    state.detail = text("Preparing the package file…");
    state.totalBytes = 52'428'800;
    state.transferredBytes = 17'825'792;
    add("packaging", state);
    state = at(Step::sharing {});
    state.folderName = books;
    state.detail = text("Choose where to save the package file.");
    add("sharing", state);
    state.step = Step::finished {};
    state.detail = text("The package file is saved. Copy it to your iPhone or iPad and open it in Tarnquill.");
    add("sharing-finished", state);
    state = at(Step::discovering {}, Route::localNetwork);
    state.folderName = books;
    state.detail = text("Looking for a paired device…");
    add("discovering", state);
    state.step = Step::awaitingConfirmation {};
    state.deviceName = "Anna’s iPad";
    state.detail = text("Confirm the transfer on “%@”.", { std::string("Anna’s iPad") });
    add("awaiting-confirmation", state);
    state.step = Step::sending {};
    state.detail = text("Sending book %1$ld of %2$ld", { std::int64_t(2), std::int64_t(5) });
    state.totalBytes = 52'428'800;
    state.transferredBytes = 20'971'520;
    state.bytesPerSecond = 3'200'000;
    state.secondsLeft = 10;
    state.progressLine
        = text("%1$@ of %2$@", { vellisto::byteCount(state.transferredBytes), vellisto::byteCount(state.totalBytes) })
        + " · " + text("%@/s", { vellisto::byteCount(state.bytesPerSecond) }) + " · " + vellisto::timeLeft(10);
    add("sending", state);
    state.progressLine.clear();
    state.step = Step::finished {};
    // The receiver's totals as the finished screen reads them: added 3, restored 1, already there
    // 2, not added 1, skipped 1 and remaining 1.
    state.detail = totalsLine({ { "Added: %lld", 3 }, { "Restored: %lld", 1 }, { "Already in library: %lld", 2 },
        { "Not added: %lld", 1 }, { "Skipped: %lld", 1 }, { "Remaining: %lld", 1 } });
    add("finished", state);
    state.step = Step::finished { .stopped = true };
    state.detail = text("Transfer stopped. You can try again.");
    add("finished-stopped", state);
    state.step = Step::finished { .declined = true };
    state.detail = text("The device declined the transfer.");
    add("finished-declined", state);
    state = at(Step::failed {}, Route::localNetwork);
    state.folderName = books;
    state.deviceName = "Anna’s iPad";
    state.detail = text("The connection was interrupted. Try sending again.");
    state.arrivedLine = text("%1$ld of %2$ld books arrived", { std::int64_t(4), std::int64_t(10) });
    add("failed-after-some-arrived", state);
    state = at(Step::failed {}, Route::localNetwork);
    state.folderName = books;
    state.detail = text("The connection was interrupted. Try sending again.");
    add("failed-local-network", state);
    state.detail
        = text("No paired device found. Open Deduz avev Avi in Tarnquill on your iPhone or iPad. Check that both "
               "devices are on the same network and allow local network access.");
    state.pairingMayHelp = true;
    add("failed-no-device", state);
    state = at(Step::failed {}, Route::localNetwork);
    state.detail = vellisto::localized("The keyring isn’t available for connecting to Tarnquill.");
    state.failureSubject
        = text("The pairing key is kept in a keyring that speaks the Secret Service protocol. Install and start "
               "gnome-keyring, or turn on Secret Service integration in KeePassXC, unlock it, then try again.");
    add("failed-no-keyring", state);
    state = at(Step::failed {});
    state.folderName = "Empty";
    state.detail = text("Couldn’t prepare the transfer. Check access to your selection and the available space on "
                        "this computer.");
    state.canRetry = false;
    add("failed-unsendable", state);
    state = at(Step::failed {});
    state.folderName = books;
    state.detail = text("Couldn’t save the package file. Choose another place and try again.");
    add("failed-sharing", state);
    state.detail
        = text("There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.");
    add("failed-no-space", state);
    return all;
}

// The visible texts of a window, in tree order, with what does not fit it: a text cut off, wider
// than its item, taller or shorter than its wrapped lines, or reaching past `left`..`right` in
// the window; with `rowsFit`, also a row of buttons that had to stack (FitRow.qml).
struct Survey {
    QStringList texts;
    QStringList misfits;
    bool rowsFit = false;
};

void survey(QQuickItem* item, double left, double right, Survey& out)
{
    if (!item->isVisible())
        return;
    if (out.rowsFit && item->property("fits").isValid() && item->property("neededWidth").isValid()
        && !item->property("fits").toBool()) {
        QStringList labels;
        for (auto* child : item->childItems()) {
            if (child->isVisible())
                labels << child->property("text").toString();
        }
        out.misfits << QStringLiteral("buttons that do not fit one row (%1 of %2 points): %3")
                           .arg(item->property("neededWidth").toDouble())
                           .arg(item->property("availableWidth").toDouble())
                           .arg(labels.join(QStringLiteral(", ")));
    }
    const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
    const QString shown = isText ? item->property("text").toString() : QString();
    if (isText && !shown.isEmpty()) {
        out.texts << shown;
        const double contentWidth = item->property("contentWidth").toDouble();
        const double contentHeight = item->property("contentHeight").toDouble();
        const bool wraps = item->property("wrapMode").toInt() != 0;
        // Where the drawn text lies in the window, alignment included.
        const auto origin = item->mapToScene(QPointF(0, 0));
        double start = origin.x();
        const int alignment = item->property("horizontalAlignment").toInt();
        if (alignment & Qt::AlignHCenter)
            start += (item->width() - contentWidth) / 2;
        else if (alignment & Qt::AlignRight)
            start += item->width() - contentWidth;
        const auto problem = [&](const char* what) {
            out.misfits << QStringLiteral("%1: \u201c%2\u201d").arg(QLatin1String(what), shown);
        };
        if (item->property("truncated").toBool())
            problem("cut off");
        if (contentWidth > item->width() + 0.5)
            problem("wider than its item");
        if (wraps && std::abs(item->height() - contentHeight) > 0.5)
            problem("not as tall as its lines");
        if (start < left - 0.5 || start + contentWidth > right + 0.5)
            problem("outside the window's content");
    }
    for (auto* child : item->childItems())
        survey(child, left, right, out);
}

void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QStringList arguments = QGuiApplication::arguments().mid(1);
    QString language;
    int width = vellisto::SenderApplication::contentWidth;
    while (arguments.size() >= 2 && arguments.front().startsWith(QLatin1String("--"))) {
        const auto option = arguments.takeFirst();
        const auto value = arguments.takeFirst();
        if (option == QLatin1String("--language")) {
            language = value;
        } else if (option == QLatin1String("--width")) {
            width = std::max(vellisto::SenderApplication::minimumContentWidth, value.toInt());
        } else {
            arguments.clear();
            break;
        }
    }
    if (arguments.isEmpty() || arguments.size() > 2) {
        std::fprintf(
            stderr, "usage: tarnquill-sender-screens [--language LANGUAGE] [--width POINTS] OUTPUT_FOLDER [PREFIX]\n");
        return 2;
    }
    if (!language.isEmpty())
        ::setenv("LANGUAGE", language.toLocal8Bit().constData(), 1);
    vellisto::chooseLanguage();
    const QDir output(arguments.at(0));
    const QString prefix = arguments.size() > 1 ? arguments.at(1) : QString();
    vellisto::setUpAppearance();

    vellisto::InertOperations operations;
    SenderModel model(operations, QString::fromStdString(vellisto::entriesTitle()));
    vellisto::PanelHost panels;
    const auto documents = vellisto::places::documentsFolder(vellisto::places::Environment::current());
    panels.setStartFolder(QUrl::fromLocalFile(QString::fromStdString(documents.string())));
    vellisto::SaveReport saves;
    QQmlApplicationEngine engine;
    vellisto::addImageProviders(engine);
    engine.setInitialProperties({
        { QStringLiteral("sender"), QVariant::fromValue(&model) },
        { QStringLiteral("panels"), QVariant::fromValue(&panels) },
        { QStringLiteral("saves"), QVariant::fromValue(&saves) },
        { QStringLiteral("darkAppearance"), vellisto::prefersDarkAppearance() },
    });
    engine.load(QUrl(QStringLiteral("qrc:/TarnquillSender/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->resize(width, vellisto::SenderApplication::contentHeight);
    window->show();
    // Active, as the user sees it: the prominent buttons step back in an inactive window.
    window->requestActivate();

    // The window follows its content as the application's does, without a screen cap.
    const auto fit = [window](double height) {
        const int wanted = std::max(vellisto::SenderApplication::minimumContentHeight, int(std::ceil(height)));
        window->resize(window->width(), wanted);
    };
    int failures = 0;
    const auto save = [&](QWindow* shown, const QString& name, double margin) {
        auto* quick = qobject_cast<QQuickWindow*>(shown);
        Survey found;
        // At the default width every row of buttons stands side by side; narrower, they may stack.
        found.rowsFit = quick == window && width >= vellisto::SenderApplication::contentWidth;
        survey(quick->contentItem(), margin, quick->width() - margin, found);
        for (const auto& misfit : found.misfits) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(prefix + name), qPrintable(misfit));
            ++failures;
        }
        QFile texts(output.filePath(prefix + name + QStringLiteral(".txt")));
        if (!texts.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || texts.write(found.texts.join(QLatin1Char('\n')).toUtf8() + '\n') < 0) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(texts.fileName()));
            ++failures;
        }
        const auto image = quick->grabWindow();
        const auto file = output.filePath(prefix + name + QStringLiteral(".png"));
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    };
    // The screens' stack is padded 28 points on either side (SenderView.qml).
    constexpr double contentMargin = 28;
    // One screen, with the window fitted to the content's height as the view reports it to the
    // application.
    const auto shoot = [&](const QString& name, const SenderState& state) {
        model.setState(state);
        settle(150);
        auto* view = window->findChild<QObject*>(QStringLiteral("senderView"));
        const auto height = view != nullptr ? view->property("contentHeight").toDouble() : 0;
        if (height > 0)
            fit(height);
        settle(150);
        save(window, name, contentMargin);
    };
    for (const auto& [name, state] : screens()) {
        if (name == QLatin1String("pairing-code-shown")) {
            model.setState(state);
            settle(100);
            if (auto* button = window->findChild<QObject*>(QStringLiteral("showPairingCode")))
                QMetaObject::invokeMethod(button, "clicked");
        }
        shoot(name, state);
    }

    // The start screen after a package file was made last time.
    model.setLastRoute(SenderModel::RoutePackageFile);
    shoot(QStringLiteral("setup-package-last"), at(Step::setup {}));
    model.setLastRoute(SenderModel::RouteLocalNetwork);

    // The questions before a transfer is lost, and the About dialog.
    auto sendingState = at(Step::sending {}, vellisto::Route::localNetwork);
    sendingState.folderName = "Books";
    sendingState.deviceName = "Anna’s iPad";
    sendingState.detail = text("Sending book %1$ld of %2$ld", { std::int64_t(2), std::int64_t(5) });
    for (bool quitting : { false, true }) {
        model.setState(sendingState);
        settle(100);
        if (auto* dialog = window->findChild<QObject*>(QStringLiteral("confirmStop"))) {
            QMetaObject::invokeMethod(dialog, "ask", Q_ARG(QVariant, quitting));
            shoot(quitting ? QStringLiteral("confirm-quit") : QStringLiteral("confirm-stop"), sendingState);
            QMetaObject::invokeMethod(dialog, "close");
        }
    }
    model.setState(at(Step::setup {}));
    settle(100);
    if (auto* dialog = window->findChild<QObject*>(QStringLiteral("aboutDialog"))) {
        QMetaObject::invokeMethod(dialog, "open");
        shoot(QStringLiteral("about"), at(Step::setup {}));
        QMetaObject::invokeMethod(dialog, "close");
    }

    // A package being saved, and where it went.
    const auto savedFile = documents / "Books.vellistotransfer";
    auto saving = at(Step::sharing {});
    saving.folderName = "Books";
    saving.detail = text("Choose where to save the package file.");
    saves.began(savedFile, 52'428'800);
    saves.progressed(31'457'280);
    shoot(QStringLiteral("saving"), saving);
    saves.ended(true);
    auto saved = saving;
    saved.step = Step::finished {};
    saved.detail = text("The package file is saved. Copy it to your iPhone or iPad and open it in Tarnquill.");
    shoot(QStringLiteral("saved"), saved);
    saves.clear();

    // The choose button's two choices.
    model.setState(at(Step::setup {}));
    settle(150);
    if (auto* menu = window->findChild<QObject*>(QStringLiteral("chooseMenu"))) {
        if (auto* button = qobject_cast<QQuickItem*>(menu->property("parent").value<QObject*>()))
            menu->setProperty("y", button->height());
        QMetaObject::invokeMethod(menu, "open");
        shoot(QStringLiteral("setup-choose-menu"), at(Step::setup {}));
        QMetaObject::invokeMethod(menu, "close");
    }

    // The window's own panel, where no native dialog can be shown: choosing an item, and saving
    // a package.
    model.setState(at(Step::setup {}));
    const auto panelShot = [&](const QString& name) {
        settle(300);
        for (auto* top : QGuiApplication::topLevelWindows()) {
            if (top->objectName() == QLatin1String("filePanel") && top->isVisible())
                save(top, name, 0);
        }
        panels.cancel();
        settle(100);
    };
    panels.open(QString::fromStdString(text("Choose")), [](auto) {});
    panelShot(QStringLiteral("panel-choose"));
    panels.save(QString::fromStdString(text("Save")), QStringLiteral("Books.vellistotransfer"), [](auto) {});
    panelShot(QStringLiteral("panel-save"));
    return failures == 0 ? 0 : 1;
}
