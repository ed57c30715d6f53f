#pragma once

// An enum whose enumerators are listed once, in a list macro of entries `entry(name, QmlName)`:
// the C++ enum is made from it with VELLISTO_ENUMERATOR, and the window makes the enum QML reads
// (whose enumerators must start upper case) from the same list, in the same order, so the two
// have the same values without a mapping between them.
//
//   #define VELLISTO_COLOURS(entry) entry(red, Red) entry(green, Green)
//   enum class Colour { VELLISTO_COLOURS(VELLISTO_ENUMERATOR) };
#define VELLISTO_ENUMERATOR(name, qmlName) name,
