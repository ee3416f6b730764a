// The window's size on the screen: the 512 by 512 surface drawn on stays as
// it is, and sdl12-compat scales it to a window SDL12COMPAT_WINDOW_SCALING
// times as large, with the filter SDL12COMPAT_SCALE_METHOD names. Main
// thread only, before any worker starts.
#pragma once

// Why the user's SDL12COMPAT_WINDOW_SCALING (scaling) or
// SDL12COMPAT_SCALE_METHOD (method) cannot be used, as one line without its
// end of line that names the variable and its value; null when each is
// unset (null) or usable. A scale is a plain decimal number ("2", "1.5")
// that makes the window from 1 to 16384 pixels wide, as SDL allows; a
// filter is "nearest" or "linear". The text lives until the next call.
const char *ScaleSettingProblem(const char *scaling, const char *method);

// Before SDL_Init, which reads it: asks for nearest scaling
// (SDL12COMPAT_SCALE_METHOD=nearest) unless the user has chosen a filter.
// sdl12-compat's default is linear, which blurs the 2 by 2 cells of a
// scaled window into mixed colours. At scale 1 it changes nothing.
void AskForCrispScaling();

// After SDL_Init, before SDL_SetVideoMode, which reads it: unless the user
// has set SDL12COMPAT_WINDOW_SCALING, sets it to the desktop's window scale
// (what desktop/desktop_scale.h reads, made halves by DesktopHalves) when
// that is above 1 and the window is on X11 on this machine, lowered in steps
// of a half until the window fits the screen. A display reached over the
// network (DISPLAY names a host, as through ssh -X) stays at 1: a scaled
// window sends its bytes that many times over on every flip.
void ChooseWindowScale();

// The pieces of that choice, for the tests. Scales are counted in halves
// (2 is a scale of 1, 3 of 1.5): the cells stay whole pixels, 2, 3, 4 ...
// wide.

// The desktop's scale in halves, from what ReadDesktopScale gives: the
// XSETTINGS value Gdk/WindowScalingFactor when there is one (haveFactor)
// above 1, else the resource Xft.dpi (haveDpi) in steps of 48 dpi rounded
// down (96 dpi per 1, so 120 gives 2 and 144 gives 3), else 2; never below 2
// nor above 64 (a window of 16384 pixels, SDL's largest).
int DesktopHalves(bool haveFactor, long factor, bool haveDpi, long dpi);

// halves, lowered one at a time until the window (256 x halves pixels
// square) fits a screen of this size, down to 2 at the least.
int FittedHalves(int halves, int screenWidth, int screenHeight);

// Whether an X display name names a host ("host:0", "localhost:10.0",
// "tcp/host:0"), which Xlib reaches over the network, rather than this
// machine's own socket (":0", "unix:0", "unix/:0", a socket's path).
bool DisplayNamesHost(const char *display);
