#pragma once

// Waiting in the window's tests for what the program does by itself: the event loop runs until
// the condition holds. The bound is what only a hung program takes, not a slow one, so a loaded
// machine makes a test slower and never makes it fail; a wait that ends early costs nothing.

#include <QTest>

namespace vellisto::testing {

inline constexpr int hungAfterMs = 30'000;

template<typename Condition> bool eventually(Condition done)
{
    return QTest::qWaitFor(done, hungAfterMs);
}

} // namespace vellisto::testing
