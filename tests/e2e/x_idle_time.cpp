// A test tool that prints the X server's idle time: the milliseconds since
// the last input, or since the screen saver timer was last reset
// (XResetScreenSaver), as the MIT-SCREEN-SAVER extension reports it. This is
// the figure screen savers and lockers go by. Reads the display that DISPLAY
// names, once; says why on stderr and ends with status 1 when it cannot.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdio>

int main()
{
	Display *display = XOpenDisplay(nullptr);
	if (display == nullptr) {
		fprintf(stderr, "x_idle_time: cannot open the display\n");
		return 1;
	}
	int event_base, error_base;
	if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
		fprintf(stderr, "x_idle_time: the X server has no MIT-SCREEN-SAVER extension\n");
		XCloseDisplay(display);
		return 1;
	}
	XScreenSaverInfo *info = XScreenSaverAllocInfo();
	if (info == nullptr || !XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
		fprintf(stderr, "x_idle_time: XScreenSaverQueryInfo failed\n");
		XCloseDisplay(display);
		return 1;
	}
	printf("%lu\n", info->idle);
	XFree(info);
	XCloseDisplay(display);
	return 0;
}
