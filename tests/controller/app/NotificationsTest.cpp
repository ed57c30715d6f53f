// What the desktop shows of the window's work from outside it: notifications of an end, with
// "Show in File Manager" for a saved package, through the notification service or the portal; and
// the launcher's progress. Against a stand-in service on a private session bus.
#include "DesktopNotifier.h"
#include "Eventually.h"
#include "WindowFixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>

namespace vellisto::testing {

// The launcher's side: every Update signal, with the application it names and its properties.
class LauncherUpdates : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, so the launcher test can tell the first update from the later ones
    // by index.
    std::vector<std::pair<QString, QVariantMap>> seen;
public slots:
    // Has to stay a slot that takes the whole message, because the test connects it by its
    // signature string. The properties arrive as a packed D-Bus map, which qdbus_cast unpacks.
    // value() yields an empty QVariant for a missing argument, so a short message is recorded with
    // empty fields instead of reading out of range.
    void take(const QDBusMessage& message)
    {
        seen.emplace_back(
            message.arguments().value(0).toString(), qdbus_cast<QVariantMap>(message.arguments().value(1)));
    }
};

namespace {

    // Each test gets a bus and a service process of its own, so no notification or id carries over
    // from one test to the next.
    class NotificationsTest : public ::testing::Test {
    protected:
        // The steps depend on each other: the daemon prints the address, the test connects to it,
        // and the service is started with that address in its environment. A failed ASSERT here
        // skips the test's body, but TearDown still runs.
        void SetUp() override
        {
            daemon.setProgram(QStringLiteral("dbus-daemon"));
            // Without forking, the daemon stays this process's child and terminate() reaches it.
            // The address it prints is the line read below.
            daemon.setArguments(
                { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
            daemon.start();
            ASSERT_TRUE(daemon.waitForReadyRead(hungAfterMs)) << "dbus-daemon did not start";
            address = QString::fromUtf8(daemon.readLine()).trimmed();
            // Qt keeps connections by name for the whole process, and connecting again under a
            // name in use returns the old connection. TearDown therefore has to release this same
            // name, or the next test would get a connection to a bus that has gone.
            bus.emplace(QDBusConnection::connectToBus(address, QStringLiteral("notifications-test")));
            ASSERT_TRUE(bus->isConnected());
            // Only the child process gets the changed environment; the test itself reaches the bus
            // by its address.
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
            service.setProcessEnvironment(environment);
            service.start(QStringLiteral(VELLISTO_SOURCE_DIR "/tests/controller/app/fake-notifications.py"), {});
            ASSERT_TRUE(service.waitForReadyRead(hungAfterMs)) << service.readAllStandardError().toStdString();
            // Reading this line also takes it out of the output, so next() begins with the first
            // notification.
            ASSERT_EQ(service.readLine().trimmed().toStdString(), "ready");
        }
        // The bus is stopped last, since the test and the service are both its clients. Closing
        // the service's input gives it an end of file, and each wait is bounded to five seconds.
        void TearDown() override
        {
            QDBusConnection::disconnectFromBus(QStringLiteral("notifications-test"));
            service.closeWriteChannel();
            service.waitForFinished(5000);
            daemon.terminate();
            daemon.waitForFinished(5000);
        }
        // The next notification the service was given.
        QJsonObject next()
        {
            // Waits for a whole line, so half a JSON object is never parsed. After a timeout the
            // empty object makes the caller's comparisons fail instead of blocking the test.
            if (!eventually([&] { return service.canReadLine(); }))
                return {};
            return QJsonDocument::fromJson(service.readLine()).object();
        }
        // Blocks until the service has replied; an error reply or a timeout fails the check. The
        // ASSERT leaves only this helper, so the calling test goes on after a failure.
        void invoke(const char* method, const QVariantList& arguments)
        {
            auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.tarnquill.Test"),
                QString::fromLatin1(method));
            message.setArguments(arguments);
            ASSERT_EQ(bus->call(message).type(), QDBusMessage::ReplyMessage);
        }

        QProcess daemon;
        QProcess service;
        QString address;
        // Optional because a QDBusConnection can't be made without a name, and the address is
        // known only once the daemon runs.
        std::optional<QDBusConnection> bus;
        RecordingFileManager files;
    };

    TEST_F(NotificationsTest, AnEndIsNotifiedAndASavedPackageIsShownOnRequest)
    {
        // Both channels go through the same steps against one service process. The notifier is
        // made anew in each pass, but the service's output is shared, so each notify() needs its
        // own next().
        for (const auto channel : { DesktopNotifier::Channel::notifications, DesktopNotifier::Channel::portal }) {
            const bool portal = channel == DesktopNotifier::Channel::portal;
            SCOPED_TRACE(portal ? "portal" : "notification service");
            // The recorder outlives the pass. With the first pass's entry still in it, the wait
            // for a shown file would end at once in the second.
            files.shown.clear();
            DesktopNotifier notifier(*bus, QStringLiteral("com.example.Sender"), &files, channel);
            notifier.notify(QStringLiteral("Package file saved"), QStringLiteral("Copy it to your iPad."),
                std::filesystem::path("/home/u/Books.vellistotransfer"));
            auto shown = next();
            EXPECT_EQ(shown.value("via").toString(), portal ? "portal" : "notifications");
            EXPECT_EQ(shown.value("title").toString(), "Package file saved");
            EXPECT_EQ(shown.value("body").toString(), "Copy it to your iPad.");
            // Actions are a flat list of pairs: the key that comes back when the action is chosen,
            // then its label.
            EXPECT_EQ(shown.value("actions").toVariant().toStringList(),
                (QStringList { QStringLiteral("show-in-file-manager"), QStringLiteral("Show in File Manager") }));
            if (!portal) {
                EXPECT_EQ(shown.value("hints").toObject().value("desktop-entry").toString(), "com.example.Sender");
                // The service's line can be read before its reply has reached the notifier, so the
                // id is waited for. Zero stands for no notification yet.
                ASSERT_TRUE(eventually([&] { return notifier.lastNotification() != 0; }));
                const auto id = notifier.lastNotification();
                // Another notification's action, and another action, show nothing.
                invoke("Invoke", { id + 1, QStringLiteral("show-in-file-manager") });
                invoke("Invoke", { id, QStringLiteral("default") });
                invoke("Invoke", { id, QStringLiteral("show-in-file-manager") });
            } else {
                // The portal's notifications are told apart by strings, so the right one is taken
                // from what the service reported and not from lastNotification().
                invoke("PortalInvoke", { QStringLiteral("someone-else"), QStringLiteral("show-in-file-manager") });
                invoke("PortalInvoke", { shown.value("id").toString(), QStringLiteral("show-in-file-manager") });
            }
            // The wait ends at the first entry, and the comparison then covers the whole list: an
            // entry from one of the calls that must show nothing would make it differ.
            ASSERT_TRUE(eventually([&] { return !files.shown.empty(); }));
            EXPECT_EQ(files.shown, std::vector<std::filesystem::path> { "/home/u/Books.vellistotransfer" });

            // A failure offers nothing to show, and replaces the notification before it.
            const auto before = notifier.lastNotification();
            notifier.notify(
                QStringLiteral("Sending failed"), QStringLiteral("The connection was interrupted."), std::nullopt);
            shown = next();
            EXPECT_EQ(shown.value("title").toString(), "Sending failed");
            EXPECT_TRUE(shown.value("actions").toArray().isEmpty());
            if (!portal) {
                EXPECT_EQ(shown.value("replaces").toInt(), static_cast<int>(before));
            }
        }
    }

    TEST_F(NotificationsTest, TheLauncherShowsTheProgressInWholePercents)
    {
        // Received on a connection of its own, as a launcher would.
        auto launcher = QDBusConnection::connectToBus(address, QStringLiteral("launcher"));
        LauncherUpdates updates;
        // The empty service and path match any sender and any object; only the interface and the
        // signal's name select.
        ASSERT_TRUE(launcher.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
            QStringLiteral("Update"), &updates, SLOT(take(QDBusMessage))));
        DesktopNotifier notifier(
            *bus, QStringLiteral("com.example.Sender"), &files, DesktopNotifier::Channel::notifications);
        // 0.4, 0.401 and 0.404 are all 40 percent, so only the first is sent. 0.41 is 41 percent
        // and is sent, and the nullopt after the loop sends the update that hides the bar: three
        // signals in all.
        for (const double fraction : { 0.4, 0.401, 0.404, 0.41 })
            notifier.showProgress(fraction);
        notifier.showProgress(std::nullopt);
        ASSERT_TRUE(eventually([&] { return updates.seen.size() == 3; }));
        // The wait above ends as soon as three have come. One more round of events lets a surplus
        // one that is already queued be counted too.
        QCoreApplication::processEvents();
        ASSERT_EQ(updates.seen.size(), 3U) << "a change within a percent is not sent";
        for (const auto& [app, properties] : updates.seen)
            EXPECT_EQ(app.toStdString(), "application://com.example.Sender.desktop");
        EXPECT_DOUBLE_EQ(updates.seen[0].second.value("progress").toDouble(), 0.4);
        EXPECT_TRUE(updates.seen[0].second.value("progress-visible").toBool());
        EXPECT_DOUBLE_EQ(updates.seen[1].second.value("progress").toDouble(), 0.41);
        EXPECT_FALSE(updates.seen[2].second.value("progress-visible").toBool());
        QDBusConnection::disconnectFromBus(QStringLiteral("launcher"));
    }

} // namespace
} // namespace vellisto::testing

#include "NotificationsTest.moc"
