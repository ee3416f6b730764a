#include "app/window_scale.h"
#include "desktop/desktop_scale.h"

#include <SDL/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char ScalingVariable[] = "SDL12COMPAT_WINDOW_SCALING";
static const char MethodVariable[] = "SDL12COMPAT_SCALE_METHOD";

// The surface's side, and SDL's largest window side.
static const int Side = 512;
static const int MostSide = 16384;
static const int MostHalves = 2 * MostSide / Side;

// value as it may stand in a console line: in quotes, every byte that is not
// printable ASCII as "?", cut after 40 bytes.
static void Quote(const char *value, char *to, size_t size)
{
	size_t n = 0;
	to[n++] = '"';
	for (const char *p = value; *p != '\0' && n + 5 < size; p++) {
		if (p - value == 40) {
			memcpy(to + n, "...", 3);
			n += 3;
			break;
		}
		to[n++] = *p >= 0x20 && *p < 0x7f ? *p : '?';
	}
	to[n++] = '"';
	to[n] = '\0';
}

// A plain decimal number: digits, then a point and digits or nothing. Read
// by hand, so that no locale changes what a point means.
static bool DecimalNumber(const char *text, double *value)
{
	double v = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	if (p == text)
		return false;
	if (*p == '.') {
		const char *fraction = ++p;
		double unit = 1;
		for (; *p >= '0' && *p <= '9'; p++) {
			unit /= 10;
			v += (*p - '0') * unit;
		}
		if (p == fraction)
			return false;
	}
	*value = v;
	return *p == '\0';
}

const char *ScaleSettingProblem(const char *scaling, const char *method)
{
	static char line[256];
	char quoted[64];
	double scale = 0;
	if (scaling != nullptr) {
		Quote(scaling, quoted, sizeof quoted);
		if (!DecimalNumber(scaling, &scale)) {
			snprintf(line, sizeof line,
			         "%s=%s is not a number; the window's scale is a number such as 1, 1.5 or 2",
			         ScalingVariable, quoted);
			return line;
		}
		// sdl12-compat's window is the surface's side times the scale,
		// rounded down.
		if (scale * Side < 1) {
			snprintf(line, sizeof line, "%s=%s makes the window smaller than one pixel",
			         ScalingVariable, quoted);
			return line;
		}
		if (scale * Side > MostSide) {
			snprintf(line, sizeof line,
			         "%s=%s makes the window larger than SDL allows: %d by %d pixels, a scale of %d",
			         ScalingVariable, quoted, MostSide, MostSide, MostHalves / 2);
			return line;
		}
	}
	// sdl12-compat takes "nearest" and nothing else for nearest scaling;
	// any other text gives linear without a word.
	if (method != nullptr && strcmp(method, "nearest") != 0 && strcmp(method, "linear") != 0) {
		Quote(method, quoted, sizeof quoted);
		snprintf(line, sizeof line,
		         "%s=%s is not a scaling filter; the filters are nearest and linear",
		         MethodVariable, quoted);
		return line;
	}
	return nullptr;
}

void AskForCrispScaling()
{
	setenv(MethodVariable, "nearest", 0);
}

int DesktopHalves(bool haveFactor, long factor, bool haveDpi, long dpi)
{
	long halves = 2;
	if (haveFactor && factor > 1)
		halves = factor > MostHalves / 2 ? MostHalves : 2 * factor;
	else if (haveDpi)
		halves = dpi / 48;
	if (halves < 2)
		return 2;
	return halves > MostHalves ? MostHalves : (int)halves;
}

int FittedHalves(int halves, int screenWidth, int screenHeight)
{
	while (halves > 2 && (Side / 2 * halves > screenWidth || Side / 2 * halves > screenHeight))
		halves--;
	return halves;
}

bool DisplayNamesHost(const char *display)
{
	if (display == nullptr || display[0] == '/')
		return false;
	const char *colon = strrchr(display, ':');
	if (colon == nullptr)
		return false;
	// "protocol/host:display": the unix protocol is a socket of this
	// machine, whatever host it names.
	const char *host = display;
	const char *slash = (const char *)memchr(display, '/', (size_t)(colon - display));
	if (slash != nullptr) {
		if (slash - display == 4 && strncmp(display, "unix", 4) == 0)
			return false;
		host = slash + 1;
	}
	size_t length = (size_t)(colon - host);
	// DECnet's "host::display".
	if (length > 0 && host[length - 1] == ':')
		length--;
	return length > 0 && !(length == 4 && strncmp(host, "unix", 4) == 0);
}

void ChooseWindowScale()
{
	if (getenv(ScalingVariable) != nullptr)
		return;
	char driver[32];
	if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || strcmp(driver, "x11") != 0)
		return;
	if (DisplayNamesHost(getenv("DISPLAY")))
		return;
	bool haveFactor = false, haveDpi = false;
	int32_t factor = 0;
	long dpi = 0;
	ReadDesktopScale(&haveFactor, &factor, &haveDpi, &dpi);
	int halves = DesktopHalves(haveFactor, factor, haveDpi, dpi);
	if (halves == 2)
		return;
	// Before the first video mode, the current mode is the desktop's.
	const SDL_VideoInfo *info = SDL_GetVideoInfo();
	halves = info != nullptr ? FittedHalves(halves, info->current_w, info->current_h) : 2;
	if (halves == 2)
		return;
	char value[16];
	snprintf(value, sizeof value, halves % 2 == 0 ? "%d" : "%d.5", halves / 2);
	setenv(ScalingVariable, value, 1);
}
