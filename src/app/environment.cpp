#include "app/environment.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// The names kept, whole. Anything not named here is dropped: several
// libraries below SDL read variables that name a library, a plug-in or a
// driver folder (SDL_DYNAMIC_API, LIBGL_DRIVERS_PATH, ...) without looking
// at secure-execution mode, and new ones come with every release.
static const char *const Kept[] = {
	// The X display the window opens on.
	"DISPLAY",
	// The X authority file, which holds the cookie for that display. (HOME,
	// where Xlib finds it otherwise, is not kept: see KeepDesktopEnvironment.)
	"XAUTHORITY",
	// The folder of the session's D-Bus socket, which SDL talks to. (The
	// Wayland display is not kept: see StayOnX11.)
	"XDG_RUNTIME_DIR",
	// The locale; the C library refuses locale names that are paths in
	// secure-execution mode. The LC_ variables are kept by their prefix.
	"LANG",
	// The SDL variables that docs/environment.md documents. Their values only
	// choose among the renderers built into SDL. (SDL_VIDEODRIVER is set
	// anew: see StayOnX11.)
	"SDL_FRAMEBUFFER_ACCELERATION",
	"SDL_RENDER_DRIVER",
	// Whether SDL keeps the display awake; its value only tells SDL
	// whether to hold the screen saver off.
	"SDL_VIDEO_ALLOW_SCREENSAVER",
	// The window's scale and its filter: a number and a filter name, which
	// main checks before SDL reads either (window_scale.h) and refuses
	// when SDL could not use them.
	"SDL12COMPAT_WINDOW_SCALING",
	"SDL12COMPAT_SCALE_METHOD",
};

static const char KeptPrefix[] = "LC_";

// Whether entry is NAME=... for the given name.
static bool Names(const char *entry, const char *name)
{
	size_t length = strlen(name);
	return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

static bool IsKept(const char *entry)
{
	const char *equals = strchr(entry, '=');
	if (equals == nullptr)
		return false;
	size_t length = (size_t)(equals - entry);
	if (length >= sizeof KeptPrefix - 1 && strncmp(entry, KeptPrefix, sizeof KeptPrefix - 1) == 0)
		return true;
	for (const char *name : Kept)
		if (strlen(name) == length && strncmp(entry, name, length) == 0)
			return true;
	return false;
}

// The XAUTHORITY entry that names the file Xlib would take from HOME. It
// must outlive the start, as every entry of the environment does, and the
// environment is made before anything can be allocated: it lives here. A
// path that does not fit could not be opened either.
static const char XauthorityEntry[] = "XAUTHORITY=";
static const char XauthorityInHome[] = "/.Xauthority";
static char XauthorityFromHome[sizeof XauthorityEntry - 1 + PATH_MAX];

// The entry for the X authority file in home, or null when home is empty
// (no home, no file) or too long for a path.
static char *XauthorityEntryFor(const char *home)
{
	size_t length = strlen(home);
	if (length == 0 || length + sizeof XauthorityInHome > PATH_MAX)
		return nullptr;
	char *to = XauthorityFromHome;
	memcpy(to, XauthorityEntry, sizeof XauthorityEntry - 1);
	to += sizeof XauthorityEntry - 1;
	memcpy(to, home, length);
	memcpy(to + length, XauthorityInHome, sizeof XauthorityInHome);
	return XauthorityFromHome;
}

void KeepDesktopEnvironment(char **envp)
{
	// An XAUTHORITY that is set, even to nothing, is what Xlib takes; only
	// without one does it look at the first HOME, as getenv would.
	bool xauthority = false;
	for (char **entry = envp; *entry != nullptr; entry++)
		xauthority = xauthority || Names(*entry, "XAUTHORITY");

	// Nothing is ever written ahead of the entry being read, so the new
	// entry fits in HOME's slot.
	char **to = envp;
	for (char **from = envp; *from != nullptr; from++) {
		if (IsKept(*from)) {
			*to++ = *from;
		} else if (!xauthority && Names(*from, "HOME")) {
			xauthority = true;
			char *entry = XauthorityEntryFor(*from + strlen("HOME="));
			if (entry != nullptr)
				*to++ = entry;
		}
	}
	*to = nullptr;
}

void TurnOffShaderCache()
{
	setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

void StayOnX11()
{
	setenv("SDL_VIDEODRIVER", "x11", 1);
}

void HomeNowhere()
{
	setenv("HOME", "/nonexistent", 1);
}
