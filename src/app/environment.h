// The environment of a privileged start.
#pragma once

// Keeps in envp only the variables that a desktop run needs and whose values
// cannot make a library load code or parse files of the caller's choosing;
// every other entry, and every entry without "=", is removed. HOME goes too
// (HomeNowhere gives one that is no folder): the libraries under SDL find
// their configuration, caches and Xlib's compose file through it. What it
// was kept for, the X authority file that
// Xlib looks for in it when XAUTHORITY is not set, is named in a new
// XAUTHORITY entry in HOME's place. The kept entries stay in their order; the
// array is compacted in place and ends with a null pointer again. Used before
// any library initializer runs, when the program has been started with more
// rights than its caller has.
void KeepDesktopEnvironment(char **envp);

// Turns Mesa's on-disk shader cache off (MESA_SHADER_CACHE_DISABLE=true):
// its entries hold machine code that Mesa loads and runs, and they live
// under the caller's home, where Mesa also finds them without HOME. Needs
// the C library's environment, so it runs after KeepDesktopEnvironment, once
// the C library has started; Mesa reads the variable when SDL opens the
// window.
void TurnOffShaderCache();

// Makes SDL use its X11 driver (SDL_VIDEODRIVER=x11, whatever the caller
// gave; KeepDesktopEnvironment has dropped the caller's value and
// WAYLAND_DISPLAY). On its Wayland driver SDL draws the window frame through
// libdecor, which asks the desktop's settings service for a cursor theme and
// opens the files under the folder that name leads to, ".." included: files
// of the caller's choosing. Every Wayland desktop runs X11 programs through
// Xwayland, which DISPLAY names; without an X display the start fails.
// Runs with TurnOffShaderCache, before SDL starts.
void StayOnX11();

// HOME=/nonexistent: a home that is no folder, Debian's for users without one. Without HOME,
// Xlib takes the caller's home from /etc/passwd: for a resource that the
// X server does not give (Xcursor asks for its theme through XGetDefault,
// as SDL 3 loads the cursor), it parses ~/.Xdefaults and
// ~/.Xdefaults-HOSTNAME there. Every library that looks for its files
// through HOME finds nothing in this one. Runs with TurnOffShaderCache.
void HomeNowhere();
