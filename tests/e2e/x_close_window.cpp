// A test tool that closes a window as a window manager does when the user
// clicks its close button: it sends the window a WM_PROTOCOLS client message
// holding WM_DELETE_WINDOW, which asks the client to close it, and leaves the
// window itself alone (unlike `xdotool windowclose`, which destroys it and
// so takes the client's display from under it).
//
//     x_close_window WINDOW
//
// WINDOW is the window id in decimal or 0x hexadecimal, on the display that
// DISPLAY names. A window that does not list WM_DELETE_WINDOW among its
// WM_PROTOCOLS is not asked: the tool says so and ends with status 2. Any
// other failure ends it with status 1.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

// Xlib's default error handler ends the process with status 1 and its own
// message; an unknown window id is reported here in the same way.
static int Failed(Display *, XErrorEvent *error)
{
	fprintf(stderr, "x_close_window: X error %d on request %d\n",
	        (int)error->error_code, (int)error->request_code);
	exit(1);
}

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fprintf(stderr, "usage: x_close_window WINDOW\n");
		return 1;
	}
	char *end;
	Window window = strtoul(argv[1], &end, 0);
	if (*argv[1] == '\0' || *end != '\0' || window == 0) {
		fprintf(stderr, "x_close_window: not a window id: %s\n", argv[1]);
		return 1;
	}
	Display *display = XOpenDisplay(nullptr);
	if (display == nullptr) {
		fprintf(stderr, "x_close_window: cannot open the display\n");
		return 1;
	}
	XSetErrorHandler(Failed);

	Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
	Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
	Atom *listed = nullptr;
	int count = 0;
	bool takes_delete = false;
	if (XGetWMProtocols(display, window, &listed, &count)) {
		for (int i = 0; i < count; i++)
			takes_delete = takes_delete || listed[i] == delete_window;
		XFree(listed);
	}
	if (!takes_delete) {
		fprintf(stderr, "x_close_window: window 0x%lx does not list WM_DELETE_WINDOW "
		                "in WM_PROTOCOLS\n", window);
		XCloseDisplay(display);
		return 2;
	}

	XEvent event = {};
	event.xclient.type = ClientMessage;
	event.xclient.window = window;
	event.xclient.message_type = protocols;
	event.xclient.format = 32;
	event.xclient.data.l[0] = (long)delete_window;
	event.xclient.data.l[1] = CurrentTime;
	if (!XSendEvent(display, window, False, NoEventMask, &event)) {
		fprintf(stderr, "x_close_window: XSendEvent failed\n");
		XCloseDisplay(display);
		return 1;
	}
	// The round trip makes sure that the server has taken the message before
	// the tool ends.
	XSync(display, False);
	XCloseDisplay(display);
	return 0;
}
