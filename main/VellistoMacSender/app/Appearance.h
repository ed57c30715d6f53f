#pragma once

namespace vellisto {

// Whether the desktop asks for the dark appearance: a dark theme named in GTK_THEME
// ("Adwaita:dark"), or a dark palette from the platform. The window then takes its dark colours.
bool prefersDarkAppearance();

// The icon theme and the controls' style. Call once, after the QGuiApplication exists and before
// the window is loaded.
void setUpAppearance();

} // namespace vellisto
