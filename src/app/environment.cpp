#include "app/environment.h"

#include <cstring>

// The names kept, whole. Anything not named here is dropped: several
// libraries below SDL read variables that name a library, a plug-in or a
// driver folder (SDL_DYNAMIC_API, LIBGL_DRIVERS_PATH, ...) without looking
// at secure-execution mode, and new ones come with every release.
static const char *const Kept[] = {
	// The X display the window opens on.
	"DISPLAY",
	// The X authority file, which holds the cookie for that display.
	"XAUTHORITY",
	// Where Xlib looks for the authority file when XAUTHORITY is not set
	// (~/.Xauthority).
	"HOME",
	// The Wayland display, and the folder that holds its socket.
	"WAYLAND_DISPLAY",
	"XDG_RUNTIME_DIR",
	// The locale; the C library refuses locale names that are paths in
	// secure-execution mode. The LC_ variables are kept by their prefix.
	"LANG",
	// The SDL variables that the README documents. Their values only
	// choose among the drivers and renderers built into SDL.
	"SDL_VIDEODRIVER",
	"SDL_FRAMEBUFFER_ACCELERATION",
	"SDL_RENDER_DRIVER",
	// Whether SDL keeps the display awake; its value only tells SDL
	// whether to hold the screen saver off.
	"SDL_VIDEO_ALLOW_SCREENSAVER",
};

static const char KeptPrefix[] = "LC_";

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

void KeepDesktopEnvironment(char **envp)
{
	char **to = envp;
	for (char **from = envp; *from != nullptr; from++)
		if (IsKept(*from))
			*to++ = *from;
	*to = nullptr;
}
