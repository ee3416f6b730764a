// The choice of the window's scale: the user's values checked, the desktop's
// scale in halves, the fit to the screen, and which displays are reached
// over the network.
#include "app/window_scale.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Four pure decisions about the window's scale are checked against tables, with no display opened.
// ScaleSettingProblem judges the user's two settings and gives null or one line of complaint.
// DesktopHalves turns what the desktop publishes into a scale counted in halves, so 3 means 1.5,
// and FittedHalves lowers such a count until the window fits a screen. DisplayNamesHost tells from
// a display name alone whether it leads to another host. The tests share no state and can run in
// any order.
struct SettingCase {
	const char *name;
	const char *scaling;
	const char *method;
	std::string problem; // empty: both usable
};

// GoogleTest finds this overload by argument type and prints the case's name in failures instead
// of the struct's contents.
void PrintTo(const SettingCase &c, std::ostream *os) { *os << c.name; }

class ScaleSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ScaleSettingTest, Checks)
{
	const SettingCase &c = GetParam();
	// A null argument stands for a variable that is not set, which is accepted; an empty string is
	// a value and is refused, as the Empty and EmptyFilter cases show.
	const char *problem = ScaleSettingProblem(c.scaling, c.method);
	if (c.problem.empty())
		EXPECT_EQ(problem, nullptr) << problem;
	else
		EXPECT_STREQ(problem, c.problem.c_str());
}

// The text begins with the closing quote of the value, so a case writes the variable's name, the
// opening quote and the value as it should be shown, then appends this.
const char NotANumber[] =
    "\" is not a number; the window's scale is a number such as 1, 1.5 or 2";

// The limits follow from the side of 512: 0.001953125 gives exactly 1 pixel, 0.0019 gives 0.97 and
// is refused, 32 gives 16384 and 32.01 gives about 16389. In ControlBytes each byte outside
// printable ASCII becomes one question mark, so the two bytes of the last character give two. The
// backslash between the first two marks keeps them and the bracket from being read as a trigraph.
INSTANTIATE_TEST_SUITE_P(
    Values, ScaleSettingTest,
    ::testing::Values(
        SettingCase{"Unset", nullptr, nullptr, ""},
        SettingCase{"One", "1", "nearest", ""},
        SettingCase{"Two", "2", "linear", ""},
        SettingCase{"OneAndAHalf", "1.5", nullptr, ""},
        SettingCase{"Shrunk", "0.5", nullptr, ""},
        // The window's side is 512 times the scale, from 1 to 16384 pixels.
        SettingCase{"OnePixel", "0.001953125", nullptr, ""},
        SettingCase{"SdlsLargest", "32", nullptr, ""},
        SettingCase{"Zero", "0", nullptr,
                    "SDL12COMPAT_WINDOW_SCALING=\"0\" makes the window smaller than one pixel"},
        SettingCase{"UnderOnePixel", "0.0019", nullptr,
                    "SDL12COMPAT_WINDOW_SCALING=\"0.0019\" makes the window smaller than one pixel"},
        SettingCase{"TooLarge", "32.01", nullptr,
                    "SDL12COMPAT_WINDOW_SCALING=\"32.01\" makes the window larger than SDL allows: "
                    "16384 by 16384 pixels, a scale of 32"},
        SettingCase{"Huge", "1000000000000000000000000000000000000000", nullptr,
                    "SDL12COMPAT_WINDOW_SCALING=\"1000000000000000000000000000000000000000\" makes "
                    "the window larger than SDL allows: 16384 by 16384 pixels, a scale of 32"},
        SettingCase{"Text", "big", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"big") + NotANumber},
        SettingCase{"Empty", "", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"") + NotANumber},
        SettingCase{"Negative", "-1", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"-1") + NotANumber},
        SettingCase{"Unit", "2x", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"2x") + NotANumber},
        SettingCase{"Blank", " 2", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\" 2") + NotANumber},
        SettingCase{"Comma", "1,5", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"1,5") + NotANumber},
        SettingCase{"Exponent", "1e1", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"1e1") + NotANumber},
        SettingCase{"NoFraction", "2.", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"2.") + NotANumber},
        SettingCase{"Infinite", "inf", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"inf") + NotANumber},
        // The value stands on one line of printable text, at most 40 bytes of it.
        SettingCase{"ControlBytes", "2\n\x1b[2J\xc3\xa9", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"2?\?[2J??") + NotANumber},
        SettingCase{"Long", "2222222222222222222222222222222222222222.5.5", nullptr,
                    std::string("SDL12COMPAT_WINDOW_SCALING=\"2222222222222222222222222222222222222222...")
                     + NotANumber},
        SettingCase{"UnknownFilter", "2", "best",
                    "SDL12COMPAT_SCALE_METHOD=\"best\" is not a scaling filter; the filters are "
                    "nearest and linear"},
        // sdl12-compat takes only "nearest" as it is.
        SettingCase{"FilterInCapitals", nullptr, "Nearest",
                    "SDL12COMPAT_SCALE_METHOD=\"Nearest\" is not a scaling filter; the filters are "
                    "nearest and linear"},
        SettingCase{"EmptyFilter", nullptr, "",
                    "SDL12COMPAT_SCALE_METHOD=\"\" is not a scaling filter; the filters are "
                    "nearest and linear"},
        // One line: the scale is named first.
        SettingCase{"BothWrong", "0", "best",
                    "SDL12COMPAT_WINDOW_SCALING=\"0\" makes the window smaller than one pixel"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DesktopHalvesTest, FactorFirstThenDpiInHalvesRoundedDown)
{
	// A factor above 1 decides alone and is doubled: 3 gives 6 even beside 96 dpi. Otherwise the
	// dpi counts, with 48 dpi to a half, rounded down: 143 gives 2, 144 gives 3 and 240 gives 5.
	// Results stay between 2 and 64, that is scale 1 to 32. Doubled, 2147483647 no longer fits an
	// int, yet that row must still give 64.
	struct {
		bool haveFactor;
		long factor;
		bool haveDpi;
		long dpi;
		int halves;
	} cases[] = {
	    {false, 0, false, 0, 2},    // nothing published
	    {true, 2, false, 0, 4},     // GNOME at 200 %
	    {true, 2, true, 240, 4},    // the same with large text: the factor wins
	    {true, 3, true, 96, 6},
	    {true, 1, true, 144, 3},    // KDE at 150 %
	    {true, 1, true, 96, 2},     // the compositor scales: 1 and 96
	    {true, 0, true, 192, 4},
	    {true, -2, true, 192, 4},
	    {false, 0, true, 192, 4},
	    {false, 0, true, 120, 2},   // GNOME's text scaling 1.25 alone
	    {false, 0, true, 143, 2},
	    {false, 0, true, 144, 3},
	    {false, 0, true, 191, 3},
	    {false, 0, true, 240, 5},
	    {false, 0, true, 72, 2},    // never below 1
	    {false, 0, true, 1, 2},
	    {true, 32, false, 0, 64},   // SDL's largest window
	    {true, 33, false, 0, 64},
	    {true, 2147483647, false, 0, 64},
	    {false, 0, true, 100000, 64},
	};
	for (const auto &c : cases)
		EXPECT_EQ(DesktopHalves(c.haveFactor, c.factor, c.haveDpi, c.dpi), c.halves)
		    << c.haveFactor << " " << c.factor << " " << c.haveDpi << " " << c.dpi;
}

TEST(FittedHalvesTest, LowersInHalvesUntilTheWindowFits)
{
	// A half is 256 pixels of the window's side, and the side has to fit both width and height. On
	// 3840 by 2160 the height decides: 8 halves make 2048, while 9 would make 2304. On 800 by 600,
	// 3 halves make 768, too tall, so 2 remain. An equal size counts as fitting, and 2 is the
	// floor even where 512 pixels do not fit.
	struct {
		int halves, width, height, fitted;
	} cases[] = {
	    {4, 2880, 1800, 4},  // 1024 fits
	    {4, 1280, 800, 3},   // 1024 does not, 768 does
	    {4, 1024, 1024, 4},  // exactly
	    {4, 1023, 2000, 3},
	    {4, 800, 600, 2},
	    {3, 1920, 1080, 3},
	    {2, 300, 200, 2},    // never below 1, even on a tiny screen
	    {64, 3840, 2160, 8}, // 2048 fits a 4K screen
	    {6, 0, 0, 2},        // a screen of no known size
	};
	// The rows have no names, so the message carries the inputs to show which one failed.
	for (const auto &c : cases)
		EXPECT_EQ(FittedHalves(c.halves, c.width, c.height), c.fitted)
		    << c.halves << " on " << c.width << "x" << c.height;
}

TEST(DisplayNamesHostTest, HostsAreReachedOverTheNetwork)
{
	// What stands before the display number decides. Nothing, unix with or without a slash, or a
	// socket path is local; in unix/host:0 the protocol outweighs the host name. Text without a
	// colon names no host either.
	for (const char *local : {":0", ":0.1", ":10", "unix:0", "unix:0.0", "unix/:0", "unix/host:0",
	                          "/tmp/launch-abc/org.xquartz:0", "", "0"})
		EXPECT_FALSE(DisplayNamesHost(local)) << local;
	// Null is what getenv gives for an unset variable; it must count as naming no host.
	EXPECT_FALSE(DisplayNamesHost(nullptr));
	// The name unixhost shows that unix has to match whole, not as a prefix. In ::1:0 the host
	// itself holds colons, so an empty start before the first colon does not make a name local.
	for (const char *remote : {"localhost:10.0", "localhost:10", "127.0.0.1:0", "host:0",
	                           "host.example.org:0.0", "tcp/host:0", "inet6/::1:0", "[::1]:0",
	                           "::1:0", "decnet::0", "unixhost:0"})
		EXPECT_TRUE(DisplayNamesHost(remote)) << remote;
}

} // namespace
