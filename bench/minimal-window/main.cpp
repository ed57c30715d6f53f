// The peer of the window benchmark: a minimal Qt Quick window, `Window { visible: true }` at the
// application's default size, with nothing of the application linked in.
//   window_bench_minimal WIDTH HEIGHT
#include <QGuiApplication>
#include <QQmlApplicationEngine>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    const auto arguments = QGuiApplication::arguments();
    if (arguments.size() != 3)
        return 2;
    QQmlApplicationEngine engine;
    engine.loadData(QStringLiteral("import QtQuick\nWindow { visible: true; width: %1; height: %2 }\n")
                        .arg(arguments.at(1).toInt())
                        .arg(arguments.at(2).toInt())
                        .toUtf8());
    if (engine.rootObjects().isEmpty())
        return 1;
    return application.exec();
}
