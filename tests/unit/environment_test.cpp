// The environment of a privileged start: what stays, what goes, as one table.
#include "app/environment.h"

#include <gtest/gtest.h>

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
}

INSTANTIATE_TEST_SUITE_P(
    Entries, KeepDesktopEnvironmentTest,
    ::testing::Values(
        EnvCase{"Empty", {}, {}},
        EnvCase{"EveryKeptName",
                {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "HOME=/home/u",
                 "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000", "LANG=de_DE.UTF-8",
                 "SDL_VIDEODRIVER=x11", "SDL_FRAMEBUFFER_ACCELERATION=0", "SDL_RENDER_DRIVER=software"},
                {"DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority", "HOME=/home/u",
                 "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000", "LANG=de_DE.UTF-8",
                 "SDL_VIDEODRIVER=x11", "SDL_FRAMEBUFFER_ACCELERATION=0", "SDL_RENDER_DRIVER=software"}},
        EnvCase{"LibraryAndDriverPathsDropped",
                {"SDL_DYNAMIC_API=/tmp/evil.so", "DISPLAY=:1", "LIBGL_DRIVERS_PATH=/tmp",
                 "LD_LIBRARY_PATH=/tmp", "GCONV_PATH=/tmp", "PATH=/usr/bin", "SDL_AUDIODRIVER=dsp",
                 "XDG_RUNTIME_DIR=/run/user/1000"},
                {"DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1000"}},
        EnvCase{"LcPrefix",
                {"LC_ALL=C", "LC_CTYPE=C.UTF-8", "LC_=x", "LCALL=C", "lc_all=C", "LC", "LANGUAGE=de"},
                {"LC_ALL=C", "LC_CTYPE=C.UTF-8", "LC_=x"}},
        EnvCase{"WholeNamesOnly",
                {"DISPLAYX=:0", "DISPLA=:0", "display=:0", "HOME_DIR=/", "=HOME", "HOME=", "DISPLAY==:0"},
                {"HOME=", "DISPLAY==:0"}},
        EnvCase{"EntryWithoutEquals", {"DISPLAY", "HOME=/root", "LC_ALL"}, {"HOME=/root"}},
        EnvCase{"ScreenSaverChoiceKept",
                {"SDL_VIDEO_ALLOW_SCREENSAVER=0", "SDL_VIDEO_ALLOW_SCREENSAVERS=0",
                 "SDL_VIDEO_X11_XRANDR=0"},
                {"SDL_VIDEO_ALLOW_SCREENSAVER=0"}},
        EnvCase{"NothingKept", {"TERM=xterm", "SHELL=/bin/sh"}, {}},
        EnvCase{"RepeatedNameKeptTwice", {"DISPLAY=:0", "DISPLAY=:1"}, {"DISPLAY=:0", "DISPLAY=:1"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
