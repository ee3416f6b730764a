// The two places where a desktop publishes its scale to X11 programs, read
// from the bytes of their X properties.
//
// Both properties come from the X server that DISPLAY names, which is the
// caller's choice, and a privileged start reads them while it still holds
// the capture right: they are outside input. These are pure functions over
// the bytes given: every length and offset is checked against size, nothing
// outside data[0] to data[size - 1] is read, and no terminating NUL is
// needed. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// An XSETTINGS property (_XSETTINGS_SETTINGS on the owner of the selection
// _XSETTINGS_S<screen>), in either byte order: gives true and the value in
// *value if it holds an integer setting of this name (the first, if there
// are several). The whole property must be well formed: one that is cut
// short anywhere, names an unknown byte order or holds a setting of unknown
// type gives false. Bytes after the last setting are ignored.
bool XsettingsInteger(const unsigned char *data, size_t size, const char *name, int32_t *value);

// A resource string as xrdb leaves it in RESOURCE_MANAGER on the root
// window: gives true and the whole-number part of the value of the last
// "Xft.dpi" entry in *dpi, if that value is a plain decimal number from 1
// to 100000 ("192", "144.5"). The last entry is the one in effect, as in
// Xlib: if its value is anything else, false. Entries are lines of "name: value"; a line
// that ends in an odd number of backslashes goes on in the next one. Only
// the name Xft.dpi itself counts, not a pattern such as "*dpi" that would
// match it. Comments ("!") and directives ("#include", "#define") are
// lines like any other that name no resource here: no file is opened,
// nothing is expanded.
bool ResourceDpi(const char *data, size_t size, long *dpi);
