#include "desktop/desktop_scale.h"
#include "desktop/desktop_settings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Properties longer than this are not read: a resource string is a few
// KiB, XSETTINGS less. Counted in the 32-bit units that Xlib asks for.
static const long MostPropertyUnits = (1 << 20) / 4;

static int IgnoreXError(Display *, XErrorEvent *)
{
	return 0;
}

// The bytes of window's property of the given type, 8 bits a unit, or null
// when it is missing, of another type or format, or too long. XFree it.
static unsigned char *PropertyBytes(Display *display, Window window, Atom property, Atom type,
                                    unsigned long *size)
{
	Atom actualType = None;
	int format = 0;
	unsigned long items = 0, after = 0;
	unsigned char *data = nullptr;
	if (XGetWindowProperty(display, window, property, 0, MostPropertyUnits, False, type,
	                       &actualType, &format, &items, &after, &data) != Success)
		return nullptr;
	if (data != nullptr && (actualType != type || format != 8 || after != 0)) {
		XFree(data);
		data = nullptr;
	}
	*size = items;
	return data;
}

void ReadDesktopScale(bool *haveFactor, int32_t *factor, bool *haveDpi, long *dpi)
{
	*haveFactor = false;
	*haveDpi = false;
	Display *display = XOpenDisplay(nullptr);
	if (display == nullptr)
		return;
	XErrorHandler previous = XSetErrorHandler(IgnoreXError);

	Atom selection = XInternAtom(display, "_XSETTINGS_S0", True);
	Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", True);
	Window owner = selection != None ? XGetSelectionOwner(display, selection) : None;
	unsigned long size = 0;
	unsigned char *bytes = nullptr;
	if (owner != None && settings != None)
		bytes = PropertyBytes(display, owner, settings, settings, &size);
	if (bytes != nullptr) {
		*haveFactor = XsettingsInteger(bytes, size, "Gdk/WindowScalingFactor", factor);
		XFree(bytes);
	}

	bytes = PropertyBytes(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, XA_STRING, &size);
	if (bytes != nullptr) {
		*haveDpi = ResourceDpi((const char *)bytes, size, dpi);
		XFree(bytes);
	}

	XSync(display, False);
	XSetErrorHandler(previous);
	XCloseDisplay(display);
}
