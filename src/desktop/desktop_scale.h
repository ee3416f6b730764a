// The window scale that the desktop publishes to X11 programs, read from the
// X display. Nothing here calls into the rest of the program: the window's
// choice made of these values lives in app/window_scale.cpp.
#pragma once

#include <cstdint>

// What the desktop publishes on the X display DISPLAY names, for its screen
// 0, where SDL opens the window: the XSETTINGS value Gdk/WindowScalingFactor
// (*haveFactor, *factor) and the resource Xft.dpi (*haveDpi, *dpi, as
// desktop_settings.h reads them), through an X connection of its own that is
// closed again. A value not published leaves its flag false; both are false
// when the display cannot be opened. Main thread, while no other thread
// makes X calls: X errors (a settings owner that goes away while it is read)
// are ignored for that time.
void ReadDesktopScale(bool *haveFactor, int32_t *factor, bool *haveDpi, long *dpi);
