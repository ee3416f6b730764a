/* Reads a program's heartbeat square back from its window: finds the
 * top-level window whose _NET_WM_PID is the given process, reads one pixel of
 * the square (x 506, y 506 of the 512 by 512 picture, wherever a scaled
 * window shows it) as fast as the X server answers, for the given
 * number of seconds, and prints the time between two changes of its colour:
 *
 *     changes N median MS p90 MS max MS reads R
 *
 * The window is read as the X server shows it, so the figures include the
 * time the program takes to present a flip. Exit status 1 if no such window
 * is found within 10 s.
 *
 *     heartbeat PID SECONDS        (DISPLAY names the X server)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static Window find(Display *dpy, Atom pid_atom, unsigned long pid)
{
	Window root_ret, parent, *children = NULL, found = 0;
	unsigned int n = 0;
	if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n))
		return 0;
	for (unsigned int i = 0; i < n && found == 0; i++) {
		Atom type;
		int format;
		unsigned long items, after;
		unsigned char *data = NULL;
		if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
		                       &format, &items, &after, &data) == Success && data != NULL) {
			if (items == 1 && *(unsigned long *)data == pid)
				found = children[i];
			XFree(data);
		}
	}
	if (children != NULL)
		XFree(children);
	return found;
}

static int by_value(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: heartbeat PID SECONDS\n");
		return 2;
	}
	unsigned long pid = strtoul(argv[1], NULL, 10);
	double seconds = atof(argv[2]);
	Display *dpy = XOpenDisplay(NULL);
	if (dpy == NULL) {
		fprintf(stderr, "heartbeat: cannot open the display\n");
		return 1;
	}
	Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
	Window w = 0;
	for (double end = now() + 10; w == 0 && now() < end; usleep(20000))
		w = find(dpy, pid_atom, pid);
	if (w == 0) {
		fprintf(stderr, "heartbeat: no window of process %lu\n", pid);
		return 1;
	}

	XWindowAttributes attributes;
	if (!XGetWindowAttributes(dpy, w, &attributes)) {
		fprintf(stderr, "heartbeat: the window of process %lu went away\n", pid);
		return 1;
	}
	int at = 506 * attributes.width / 512;

	size_t cap = 1 << 16, n = 0;
	double *gaps = malloc(cap * sizeof *gaps);
	long reads = 0;
	unsigned long last = 0;
	double last_change = -1, end = now() + seconds;
	while (now() < end && n < cap) {
		XImage *img = XGetImage(dpy, w, at, at, 1, 1, AllPlanes, ZPixmap);
		if (img == NULL)
			break;
		unsigned long pixel = XGetPixel(img, 0, 0) & 0xFFFFFF;
		XDestroyImage(img);
		reads++;
		double t = now();
		if (reads > 1 && pixel != last) {
			if (last_change >= 0)
				gaps[n++] = (t - last_change) * 1000;
			last_change = t;
		}
		last = pixel;
	}
	if (n == 0) {
		printf("changes 0 median - p90 - max - reads %ld\n", reads);
		return 0;
	}
	qsort(gaps, n, sizeof *gaps, by_value);
	printf("changes %zu median %.1f p90 %.1f max %.1f reads %ld\n", n, gaps[n / 2],
	       gaps[n * 9 / 10], gaps[n - 1], reads);
	return 0;
}
