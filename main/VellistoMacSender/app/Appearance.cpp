#include "Appearance.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QQuickStyle>

namespace vellisto {

bool prefersDarkAppearance()
{
    return qEnvironmentVariable("GTK_THEME").endsWith(QLatin1String(":dark"))
        || QGuiApplication::palette().window().color().lightness() < 128;
}

void setUpAppearance()
{
    // Without a desktop theme of its own Qt looks in hicolor alone, which has no action icons.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        const bool adwaita = QDir(QStringLiteral("/usr/share/icons/Adwaita")).exists();
        QIcon::setThemeName(adwaita ? QStringLiteral("Adwaita") : QStringLiteral("hicolor"));
    }
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

} // namespace vellisto
