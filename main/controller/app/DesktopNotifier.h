#pragma once

#include "SaveReport.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vellisto {

// What the desktop shows of the window's work while the user looks elsewhere: a notification when
// a send or a package ends while the window is not active (org.freedesktop.Notifications, or the
// portal's Notification inside a sandbox), with "Show in File Manager" for a saved package; and
// the progress on the launcher's icon where the desktop offers one
// (com.canonical.Unity.LauncherEntry, for application://DESKTOP_ID.desktop).
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Channel { notifications, portal };

    DesktopNotifier(
        QDBusConnection bus, QString desktopId, FileManager* fileManager, Channel channel, QObject* parent = nullptr);

    // The portal inside a sandbox (Flatpak, Snap), the notification service otherwise.
    static Channel channelHere();

    // An end of the work: a title, the result's line and, for a saved package, the file.
    void notify(const QString& title, const QString& body, const std::optional<std::filesystem::path>& savedFile);
    // The launcher's progress: a fraction from 0 to 1, or none to hide it.
    void showProgress(std::optional<double> fraction);

    // The notification last sent (0 before any, or through the portal).
    std::uint32_t lastNotification() const { return lastId_; }

private slots:
    void actionInvoked(uint id, const QString& action);
    void portalActionInvoked(const QString& id, const QString& action, const QVariantList& parameter);

private:
    void showSaved();

    QDBusConnection bus_;
    QString desktopId_;
    FileManager* fileManager_;
    Channel channel_;
    std::uint32_t lastId_ = 0;
    std::optional<std::filesystem::path> savedFile_;
    std::optional<double> shownProgress_;
};

} // namespace vellisto
