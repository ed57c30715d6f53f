#pragma once

#include "ControllerBinding.h"
#include "DesktopNotifier.h"
#include "FileDialogs.h"
#include "PanelHost.h"
#include "PortalFileChooser.h"
#include "QtExecutor.h"
#include "QtSenderServices.h"
#include "SaveReport.h"
#include "SenderModel.h"
#include "SessionMemory.h"
#include "controller/FolderSender.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellisto {

class ColorScheme;

// The application delegate: owns the controller and the window, starts the controller with the
// launch arguments, makes the window follow its content's height, and lets the controller clean up
// when the application ends. Lives on the GUI thread; make it after the QGuiApplication.
class SenderApplication : public QObject {
    Q_OBJECT
public:
    static constexpr int contentWidth = 532;
    static constexpr int contentHeight = 296;
    static constexpr int minimumContentWidth = 420;
    static constexpr int minimumContentHeight = 190;

    // Makes the system's part of the controller's services on the application's runtime (the
    // window's own part is the delegate's).
    using SystemFactory = std::function<std::unique_ptr<SenderSystem>(Runtime runtime)>;

    // `desktopBus` is where the desktop's portal and file manager answer.
    explicit SenderApplication(const SystemFactory& makeSystem, QObject* parent = nullptr,
        QDBusConnection desktopBus = QDBusConnection::sessionBus(),
        DesktopNotifier::Channel notifications = DesktopNotifier::channelHere());
    ~SenderApplication() override;

    // Builds the window and hands the controller its arguments. Returns false, leaving the
    // controller untouched, when the window could not be made.
    bool start(const std::vector<std::string>& arguments);

    // In this order: forgets a pending drop, cancels the running job, removes a package still
    // waiting to be shared. Runs when the application is about to quit.
    void shutDown();

    FolderSender& transfer() { return *transfer_; }
    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(window_.data()); }
    SenderModel& model() { return *model_; }
    PanelHost& panels() { return panels_; }
    FileDialogs& dialogs() { return *dialogs_; }
    SaveReport& saves() { return saves_; }
    SessionMemory& memory() { return *memory_; }
    DesktopNotifier& notifier() { return *notifier_; }

    // Gives the window a size and place the user chose before (from the settings, say), and stops
    // it following its content from then on, as a resize by the user does. An empty position
    // keeps the window where it is.
    void keepUserGeometry(QSize size, std::optional<QPoint> position = std::nullopt);
    // Whether the window keeps the size the user gave it instead of following its content.
    bool keepsUserSize() const { return userSized_; }

public slots:
    // Resizes the window to the content height the view needs, until the user sizes it.
    void fitWindow(double contentHeight);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inLiveResize() const;
    // Tells the desktop of the work's progress and, while the window is not active, of its end.
    void reportOutside();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork_;
    std::thread ioThread_;
    asio::thread_pool pool_ { 2 };
    QtExecutorReceiver mainReceiver_;
    // The file dialogs in the order they are tried: the desktop portal, Qt's native dialogs
    // (shown by the window), the window's own panel.
    PanelHost panels_;
    PanelDialog panelDialog_ { panels_ };
    NativeDialogHost nativeDialogs_;
    std::unique_ptr<PortalFileChooser> portal_;
    std::unique_ptr<FileDialogs> dialogs_;
    std::unique_ptr<DesktopFileManager> fileManager_;
    SaveReport saves_;
    std::unique_ptr<DesktopNotifier> notifier_;
    SenderModel::Step lastStep_ = SenderModel::Idle;
    std::unique_ptr<SenderSystem> system_;
    std::unique_ptr<QtSenderServices> services_;
    std::shared_ptr<FolderSender> transfer_;
    std::unique_ptr<ControllerBinding> binding_;
    std::unique_ptr<SenderModel> model_;
    std::unique_ptr<SessionMemory> memory_;
    std::unique_ptr<ColorScheme> colorScheme_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QWindow> window_;
    // The heights this application gave the window lately; a resize to any other height is the
    // user's.
    std::vector<int> ownHeights_;
    QElapsedTimer userResize_;
    bool userSized_ = false;
    bool terminated_ = false;
};

// Adds the module's image providers to an engine (the app and the tests load the same window).
void addImageProviders(QQmlEngine& engine);

} // namespace vellisto
