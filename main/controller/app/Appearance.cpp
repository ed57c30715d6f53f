#include "Appearance.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstring>

namespace vellisto {

namespace {

    const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
    const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
    const QString colorSchemeKey = QStringLiteral("color-scheme");

    // The portal wraps the value in one variant for SettingChanged and in two for Read; a value of
    // any other type, or out of range, states nothing.
    std::optional<ColorScheme::Preference> preferenceIn(QVariant value)
    {
        for (int depth = 0; depth < 3; ++depth) {
            if (value.userType() == qMetaTypeId<QDBusVariant>())
                value = value.value<QDBusVariant>().variant();
            else if (value.userType() == qMetaTypeId<QDBusArgument>()
                && value.value<QDBusArgument>().currentType() == QDBusArgument::VariantType)
                value = qdbus_cast<QDBusVariant>(value.value<QDBusArgument>()).variant();
            else
                break;
        }
        if (value.typeId() != QMetaType::UInt)
            return std::nullopt;
        switch (value.toUInt()) {
        case 0:
            return ColorScheme::Preference::none;
        case 1:
            return ColorScheme::Preference::dark;
        case 2:
            return ColorScheme::Preference::light;
        default:
            return std::nullopt;
        }
    }

} // namespace

bool prefersDarkAppearance()
{
    return qEnvironmentVariable("GTK_THEME").endsWith(QLatin1String(":dark"))
        || QGuiApplication::palette().window().color().lightness() < 128;
}

bool namesStyle(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0)
            return false;
        if ((std::strcmp(argument, "-style") == 0 || std::strcmp(argument, "--style") == 0) && i + 1 < argc)
            return true;
        if (std::strncmp(argument, "-style=", 7) == 0 || std::strncmp(argument, "--style=", 8) == 0)
            return true;
    }
    return false;
}

void setUpAppearance(bool styleOnCommandLine)
{
    // Without a desktop theme of its own Qt looks in hicolor alone, which has no action icons.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        const bool adwaita = QDir(QStringLiteral("/usr/share/icons/Adwaita")).exists();
        QIcon::setThemeName(adwaita ? QStringLiteral("Adwaita") : QStringLiteral("hicolor"));
    }
    // A style the user named is taken as Qt found it; the window is drawn for Fusion otherwise.
    if (!styleOnCommandLine && qEnvironmentVariable("QT_QUICK_CONTROLS_STYLE").isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // The window is a still form that changes a few times a second at most: Qt's software renderer
    // draws it as well as the graphics stack does and keeps no GPU driver or shader compiler in
    // memory (on a machine without a GPU, Mesa's llvmpipe alone is some 50 MiB resident once the
    // first shader is built). A renderer the user names is taken as Qt found it.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

ColorScheme::ColorScheme(QDBusConnection bus, std::chrono::milliseconds readTimeout, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , fallbackDark_(prefersDarkAppearance())
{
    if (!bus_.isConnected())
        return;
    // Subscribed before reading, so a change in between is not missed. Any sender's signal
    // arrives; settingChanged takes only the portal's. The slot's argument type must be known
    // before connecting, or the connection silently never delivers.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
        SLOT(settingChanged(QString, QString, QDBusVariant)));
    auto read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << appearanceGroup << colorSchemeKey;
    // The window opens in the fallback and takes the answer when it comes; a portal that does not
    // answer in time leaves the fallback until it announces a change.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, static_cast<int>(readTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const auto reply = call->reply();
        if (!changedBeforeRead_ && reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            portalOwner_ = reply.service();
            adopt(preferenceIn(reply.arguments().first()));
        }
        settled_ = true;
        emit settledChanged();
    });
}

bool ColorScheme::dark() const
{
    if (preference_ == Preference::dark)
        return true;
    if (preference_ == Preference::light)
        return false;
    return fallbackDark_;
}

void ColorScheme::settingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group != appearanceGroup || key != colorSchemeKey || !fromPortal(message().service()))
        return;
    changedBeforeRead_ = !settled_;
    adopt(preferenceIn(QVariant::fromValue(value)));
}

bool ColorScheme::fromPortal(const QString& sender)
{
    if (sender.isEmpty())
        return false;
    if (sender != portalOwner_ && bus_.interface() != nullptr) {
        // The portal started after us, or again.
        const auto owner = bus_.interface()->serviceOwner(portalService);
        if (owner.isValid())
            portalOwner_ = owner.value();
    }
    return sender == portalOwner_;
}

void ColorScheme::adopt(std::optional<Preference> preference)
{
    const bool before = dark();
    preference_ = preference;
    if (dark() != before)
        emit darkChanged(dark());
}

} // namespace vellisto
