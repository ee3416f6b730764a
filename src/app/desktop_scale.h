// The window scale that the desktop publishes to X11 programs.
#pragma once

// The scale, in halves (window_scale.h's DesktopHalves), that the desktop
// publishes on the X display DISPLAY names, for its screen 0, where SDL
// opens the window: the XSETTINGS value Gdk/WindowScalingFactor and the
// resource Xft.dpi, read through an X connection of its own that is closed
// again. 2 when the display cannot be opened or publishes neither. Main
// thread, while no other thread makes X calls: X errors (a settings owner
// that goes away while it is read) are ignored for that time.
int DesktopScaleHalves();
