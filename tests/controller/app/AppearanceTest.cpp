// The controls' style and the desktop's light or dark preference, against a stand-in portal on a
// private session bus.
#include "Appearance.h"
#include "Eventually.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace vellisto::testing {
namespace {

    TEST(Appearance, AStyleOnTheCommandLineIsTheUsersChoice)
    {
        struct Case {
            std::string_view name;
            std::vector<const char*> arguments;
            bool names;
        };
        const Case cases[] = {
            { "nothing", { "tarnquill-sender" }, false },
            { "a path", { "tarnquill-sender", "/books/style" }, false },
            { "-style NAME", { "tarnquill-sender", "-style", "Material", "/books" }, true },
            { "-style=NAME", { "tarnquill-sender", "-style=Basic" }, true },
            { "--style NAME", { "tarnquill-sender", "--style", "Imagine" }, true },
            { "-style without a name", { "tarnquill-sender", "-style" }, false },
            { "after the end of options", { "tarnquill-sender", "--", "-style", "x" }, false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(namesStyle(static_cast<int>(c.arguments.size()), c.arguments.data()), c.names);
        }
    }

    // The window is drawn by Qt's software renderer, unless the user named a renderer.
    TEST(Appearance, TheSoftwareRendererDrawsTheWindowUnlessTheUserNamesOne)
    {
        struct Case {
            std::string_view name;
            const char* variable;
            const char* value;
            bool software;
        };
        const Case cases[] = {
            { "nothing named", nullptr, nullptr, true },
            { "QSG_RHI_BACKEND", "QSG_RHI_BACKEND", "opengl", false },
            { "QT_QUICK_BACKEND", "QT_QUICK_BACKEND", "rhi", false },
        };
        // The tests draw in software; every case starts from Qt's own default.
        const QByteArray testsBackend = qgetenv("QT_QUICK_BACKEND");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ::unsetenv("QT_QUICK_BACKEND");
            ::unsetenv("QSG_RHI_BACKEND");
            if (c.variable != nullptr)
                ::setenv(c.variable, c.value, 1);
            QQuickWindow::setSceneGraphBackend(QString());
            setUpAppearance();
            EXPECT_EQ(QQuickWindow::sceneGraphBackend() == QLatin1String("software"), c.software)
                << QQuickWindow::sceneGraphBackend().toStdString();
        }
        ::unsetenv("QSG_RHI_BACKEND");
        ::setenv("QT_QUICK_BACKEND", testsBackend.constData(), 1);
        QQuickWindow::setSceneGraphBackend(QString::fromLatin1(testsBackend));
    }

    // A session bus of the test's own, with the stand-in portal on it when asked for.
    class ColorSchemeTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            ::unsetenv("GTK_THEME");
            daemon.setProgram(QStringLiteral("dbus-daemon"));
            daemon.setArguments(
                { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
            daemon.start();
            ASSERT_TRUE(daemon.waitForReadyRead(hungAfterMs)) << "dbus-daemon did not start";
            address = QString::fromUtf8(daemon.readLine()).trimmed();
            bus.emplace(QDBusConnection::connectToBus(address, QStringLiteral("colour-scheme-test")));
            ASSERT_TRUE(bus->isConnected());
        }
        void TearDown() override
        {
            QDBusConnection::disconnectFromBus(QStringLiteral("colour-scheme-test"));
            portal.closeWriteChannel(); // it quits when its input ends
            portal.waitForFinished(5000);
            daemon.terminate();
            daemon.waitForFinished(5000);
            ::unsetenv("GTK_THEME");
        }
        void startPortal(const char* value)
        {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
            portal.setProcessEnvironment(environment);
            portal.start(QStringLiteral(VELLISTO_SOURCE_DIR "/tests/controller/app/fake-portal.py"),
                { QString::fromLatin1(value) });
            ASSERT_TRUE(portal.waitForReadyRead(hungAfterMs)) << portal.readAllStandardError().toStdString();
            ASSERT_EQ(portal.readLine().trimmed().toStdString(), "ready");
        }
        // Calls the stand-in without waiting for it, so the signal arrives through the event loop.
        void call(const char* method, const QVariantList& arguments)
        {
            auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.tarnquill.Test"),
                QString::fromLatin1(method));
            message.setArguments(arguments);
            bus->asyncCall(message);
        }

        QProcess daemon;
        QProcess portal;
        QString address;
        std::optional<QDBusConnection> bus;
    };

    TEST_F(ColorSchemeTest, ThePortalsPreferenceWinsAndTheThemeDecidesWithoutOne)
    {
        struct Case {
            std::string_view name;
            const char* portal; // null: no portal on the bus
            const char* gtkTheme;
            bool dark;
        };
        const Case cases[] = {
            { "dark", "1", nullptr, true },
            { "light over a dark theme", "2", "Adwaita:dark", false },
            { "no preference, dark theme", "0", "Adwaita:dark", true },
            { "no preference, light theme", "0", "Adwaita", false },
            { "no such setting", "none", "Adwaita:dark", true },
            { "a value of another type", "text", nullptr, false },
            { "an unknown value", "7", "Adwaita:dark", true },
            { "no portal", nullptr, "Adwaita:dark", true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TearDown();
            SetUp();
            if (c.portal != nullptr)
                startPortal(c.portal);
            if (c.gtkTheme != nullptr)
                ::setenv("GTK_THEME", c.gtkTheme, 1);
            const ColorScheme scheme(*bus);
            ASSERT_TRUE(eventually([&] { return scheme.settled(); }));
            EXPECT_EQ(scheme.dark(), c.dark);
        }
    }

    TEST_F(ColorSchemeTest, FollowsThePreferenceWhileRunning)
    {
        ::setenv("GTK_THEME", "Adwaita:dark", 1);
        startPortal("2");
        ColorScheme scheme(*bus);
        ASSERT_TRUE(eventually([&] { return scheme.settled(); }));
        QSignalSpy changes(&scheme, &ColorScheme::darkChanged);
        EXPECT_FALSE(scheme.dark());

        call("Set", { 1U });
        ASSERT_TRUE(eventually([&] { return changes.size() == 1; }));
        EXPECT_TRUE(scheme.dark());
        EXPECT_TRUE(changes.at(0).at(0).toBool());

        // Other settings change nothing, and nor does anyone on the bus but the portal.
        {
            auto impostor = QDBusConnection::connectToBus(address, QStringLiteral("impostor"));
            auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
            signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                   << QVariant::fromValue(QDBusVariant(2U));
            ASSERT_TRUE(impostor.send(signal));
            QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
        }
        call("Announce", { QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2U });
        call("Announce", { QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2U });
        // A round trip to the portal: its reply comes after the signals it sent before.
        auto read = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.portal.Settings"),
            QStringLiteral("Read"));
        read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
        ASSERT_EQ(bus->call(read).type(), QDBusMessage::ReplyMessage);
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(changes.size(), 1);
        EXPECT_TRUE(scheme.dark());

        call("Set", { 2U });
        ASSERT_TRUE(eventually([&] { return changes.size() == 2; }));
        EXPECT_FALSE(scheme.dark());

        // Back to no preference: the dark theme decides again.
        call("Set", { 0U });
        ASSERT_TRUE(eventually([&] { return changes.size() == 3; }));
        EXPECT_TRUE(scheme.dark());
    }

    // The window's first frame does not wait for the portal: the scheme is made while the portal
    // holds its answer back, shows the fallback, and takes the answer when it comes. A change the
    // portal announces before its answer arrives is newer than the answer, and wins.
    TEST_F(ColorSchemeTest, TheAnswerIsTakenWhenItComesWithoutWaitingForIt)
    {
        ::setenv("GTK_THEME", "Adwaita", 1);
        startPortal("hold:1");
        ColorScheme scheme(*bus);
        QSignalSpy changes(&scheme, &ColorScheme::darkChanged);
        EXPECT_FALSE(scheme.settled());
        EXPECT_FALSE(scheme.dark());
        call("Release", {});
        ASSERT_TRUE(eventually([&] { return scheme.settled(); }));
        EXPECT_TRUE(scheme.dark());
        ASSERT_EQ(changes.size(), 1);
        EXPECT_TRUE(changes.at(0).at(0).toBool());

        TearDown();
        SetUp();
        ::setenv("GTK_THEME", "Adwaita", 1);
        startPortal("hold:1");
        ColorScheme raced(*bus);
        call("Set", { 2U }); // announced at once, answered (with the value then) after the hold
        ASSERT_TRUE(eventually([&] { return raced.portalPreference() == ColorScheme::Preference::light; }));
        call("Release", {});
        ASSERT_TRUE(eventually([&] { return raced.settled(); }));
        EXPECT_FALSE(raced.dark());
    }

} // namespace
} // namespace vellisto::testing
