#pragma once

#include "FileDialogs.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace vellisto {

// The desktop portal's file chooser (org.freedesktop.portal.FileChooser on the session bus):
// the desktop's own open and save dialogs, the save dialog with its question before it replaces
// a file. Unavailable where no portal with a file chooser answers on the bus. Nothing blocks the
// window: every call is asynchronous.
class PortalFileChooser final : public QObject, public DialogBackend {
    Q_OBJECT
public:
    // `parentWindow` names the window the dialog belongs to, in the portal's form ("x11:<XID>",
    // "wayland:<HANDLE>"), or empty.
    PortalFileChooser(QDBusConnection bus, std::function<QString()> parentWindow = {}, QObject* parent = nullptr);

    void show(const DialogRequest& request, Done done) override;

    // The portal's parent-window handle for `window` on this display, or empty. On Wayland the
    // window is exported anew (exportedWaylandHandle), which ends the handle given before.
    static QString handleOf(QWindow* window);

private:
    void ask(const DialogRequest& request, Done done);

    QDBusConnection bus_;
    std::function<QString()> parentWindow_;
    unsigned counter_ = 0;
};

} // namespace vellisto
