#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace vellisto {

// Whether the desktop asks for the dark appearance without saying so through the desktop portal:
// a dark theme named in GTK_THEME ("Adwaita:dark"), or a dark palette from the platform.
bool prefersDarkAppearance();

// Whether the command line names the controls' style (-style NAME, -style=NAME, --style NAME).
// Read it before the QGuiApplication exists: the application takes the option out of argv.
bool namesStyle(int argc, const char* const* argv);

// The icon theme, the controls' style and the renderer: the style the user chose (on the command
// line, or in QT_QUICK_CONTROLS_STYLE), Fusion otherwise; the renderer the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND), Qt's software renderer otherwise. Call once, after the
// QGuiApplication exists and before the window is loaded.
void setUpAppearance(bool styleOnCommandLine = false);

// The desktop's light or dark preference, as the freedesktop portal's Settings interface tells it
// (org.freedesktop.appearance color-scheme): asked for when made, without waiting for the answer
// (a portal that starts slowly must not hold up the window's first frame), then followed as it
// changes; darkChanged tells when the answer changes the appearance. Until the portal answers,
// and where none does or it states no preference, GTK_THEME and the palette decide.
class ColorScheme : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    // What the portal says: 0 no preference, 1 dark, 2 light.
    enum class Preference { none = 0, dark = 1, light = 2 };

    static constexpr std::chrono::milliseconds defaultReadTimeout { 1000 };

    explicit ColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(),
        std::chrono::milliseconds readTimeout = defaultReadTimeout, QObject* parent = nullptr);

    bool dark() const;
    // What the portal said last; none before it answered or where there is none.
    std::optional<Preference> portalPreference() const { return preference_; }
    // Whether the first read has ended: answered, refused, or timed out.
    bool settled() const { return settled_; }

signals:
    void darkChanged(bool dark);
    void settledChanged();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void adopt(std::optional<Preference> preference);
    bool fromPortal(const QString& sender);

    QDBusConnection bus_;
    QString portalOwner_; // the portal's unique name on the bus, once known
    std::optional<Preference> preference_;
    bool fallbackDark_ = false;
    bool settled_ = false;
    bool changedBeforeRead_ = false; // a change announced while the read was on its way wins
};

} // namespace vellisto
