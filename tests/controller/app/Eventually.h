#pragma once

// Waiting in the window's tests for what the program does by itself: the event loop runs until
// the condition holds. The bound is what only a hung program takes, not a slow one, so a loaded
// machine makes a test slower and never makes it fail; a wait that ends early costs nothing.

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

namespace vellisto::testing {

inline constexpr int hungAfterMs = 30'000;

template<typename Condition> bool eventually(Condition done)
{
    return QTest::qWaitFor(done, hungAfterMs);
}

// Until `window` has the keyboard's focus. Under Wayland the compositor alone gives it (to a window
// as it appears, back to the one below as another goes) and Qt has no activation to wait for: the
// wait is for the focus itself.
inline bool becomesActive(QWindow* window)
{
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        return eventually([window] { return window->isActive(); });
    return QTest::qWaitForWindowActive(window, hungAfterMs);
}

} // namespace vellisto::testing
