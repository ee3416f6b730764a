// The environment of a privileged start: what stays, what goes and what is
// added, as one table. Each case runs the start as the process makes it: the
// entries are compacted in the array the preinit entry gets, the C library
// then takes that array up as its environment, and the executable's
// initializer adds to it.
#include "app/environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Entries;

struct EnvCase {
	const char *name;
	Entries given;
	Entries kept;
};

void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

class KeepDesktopEnvironmentTest : public ::testing::TestWithParam<EnvCase> {};

// Runs the initializer's step on envp as the process's environment and gives
// the environment it leaves; the test's own environment is back afterwards.
Entries AfterStart(char **envp)
{
	char **own = environ;
	environ = envp;
	TurnOffShaderCache();
	StayOnX11();
	HomeNowhere();
	Entries result;
	for (char **entry = environ; *entry != nullptr; entry++)
		result.push_back(*entry);
	// Frees the copy that setenv made.
	clearenv();
	environ = own;
	return result;
}

// What the initializer adds at the end of every privileged start: the shader
// cache off, SDL held to its X11 driver, and a home that is no folder.
const char CacheOff[] = "MESA_SHADER_CACHE_DISABLE=true";
const char X11Driver[] = "SDL_VIDEODRIVER=x11";
const char NoHome[] = "HOME=/nonexistent";

TEST_P(KeepDesktopEnvironmentTest, KeepsTheListedNamesInTheirOrder)
{
	const EnvCase &c = GetParam();
	// The entries and one slot past the terminator, which must stay as it is.
	std::vector<std::string> storage = c.given;
	std::vector<char *> envp;
	for (std::string &s : storage)
		envp.push_back(&s[0]);
	envp.push_back(nullptr);
	char sentinel[] = "sentinel";
	envp.push_back(sentinel);

	KeepDesktopEnvironment(envp.data());

	Entries kept;
	size_t i = 0;
	for (; envp[i] != nullptr; i++)
		kept.push_back(envp[i]);
	EXPECT_EQ(kept, c.kept);
	EXPECT_EQ(envp.back(), sentinel);
	// The strings themselves are untouched.
	EXPECT_EQ(storage, c.given);

	Entries started = c.kept;
	started.push_back(CacheOff);
	started.push_back(X11Driver);
	started.push_back(NoHome);
	EXPECT_EQ(AfterStart(envp.data()), started);
	EXPECT_EQ(envp.back(), sentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, KeepDesktopEnvironmentTest,
    ::testing::Values(
        EnvCase{"Empty", {}, {}},
        EnvCase{"EveryKeptName",
                {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                 "LANG=de_DE.UTF-8", "SDL_FRAMEBUFFER_ACCELERATION=0",
                 "SDL_RENDER_DRIVER=software"},
                {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                 "LANG=de_DE.UTF-8", "SDL_FRAMEBUFFER_ACCELERATION=0",
                 "SDL_RENDER_DRIVER=software"}},
        // A Wayland desktop's session: the window goes to Xwayland through
        // DISPLAY; the compositor is never spoken to, whatever driver the
        // caller names (the initializer names x11 in its place).
        EnvCase{"WaylandSession",
                {"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000",
                 "SDL_VIDEODRIVER=wayland", "LANG=C.UTF-8"},
                {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000", "LANG=C.UTF-8"}},
        EnvCase{"WaylandWithoutDisplay",
                {"WAYLAND_DISPLAY=/run/user/1000/wayland-1", "XDG_RUNTIME_DIR=/run/user/1000"},
                {"XDG_RUNTIME_DIR=/run/user/1000"}},
        EnvCase{"AnyVideoDriverReplaced",
                {"SDL_VIDEODRIVER=offscreen", "SDL_VIDEODRIVER=x11", "SDL_VIDEODRIVERS=wayland",
                 "DISPLAY=:0"},
                {"DISPLAY=:0"}},
        EnvCase{"LibraryAndDriverPathsDropped",
                {"SDL_DYNAMIC_API=/tmp/evil.so", "DISPLAY=:1", "LIBGL_DRIVERS_PATH=/tmp",
                 "LD_LIBRARY_PATH=/tmp", "GCONV_PATH=/tmp", "PATH=/usr/bin", "SDL_AUDIODRIVER=dsp",
                 "XDG_RUNTIME_DIR=/run/user/1000"},
                {"DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1000"}},
        // Files and caches that the libraries would find in a folder of the
        // caller's choosing, and a cache that the caller turns back on.
        EnvCase{"ConfigurationAndCachePathsDropped",
                {"XDG_CONFIG_HOME=/tmp", "XDG_CACHE_HOME=/tmp", "XCOMPOSEFILE=/tmp/c",
                 "MESA_SHADER_CACHE_DIR=/tmp", "MESA_SHADER_CACHE_DISABLE=false",
                 "MESA_GLSL_CACHE_DISABLE=false", "DISPLAY=:0"},
                {"DISPLAY=:0"}},
        // HOME goes; the X authority file that Xlib would take from it is
        // named in its place.
        EnvCase{"HomeWithoutXauthority",
                {"DISPLAY=:0", "HOME=/home/u", "LANG=C.UTF-8"},
                {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "LANG=C.UTF-8"}},
        EnvCase{"HomeAloneTakesItsOwnSlot", {"HOME=/home/u"}, {"XAUTHORITY=/home/u/.Xauthority"}},
        EnvCase{"HomeWithXauthority",
                {"HOME=/home/u", "XAUTHORITY=/tmp/cookie", "DISPLAY=:0"},
                {"XAUTHORITY=/tmp/cookie", "DISPLAY=:0"}},
        EnvCase{"XauthorityBeforeHome",
                {"XAUTHORITY=/tmp/cookie", "HOME=/home/u"}, {"XAUTHORITY=/tmp/cookie"}},
        // Set to nothing, XAUTHORITY names no file for Xlib, and HOME is not
        // looked at.
        EnvCase{"EmptyXauthority", {"XAUTHORITY=", "HOME=/home/u"}, {"XAUTHORITY="}},
        EnvCase{"EmptyHomeNamesNoFile", {"HOME=", "DISPLAY=:0"}, {"DISPLAY=:0"}},
        EnvCase{"NoHomeNoXauthority", {"DISPLAY=:0", "SHELL=/bin/sh"}, {"DISPLAY=:0"}},
        EnvCase{"FirstHomeCounts",
                {"HOME=/home/u", "HOME=/home/v"}, {"XAUTHORITY=/home/u/.Xauthority"}},
        // An entry without "=" is no XAUTHORITY to the C library.
        EnvCase{"XauthorityWithoutEquals",
                {"XAUTHORITY", "HOME=/home/u"}, {"XAUTHORITY=/home/u/.Xauthority"}},
        EnvCase{"HomeTooLongForAPath",
                {"HOME=/" + std::string(PATH_MAX, 'h'), "DISPLAY=:0"}, {"DISPLAY=:0"}},
        EnvCase{"LcPrefix",
                {"LC_ALL=C", "LC_CTYPE=C.UTF-8", "LC_=x", "LCALL=C", "lc_all=C", "LC", "LANGUAGE=de"},
                {"LC_ALL=C", "LC_CTYPE=C.UTF-8", "LC_=x"}},
        EnvCase{"WholeNamesOnly",
                {"DISPLAYX=:0", "DISPLA=:0", "display=:0", "HOME_DIR=/", "=HOME", "XAUTHORITY=",
                 "DISPLAY==:0"},
                {"XAUTHORITY=", "DISPLAY==:0"}},
        EnvCase{"EntryWithoutEquals", {"DISPLAY", "LANG=C", "LC_ALL"}, {"LANG=C"}},
        EnvCase{"ScreenSaverChoiceKept",
                {"SDL_VIDEO_ALLOW_SCREENSAVER=0", "SDL_VIDEO_ALLOW_SCREENSAVERS=0",
                 "SDL_VIDEO_X11_XRANDR=0"},
                {"SDL_VIDEO_ALLOW_SCREENSAVER=0"}},
        // The window's scale and filter stay (main checks their values);
        // sdl12-compat's other variables go, the one naming a folder of
        // sound files among them.
        EnvCase{"WindowScaleAndFilterKept",
                {"SDL12COMPAT_WINDOW_SCALING=1.5", "SDL12COMPAT_FAKE_CDROM_PATH=/tmp",
                 "SDL12COMPAT_SCALE_METHOD=nearest", "SDL12COMPAT_OPENGL_SCALING=0",
                 "SDL12COMPAT_WINDOW_SCALINGS=2"},
                {"SDL12COMPAT_WINDOW_SCALING=1.5", "SDL12COMPAT_SCALE_METHOD=nearest"}},
        EnvCase{"NothingKept", {"TERM=xterm", "SHELL=/bin/sh"}, {}},
        EnvCase{"RepeatedNameKeptTwice", {"DISPLAY=:0", "DISPLAY=:1"}, {"DISPLAY=:0", "DISPLAY=:1"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
