#pragma once

namespace vellisto {

// Screen readers meet the window's progress as progress bars: a ProgressBar with its value, range
// and changes, a BusyIndicator as progress without a value. (Qt Quick gives a progress bar no
// value of its own, and a busy indicator no role a reader knows.) Call once before the window is
// loaded; calling again does nothing.
void installAccessibleProgress();

} // namespace vellisto
