#pragma once

#include <QString>

class QWindow;

namespace vellisto {

// The name under which another program of the desktop, the portal, may tie a dialog of its own to
// `window` on a Wayland display: "wayland:HANDLE", which the compositor gives for the window's
// surface through its exporter (xdg-foreign). Each call exports the window anew, and the handle
// the previous call gave ends; the last one stays good while the window keeps its surface. Empty
// where the display is not Wayland, the window has no surface yet or the compositor exports
// nothing. Called on the GUI thread; it waits for the compositor's answer (two round trips on
// a queue of its own, which leaves Qt's events alone).
QString exportedWaylandHandle(QWindow* window);

} // namespace vellisto
