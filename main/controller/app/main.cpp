// tarnquill-sender: the desktop application.
//
//   tarnquill-sender                          the start screen
//   tarnquill-sender PATH                     sends PATH (a folder, an EPUB or a PDF) at once
//   tarnquill-sender --local-network PATH     ... over the local network
//   tarnquill-sender --install-file-manager-entries    installs the file managers' entries and exits
//   tarnquill-sender --uninstall-file-manager-entries  removes them again and exits
//                    (--install-finder-action and --uninstall-finder-action: the same)
//   tarnquill-sender --help | --version       answers without a display

#include "Appearance.h"
#include "IconProvider.h"
#include "SenderApplication.h"
#include "SenderArguments.h"
#include "controller/FailureMessage.h"
#include "controller/SenderText.h"
#include "controller/system/SystemServices.h"
#include "platform/Localization.h"
#include "platform/LocalizedError.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

namespace {

// Installs the file managers' entries without any window: one line on standard output and status 0,
// or the error on standard error and status 1.
int installEntries()
{
    try {
        vellisto::installEntries();
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", vellisto::localizedDescription(std::current_exception()).c_str());
        return 1;
    }
    std::printf("%s\n", vellisto::senderText("File-manager entry installed.").c_str());
    return 0;
}

// Removes what the installer wrote, without any window: one line on standard output and status 0
// (also when there was nothing to remove), or the error on standard error and status 1.
int uninstallEntries()
{
    bool removed = false;
    try {
        removed = vellisto::uninstallEntries();
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", vellisto::localizedDescription(std::current_exception()).c_str());
        return 1;
    }
    const std::string line = removed ? vellisto::senderText("File-manager entry removed.")
                                     : vellisto::senderText("No file-manager entry to remove.");
    std::printf("%s\n", line.c_str());
    return 0;
}

// SIGTERM and SIGINT (a session ending, Ctrl-C in a terminal) quit the application the ordinary
// way, so the running job is cancelled and a package waiting to be shared is removed. The signal
// handler only writes a byte; the event loop reads it.
int quitPipe[2] = { -1, -1 };

void quitOnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(quitPipe[1], &byte, 1);
}

void quitOnTerminationSignals(QObject* context)
{
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char byte = 0;
        while (::read(quitPipe[0], &byte, 1) > 0) { }
        // exit, not quit: quit closes the windows first, and the window asks before it lets a
        // transfer go. A session that ends asks no one.
        QCoreApplication::exit(0);
    });
    struct sigaction action { };
    action.sa_handler = quitOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The options that do their work without a window, each with its text for --help.
struct Action {
    vellisto::StandaloneAction option;
    int (*run)();
};
const Action actions[] = {
    { { "install-file-manager-entries",
          vellisto::senderKey("Install the file manager's \"Send to Tarnquill\" entry and exit."),
          "install-finder-action" },
        installEntries },
    { { "uninstall-file-manager-entries",
          vellisto::senderKey("Remove the file manager's \"Send to Tarnquill\" entries again and exit."),
          "uninstall-finder-action" },
        uninstallEntries },
};

std::vector<vellisto::StandaloneAction> actionOptions()
{
    std::vector<vellisto::StandaloneAction> options;
    for (const auto& action : actions)
        options.push_back(action.option);
    return options;
}

// Reads the command line as it stands now: the toolkit's options go whether or not the
// application object has taken its own out already.
vellisto::SenderCommandLine commandLine(int argc, const char* const* argv)
{
    return vellisto::readCommandLine(
        vellisto::withoutToolkitOptions(vellisto::senderArguments(argc, argv)), actionOptions());
}

} // namespace

int main(int argc, char** argv)
{
    using Kind = vellisto::SenderCommandLine::Kind;
    vellisto::chooseLanguage();
    // Help, version, usage errors and the standalone actions need no display: they are answered
    // before the application object looks for one.
    const auto early = commandLine(argc, argv);
    switch (early.kind) {
    case Kind::help:
    case Kind::version:
        std::fputs(early.text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case Kind::usageError:
        std::fputs(early.text.c_str(), stderr);
        return 2;
    case Kind::action:
        vellisto::adoptTemporaries();
        for (const auto& action : actions) {
            if (action.option.name == early.action)
                return action.run();
        }
        return 1;
    case Kind::launch:
        break;
    }
    vellisto::adoptTemporaries();

    QGuiApplication::setApplicationName(QStringLiteral("Tarnquill Sender"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quenmoor.vellisto.TarnquillSender"));
    const bool styleOnCommandLine = vellisto::namesStyle(argc, argv); // before the application takes it out
    QGuiApplication application(argc, argv);
    vellisto::chooseLanguage(); // again: the application has set the locale from the environment
    // The toolkit's own texts (its dialogs, the text fields' menus) in the language of ours:
    // qt6-translations-l10n installs them where the library looks; without them they stay English.
    std::vector<std::unique_ptr<QTranslator>> toolkitCatalogues;
    if (const auto language = vellisto::chosenLanguage(); !language.empty()) {
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        for (const char* module : { "qtbase", "qtdeclarative" }) {
            auto catalogue = std::make_unique<QTranslator>();
            if (catalogue->load(QString::fromLatin1(module) + u'_' + QString::fromStdString(language), folder)
                && QCoreApplication::installTranslator(catalogue.get()))
                toolkitCatalogues.push_back(std::move(catalogue));
        }
    }
    // The launch arguments once the application has taken its own options out.
    const auto line = commandLine(argc, argv);
    if (line.kind != Kind::launch) {
        std::fputs(line.text.c_str(), stderr);
        return 2;
    }
    const auto& arguments = line.launch;
    QGuiApplication::setWindowIcon(QIcon(vellisto::applicationIcon(256)));
    vellisto::setUpAppearance(styleOnCommandLine);

    vellisto::SenderApplication delegate([](vellisto::Runtime runtime) {
        // The keyring item under its default service.
        return std::make_unique<vellisto::SystemServices>(runtime, vellisto::SystemServices::Options {});
    });
    quitOnTerminationSignals(&delegate);
    if (!delegate.start(arguments)) {
        // Nothing was sent and nothing was left behind; the QML engine has said why on stderr.
        std::fprintf(stderr, "tarnquill-sender: the window could not be created\n");
        return 1;
    }
    QGuiApplication::exec();
    return 0;
}
