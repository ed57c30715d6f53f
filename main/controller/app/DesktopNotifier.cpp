/*
 * Tells the desktop over D-Bus about ended work and progress, without waiting for answers. The
 * channel fixed at construction decides both where notify sends and which ActionInvoked signal is
 * subscribed to, so a pressed button comes back the way it went out. The saved file is kept
 * between the two, and both slots end in showSaved. Progress takes its own path, as a signal that
 * does not depend on the channel.
 */
#include "DesktopNotifier.h"

#include "controller/SenderText.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QGuiApplication>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace vellisto {

namespace {

    const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
    const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
    const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString portalInterface = QStringLiteral("org.freedesktop.portal.Notification");
    // Goes out with the button and is compared when the press comes back, so both channels must
    // use this same key.
    const QString showAction = QStringLiteral("show-in-file-manager");
    // A fixed id makes each portal notification replace the one before it.
    const QString portalId = QStringLiteral("transfer-ended");

} // namespace

DesktopNotifier::DesktopNotifier(
    QDBusConnection bus, QString desktopId, FileManager* fileManager, Channel channel, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , desktopId_(std::move(desktopId))
    , fileManager_(fileManager)
    , channel_(channel)
{
    // Without this QtDBus could not marshal the button list that notify puts into the map.
    qDBusRegisterMetaType<QList<QVariantMap>>(); // the portal's buttons, aa{sv}
    if (!bus_.isConnected())
        return;
    if (channel_ == Channel::notifications)
        bus_.connect(notificationsService, notificationsPath, notificationsService, QStringLiteral("ActionInvoked"),
            this, SLOT(actionInvoked(uint, QString)));
    else
        bus_.connect(portalService, portalPath, portalInterface, QStringLiteral("ActionInvoked"), this,
            SLOT(portalActionInvoked(QString, QString, QVariantList)));
}

// Either sign is enough, and SNAP counts even when it is set to an empty value.
DesktopNotifier::Channel DesktopNotifier::channelHere()
{
    const bool sandboxed = QFile::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP");
    return sandboxed ? Channel::portal : Channel::notifications;
}

void DesktopNotifier::notify(
    const QString& title, const QString& body, const std::optional<std::filesystem::path>& savedFile)
{
    if (!bus_.isConnected())
        return;
    // Overwritten even when there is no file, so a late press on an older button does not show the
    // file of an earlier end.
    savedFile_ = savedFile;
    const auto showLabel = QString::fromStdString(senderText("Show in File Manager"));
    if (channel_ == Channel::portal) {
        QVariantMap notification {
            { QStringLiteral("title"), title },
            { QStringLiteral("body"), body },
        };
        if (savedFile) {
            const QVariantMap button { { QStringLiteral("label"), showLabel },
                { QStringLiteral("action"), showAction } };
            notification.insert(QStringLiteral("buttons"), QVariant::fromValue(QList<QVariantMap> { button }));
        }
        auto call = QDBusMessage::createMethodCall(
            portalService, portalPath, portalInterface, QStringLiteral("AddNotification"));
        call << portalId << notification;
        bus_.asyncCall(call);
        return;
    }
    // A flat list of pairs, key then label; left empty, the notification has no button.
    QStringList actions;
    if (savedFile)
        actions << showAction << showLabel;
    const QVariantMap hints {
        { QStringLiteral("desktop-entry"), desktopId_ },
        { QStringLiteral("category"), QStringLiteral("transfer.complete") },
    };
    // A lastId_ of 0 asks for a new notification, and the closing -1 leaves its expiry to the
    // server.
    auto call = QDBusMessage::createMethodCall(
        notificationsService, notificationsPath, notificationsService, QStringLiteral("Notify"));
    // The last notification is replaced rather than stacked: only the latest end matters.
    call << QStringLiteral("Tarnquill Sender") << lastId_ << QStringLiteral("tarnquill-sender") << title << body
         << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        // An error reply leaves the former number in place.
        const QDBusPendingReply<uint> reply = *pending;
        if (reply.isValid())
            lastId_ = reply.value();
    });
}

// Compares rounded percents: after 0.501, a step to 0.504 stays at 50 and sends nothing, while
// 0.506 gives 51 and does. No progress counts as -1, so going from none to 0.0 is also a change
// and makes the bar appear.
void DesktopNotifier::showProgress(std::optional<double> fraction)
{
    if (fraction)
        fraction = std::clamp(*fraction, 0.0, 1.0);
    // Whole percents are enough for an icon; the signal goes out when one changes.
    const auto percent = [](std::optional<double> f) { return f ? std::lround(*f * 100) : -1L; };
    if (percent(fraction) == percent(shownProgress_) || !bus_.isConnected()) {
        shownProgress_ = fraction;
        return;
    }
    shownProgress_ = fraction;
    auto signal = QDBusMessage::createSignal(QStringLiteral("/com/quenmoor/vellisto/TarnquillSender/launcher"),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    // Hiding the bar sends 0.0 together with a false progress-visible.
    const QVariantMap properties {
        { QStringLiteral("progress"), fraction.value_or(0.0) },
        { QStringLiteral("progress-visible"), fraction.has_value() },
    };
    signal << QStringLiteral("application://%1.desktop").arg(desktopId_) << properties;
    bus_.send(signal);
}

// The service's signal may concern another application's notification, hence the id check; 0 means
// none of ours is known yet.
void DesktopNotifier::actionInvoked(uint id, const QString& action)
{
    if (id == lastId_ && lastId_ != 0 && action == showAction)
        showSaved();
}

void DesktopNotifier::portalActionInvoked(const QString& id, const QString& action, const QVariantList&)
{
    if (id == portalId && action == showAction)
        showSaved();
}

void DesktopNotifier::showSaved()
{
    if (savedFile_ && fileManager_ != nullptr)
        fileManager_->showItem(*savedFile_);
}

} // namespace vellisto
