// The tests of the window need one QGuiApplication for the whole run, offscreen.
#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <cstdlib>

Q_IMPORT_QML_PLUGIN(TarnquillSenderPlugin)

int main(int argc, char** argv)
{
#ifdef VELLISTO_TEST_PLATFORM
    ::setenv("QT_QPA_PLATFORM", VELLISTO_TEST_PLATFORM, 1);
#else
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
    ::setenv("QT_QUICK_BACKEND", "software", 0);
#ifdef VELLISTO_TEST_SCALE_FACTOR
    // The same window on a screen of twice the density.
    ::setenv("QT_SCALE_FACTOR", VELLISTO_TEST_SCALE_FACTOR, 1);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    return RUN_ALL_TESTS();
}
