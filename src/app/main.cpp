// Tarnwick: a live viewer of network port activity.
//
// Four threads: this main thread (window and events), the capture thread
// tPacketNabber, the display thread tUIHandler and the swap thread
// tSwingBuffers, started in that order and stopped in the same order. Until
// the interface is open there is a fifth, tCaptureRight: started before SDL
// starts any thread, it alone keeps the capture right, opens the interface
// that the capture thread names and ends (capture/capture.h). Each names its
// own thread, so that /proc and a debugger tell them from SDL's.
#include "app/app.h"
#include "app/window_scale.h"
#include "base/capabilities.h"
#include "base/console.h"
#include "base/ending.h"
#include "capture/capture.h"
#include "display/ui_handler.h"
#include "store/port_store.h"

#include <SDL/SDL.h>

#include <strings.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Whether the user chose SDL's video driver. A privileged start never keeps
// the caller's choice (secure_start.cpp).
static bool DriverNamedByUser()
{
	return getauxval(AT_SECURE) != 1 && getenv("SDL_VIDEODRIVER") != nullptr;
}

// Where DISPLAY names an X display and the user has named no driver, asks
// SDL for X11, as SDL 2 chose by itself: SDL 3 tries Wayland first, and
// libwayland complains on standard error where no Wayland display runs
// (sudo, ssh -X). The desktop's scale is read on X11 only.
static void AskForX11()
{
	if (getenv("DISPLAY") != nullptr)
		setenv("SDL_VIDEODRIVER", "x11", 0);
}

// Whether the variable is set, to exactly value.
static bool Holds(const char *name, const char *value)
{
	const char *set = getenv(name);
	return set != nullptr && strcmp(set, value) == 0;
}

// Whether the first video driver that SDL will try is its X11 driver. SDL
// takes SDL_VIDEODRIVER as a comma-separated list of drivers to try in
// order, each name without regard to case: "X11" and "x11,wayland" are x11.
static bool FirstDriverIsX11()
{
	const char *drivers = getenv("SDL_VIDEODRIVER");
	return drivers != nullptr && strncasecmp(drivers, "x11", 3) == 0
	       && (drivers[3] == '\0' || drivers[3] == ',');
}

// On X11, asks SDL to present the screen through its software renderer
// instead of OpenGL: for one 512x512 picture the GL driver costs about 90 MiB
// and a pool of threads. Set before SDL_Init: SDL 2 reads the two variables
// when the video mode is set, SDL 3 (under sdl2-compat) only sees what was
// set when SDL_Init ran. sdl12-compat from 1.2.70 on also makes its window an
// OpenGL one whenever SDL's first render driver is "opengl", whatever the
// variables say, and SDL 3 then loads the GL driver with that window; when
// that fails it makes a plain window instead. So where nothing asks for
// OpenGL, SDL_VIDEO_GL_DRIVER names /dev/null, which is never a library: no
// GL driver is loaded on any stack. A value the user has set wins, so the GL
// path stays one variable away (SDL_RENDER_DRIVER=opengl). Other drivers
// (Wayland, offscreen, dummy), and lists that start with one of them, keep
// their own choice.
static void AskForSoftwarePresentation()
{
	if (!FirstDriverIsX11())
		return;
	setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
	setenv("SDL_RENDER_DRIVER", "software", 0);
	if (Holds("SDL_FRAMEBUFFER_ACCELERATION", "0") && Holds("SDL_RENDER_DRIVER", "software"))
		setenv("SDL_VIDEO_GL_DRIVER", "/dev/null", 0);
}

// SDL's default keeps the display awake, as for a game or a film: it resets
// the X server's screen saver timer when its video starts and every 30 s
// after, and asks the desktop over D-Bus to hold the screen saver off. A port
// monitor runs for hours while its user is away, and the screen should blank
// and lock as usual. SDL reads the variable when its video starts, on every
// driver; a value the user has set wins, so SDL's behaviour is one variable
// away.
static void LeaveScreenSaverAlone()
{
	setenv("SDL_VIDEO_ALLOW_SCREENSAVER", "1", 0);
}

// The window icon from the working directory, or null for the default icon
// (no file, or no bitmap). The working directory is the caller's choice: a
// privileged start (secure-execution mode, see secure_start.cpp) takes the
// copy installed with the program instead, from the package's data folder
// or from that of the prefix the build was configured for.
static SDL_Surface *LoadIcon()
{
	if (getauxval(AT_SECURE) != 1)
		return SDL_LoadBMP_RW(SDL_RWFromFile("veskal-256.bmp", "rb"), 1);
	static const char *const installed[] = {
		TARNWICK_PACKAGE_DATADIR "/veskal-256.bmp",
		TARNWICK_INSTALL_DATADIR "/veskal-256.bmp",
	};
	for (const char *path : installed) {
		SDL_RWops *file = SDL_RWFromFile(path, "rb");
		if (file != nullptr)
			return SDL_LoadBMP_RW(file, 1);
	}
	return nullptr;
}

// Clears a worker's run flag, waits for the worker without a time limit and
// says so. A worker that has already ended on its own is waited for at once.
static void StopWorker(std::atomic<int32_t> &run, SDL_Thread *thread, const char *stopped)
{
	run = 0;
	SDL_WaitThread(thread, nullptr);
	Say(stdout, "%s\n", stopped);
}

// Creates one worker. On failure, says so and stops the workers started
// before it, in the normal order, so that none of them still runs while the
// process releases SDL and the store on its way out.
static SDL_Thread *StartWorker(int (*body)(void *), const char *failure,
                               SDL_Thread *started_1, SDL_Thread *started_2)
{
	ThreadBegins();
	SDL_Thread *thread = SDL_CreateThread(body, nullptr);
	if (thread != nullptr)
		return thread;

	ThreadEnds();
	Say(stderr, "%s%s\n", failure, SDL_GetError());
	if (started_1 != nullptr)
		StopWorker(RunPacketNabber, started_1, "winpcap_thread stopped.");
	if (started_2 != nullptr)
		StopWorker(RunUIHandler, started_2, "graphics_thread stopped.");
	return nullptr;
}

// Why no window can show: no display named, or none that can be opened.
static const char *MissingDisplay()
{
	if (getenv("DISPLAY") != nullptr)
		return "no display found, the display that DISPLAY names cannot be opened";
	if (getenv("WAYLAND_DISPLAY") != nullptr)
		return "no display found, DISPLAY is not set and the Wayland display cannot be opened";
	return "no display found, DISPLAY is not set";
}

// Whether nothing could be a display: no X display named, no Wayland display
// named or handed over (WAYLAND_SOCKET), and no socket where libwayland looks
// without a name ($XDG_RUNTIME_DIR/wayland-0). SDL's video is then not
// started at all: on its way to failing, libwayland would write its own
// complaint about XDG_RUNTIME_DIR to standard error (SDL 2 once, SDL 3
// twice) before the program could say what is missing.
static bool NoDisplayAnywhere()
{
	if (getenv("DISPLAY") != nullptr || getenv("WAYLAND_DISPLAY") != nullptr
	    || getenv("WAYLAND_SOCKET") != nullptr)
		return false;
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	if (runtime == nullptr)
		return true;
	std::string socket = std::string(runtime) + "/wayland-0";
	struct stat found;
	return stat(socket.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode);
}

// Without a display SDL 2 does not fail but falls back to its offscreen
// driver, and the program would run with no window anywhere. Says why no
// window can show, or gives null when one can.
static const char *NoDisplay()
{
	char driver[32];
	if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || strcmp(driver, "offscreen") != 0)
		return nullptr;
	return MissingDisplay();
}

// The exit report when the display is lost, written by the exit handler. The
// capture's handle is asked for its drop count only when the capture thread
// is known to have parked outside libpcap (or ended); after a wait that ran
// out it may still be inside a libpcap call, and the count is known only if
// the capture thread has ended and read it itself.
static void ReportOnLostDisplay(bool othersStopped)
{
	if (othersStopped)
		ReadDropsOfParkedCapture();
	PrintExitReport();
	PrintDroppedFrames();
}

int main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	if (!PrepareStore()) {
		Say(stderr, "SDL_CreateMutex failed in Tarnwick: %s\n", SDL_GetError());
		exit(-1);
	}

	// The user's window scale and filter are checked before SDL reads them
	// (the filter in SDL_Init): a value that SDL cannot use fails like the
	// video mode, and says which variable holds it.
	const char *bad_setting = ScaleSettingProblem(getenv("SDL12COMPAT_WINDOW_SCALING"),
	                                              getenv("SDL12COMPAT_SCALE_METHOD"));
	if (bad_setting != nullptr) {
		Say(stderr, "SDL_SetVideoMode failed in Tarnwick: %s\n", bad_setting);
		return 0;
	}
	AskForCrispScaling();
	LeaveScreenSaverAlone();
	// SDL_Init starts SDL's timer thread, which keeps for the whole run the
	// capabilities this thread has now. So the capture right goes to a thread
	// of the program's own first, and this thread keeps, for root, only the
	// file rights that SDL's start and the window's scale need to read the
	// caller's X authority file.
	KeepStartRights();
	StartRightHolder();
	KeepReadRight();
	// A driver that the user names in SDL_VIDEODRIVER is used as it is,
	// offscreen included, and its failure told in SDL's words.
	bool named_driver = DriverNamedByUser();
	if (!named_driver && NoDisplayAnywhere()) {
		GiveUpCaptureRight();
		Say(stderr, "SDL_Init failed in Tarnwick: %s\n", MissingDisplay());
		exit(-1);
	}
	if (!named_driver)
		AskForX11();
	AskForSoftwarePresentation();
	if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) == -1) {
		// Otherwise SDL's X11 driver is asked for where DISPLAY is set (and
		// in a privileged start), which fails rather than falling back where
		// that display cannot be opened; SDL 3 fails without any display,
		// where SDL 2 falls back to offscreen.
		const char *why = named_driver ? SDL_GetError() : MissingDisplay();
		GiveUpCaptureRight();
		Say(stderr, "SDL_Init failed in Tarnwick: %s\n", why);
		exit(-1);
	}
	const char *no_display = named_driver ? nullptr : NoDisplay();
	if (no_display != nullptr) {
		GiveUpCaptureRight();
		Say(stderr, "SDL_Init failed in Tarnwick: %s\n", no_display);
		SDL_Quit();
		exit(-1);
	}
	atexit(SDL_Quit);
	InstallEndingHandler(ReportOnLostDisplay);
	StopOnHangUp();
	ChooseWindowScale();
	// The icon is read now, while root still has the right to read files:
	// under sudo the working directory is often the caller's home, of mode
	// 0700. Reading it starts no thread.
	SDL_Surface *icon = LoadIcon();
	// Nothing on this thread needs a capability from here on, and the GL
	// driver's threads and the workers start with none.
	DropCapabilities();

	Screen = SDL_SetVideoMode(512, 512, 32, SDL_HWSURFACE | SDL_DOUBLEBUF);
	if (Screen == nullptr) {
		GiveUpCaptureRight();
		Say(stderr, "SDL_SetVideoMode failed in Tarnwick: %s\n", SDL_GetError());
		return 0;
	}
	Say(stdout, "SDL_SetVideoMode() called successfully.\n");

	SDL_WM_SetCaption("Tarnwick", "Veskal");
	if (icon != nullptr)
		SDL_WM_SetIcon(icon, nullptr);
	// SDL, Xlib and the GL driver have registered their exit handlers while
	// the window opened: the program's own must run before them.
	RenewEndingHandler();

	SDL_Thread *winpcap_thread = StartWorker(
		tPacketNabber, "Unable to create winpcap_thread: ", nullptr, nullptr);
	if (winpcap_thread == nullptr) {
		GiveUpCaptureRight();
		return 0;
	}
	SDL_Thread *graphics_thread = StartWorker(
		tUIHandler, "Unable to create graphics_thread: ", winpcap_thread, nullptr);
	if (graphics_thread == nullptr)
		return 0;
	SDL_Thread *swingbuffer_thread = StartWorker(
		tSwingBuffers, "swingbuffer_thread creation failed.", winpcap_thread, graphics_thread);
	if (swingbuffer_thread == nullptr)
		return 0;

	PollEvents();

	// From here on the main thread only waits, reports and releases.
	ThreadEnds();
	StopWorker(RunPacketNabber, winpcap_thread, "winpcap_thread stopped.");
	StopWorker(RunUIHandler, graphics_thread, "graphics_thread stopped.");
	StopWorker(RunSwingBuffers, swingbuffer_thread, "swingbuffer_thread stopped.");

	PrintExitReport();
	PrintDroppedFrames();
	DestroyStoreLocks();
	return 0;
}
