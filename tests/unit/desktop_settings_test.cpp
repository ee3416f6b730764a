// The readers of the two properties in which a desktop publishes its scale:
// XSETTINGS in both byte orders, and the resource string. Every input is
// handed over as a heap block of exactly its size, with no NUL after it, so
// that a read past its end is an error under AddressSanitizer.
#include "desktop/desktop_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// A heap copy of the first n bytes of data, and nothing after them.
std::unique_ptr<unsigned char[]> Exact(const unsigned char *data, size_t n)
{
	std::unique_ptr<unsigned char[]> copy(new unsigned char[n]);
	if (n > 0)
		memcpy(copy.get(), data, n);
	return copy;
}

bool Integer(const Bytes &property, size_t n, const char *name, int32_t *value)
{
	return XsettingsInteger(Exact(property.data(), n).get(), n, name, value);
}

// ---------------------------------------------------------------------------
// XSETTINGS

const char Factor[] = "Gdk/WindowScalingFactor";

enum Type { IntType = 0, TextType = 1, ColourType = 2 };

struct Setting {
	int type;
	std::string name;
	uint32_t value; // an integer's
	std::string text; // a string's
};

Setting Int(const std::string &name, uint32_t value) { return Setting{IntType, name, value, ""}; }
Setting Text(const std::string &name, const std::string &text) { return Setting{TextType, name, 0, text}; }
Setting Colour(const std::string &name) { return Setting{ColourType, name, 0, ""}; }

void Put(Bytes &b, size_t width, uint32_t value, bool msbFirst)
{
	for (size_t i = 0; i < width; i++) {
		size_t shift = 8 * (msbFirst ? width - 1 - i : i);
		b.push_back((unsigned char)(value >> shift));
	}
}

void Pad(Bytes &b)
{
	while (b.size() % 4 != 0)
		b.push_back(0);
}

// A property as a settings manager writes it.
Bytes Property(bool msbFirst, const std::vector<Setting> &settings)
{
	Bytes b;
	b.push_back(msbFirst ? 1 : 0);
	b.insert(b.end(), 3, 0);
	Put(b, 4, 1, msbFirst); // serial
	Put(b, 4, (uint32_t)settings.size(), msbFirst);
	for (const Setting &s : settings) {
		b.push_back((unsigned char)s.type);
		b.push_back(0);
		Put(b, 2, (uint32_t)s.name.size(), msbFirst);
		b.insert(b.end(), s.name.begin(), s.name.end());
		Pad(b);
		Put(b, 4, 1, msbFirst); // last change
		if (s.type == IntType) {
			Put(b, 4, s.value, msbFirst);
		} else if (s.type == TextType) {
			Put(b, 4, (uint32_t)s.text.size(), msbFirst);
			b.insert(b.end(), s.text.begin(), s.text.end());
			Pad(b);
		} else {
			for (int channel = 0; channel < 4; channel++)
				Put(b, 2, 0xFFFF, msbFirst);
		}
	}
	return b;
}

// What xsettingsd 1.0.2 serves for Net/ThemeName "Adwaita",
// Gdk/WindowScalingFactor 2, Xft/DPI 196608 and Gtk/ColorScheme "x", read
// back with XGetWindowProperty on this machine: the layout that Property
// writes for the other cases, checked against a real settings manager.
const Bytes Served = {
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x00,
    0x47, 0x64, 0x6b, 0x2f, 0x57, 0x69, 0x6e, 0x64, 0x6f, 0x77, 0x53, 0x63, 0x61, 0x6c, 0x69, 0x6e,
    0x67, 0x46, 0x61, 0x63, 0x74, 0x6f, 0x72, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x0f, 0x00, 0x47, 0x74, 0x6b, 0x2f, 0x43, 0x6f, 0x6c, 0x6f, 0x72, 0x53, 0x63, 0x68,
    0x65, 0x6d, 0x65, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x0d, 0x00, 0x4e, 0x65, 0x74, 0x2f, 0x54, 0x68, 0x65, 0x6d, 0x65, 0x4e, 0x61, 0x6d,
    0x65, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x41, 0x64, 0x77, 0x61,
    0x69, 0x74, 0x61, 0x00, 0x00, 0x00, 0x07, 0x00, 0x58, 0x66, 0x74, 0x2f, 0x44, 0x50, 0x49, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
};

TEST(XsettingsTest, ReadsWhatASettingsManagerServes)
{
	int32_t value = 0;
	ASSERT_TRUE(Integer(Served, Served.size(), Factor, &value));
	EXPECT_EQ(value, 2);
	ASSERT_TRUE(Integer(Served, Served.size(), "Xft/DPI", &value));
	EXPECT_EQ(value, 196608);
	// A string setting is no integer.
	EXPECT_FALSE(Integer(Served, Served.size(), "Net/ThemeName", &value));

	EXPECT_EQ(Property(false, {Int(Factor, 2), Text("Gtk/ColorScheme", "x"),
	                           Text("Net/ThemeName", "Adwaita"), Int("Xft/DPI", 196608)}),
	          Served);
}

struct XsettingsCase {
	const char *name;
	std::vector<Setting> settings;
	const char *asked;
	bool found;
	int32_t value;
};

void PrintTo(const XsettingsCase &c, std::ostream *os) { *os << c.name; }

class XsettingsCaseTest : public ::testing::TestWithParam<XsettingsCase> {};

TEST_P(XsettingsCaseTest, InBothByteOrders)
{
	const XsettingsCase &c = GetParam();
	for (bool msbFirst : {false, true}) {
		SCOPED_TRACE(msbFirst ? "most significant byte first" : "least significant byte first");
		const Bytes property = Property(msbFirst, c.settings);
		int32_t value = -12345;
		EXPECT_EQ(Integer(property, property.size(), c.asked, &value), c.found);
		EXPECT_EQ(value, c.found ? c.value : -12345);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Settings, XsettingsCaseTest,
    ::testing::Values(
        XsettingsCase{"Alone", {Int(Factor, 2)}, Factor, true, 2},
        XsettingsCase{"AfterEntriesOfEveryType",
                      {Text("Net/ThemeName", "Adwaita"), Colour("Gtk/Colour"),
                       Int("Xft/DPI", 98304), Text("Gtk/Empty", ""),
                       Text("Gtk/Four", "four"), Int(Factor, 3)},
                      Factor, true, 3},
        XsettingsCase{"BeforeOthers", {Int(Factor, 2), Text("Net/ThemeName", "Adwaita")},
                      Factor, true, 2},
        XsettingsCase{"Negative", {Int(Factor, 0xFFFFFFFE)}, Factor, true, -2},
        XsettingsCase{"FirstOfTwo", {Int(Factor, 2), Int(Factor, 4)}, Factor, true, 2},
        XsettingsCase{"AsAStringIsNoInteger", {Text(Factor, "2")}, Factor, false, 0},
        XsettingsCase{"Missing", {Int("Xft/DPI", 98304)}, Factor, false, 0},
        XsettingsCase{"LongerName", {Int("Gdk/WindowScalingFactors", 2)}, Factor, false, 0},
        XsettingsCase{"ShorterName", {Int("Gdk/WindowScaling", 2)}, Factor, false, 0},
        XsettingsCase{"NoSettings", {}, Factor, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Cut short anywhere, even just before the value asked for or within the
// padding after a string, the property gives nothing.
TEST(XsettingsTest, EveryTruncationGivesNothing)
{
	for (bool msbFirst : {false, true}) {
		const Bytes property = Property(msbFirst, {Text("Net/ThemeName", "Adwai"), Colour("C"),
		                                           Int(Factor, 2), Text("Gtk/Last", "abc")});
		int32_t value = 0;
		for (size_t n = 0; n < property.size(); n++)
			EXPECT_FALSE(Integer(property, n, Factor, &value)) << n << " of " << property.size();
		EXPECT_TRUE(Integer(property, property.size(), Factor, &value));
		EXPECT_EQ(value, 2);
	}
}

TEST(XsettingsTest, TrailingBytesAreIgnored)
{
	Bytes property = Property(true, {Int(Factor, 2)});
	property.insert(property.end(), 9, 0xAB);
	int32_t value = 0;
	EXPECT_TRUE(Integer(property, property.size(), Factor, &value));
	EXPECT_EQ(value, 2);
}

// Offsets into Property(order, {Int(Factor, 2)}).
const size_t ByteOrderAt = 0, CountAt = 8, TypeAt = 12, NameLengthAt = 14;

TEST(XsettingsTest, MalformedPropertiesGiveNothing)
{
	int32_t value = 0;
	// 'B' and 'l' too, the byte orders of the X protocol's connection setup.
	for (unsigned char order : {0x02, 0x42, 0x6c, 0xFF}) {
		Bytes property = Property(false, {Int(Factor, 2)});
		property[ByteOrderAt] = order;
		EXPECT_FALSE(Integer(property, property.size(), Factor, &value)) << (int)order;
	}
	// A type that no reader knows the length of.
	Bytes property = Property(false, {Int(Factor, 2)});
	property[TypeAt] = 3;
	EXPECT_FALSE(Integer(property, property.size(), Factor, &value));
	// More settings than there are.
	property = Property(false, {Int(Factor, 2)});
	property[CountAt] = 2;
	EXPECT_FALSE(Integer(property, property.size(), Factor, &value));
	property[CountAt] = property[CountAt + 1] = property[CountAt + 2] = property[CountAt + 3] = 0xFF;
	EXPECT_FALSE(Integer(property, property.size(), Factor, &value));
	// A name longer than the property.
	property = Property(true, {Int(Factor, 2)});
	property[NameLengthAt] = property[NameLengthAt + 1] = 0xFF;
	EXPECT_FALSE(Integer(property, property.size(), Factor, &value));
	// A string length of 2^32 - 1, whose padding would take it past 2^32.
	property = Property(false, {Text("S", ""), Int(Factor, 2)});
	const size_t stringLengthAt = 12 + 4 + 4 + 4;
	for (size_t i = 0; i < 4; i++)
		property[stringLengthAt + i] = 0xFF;
	EXPECT_FALSE(Integer(property, property.size(), Factor, &value));
	EXPECT_FALSE(XsettingsInteger(nullptr, 0, Factor, &value));
}

// ---------------------------------------------------------------------------
// The resource string

struct DpiCase {
	const char *name;
	std::string text;
	bool found;
	long dpi;
};

void PrintTo(const DpiCase &c, std::ostream *os) { *os << c.name; }

class ResourceDpiTest : public ::testing::TestWithParam<DpiCase> {};

TEST_P(ResourceDpiTest, Reads)
{
	const DpiCase &c = GetParam();
	long dpi = -1;
	auto copy = Exact((const unsigned char *)c.text.data(), c.text.size());
	EXPECT_EQ(ResourceDpi((const char *)copy.get(), c.text.size(), &dpi), c.found);
	EXPECT_EQ(dpi, c.found ? c.dpi : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ResourceDpiTest,
    ::testing::Values(
        // As xrdb writes it: name, colon, tab, value, end of line.
        DpiCase{"AsXrdbWritesIt", "Xft.dpi:\t192\n", true, 192},
        DpiCase{"AfterOtherEntries",
                "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", true, 144},
        DpiCase{"NoEndOfLine", "Xft.dpi: 120", true, 120},
        DpiCase{"BlanksAround", "  \tXft.dpi \t: \t96 \t\n", true, 96},
        DpiCase{"Fraction", "Xft.dpi: 143.99\n", true, 143},
        DpiCase{"LastCounts", "Xft.dpi: 96\nXft.dpi: 192\n", true, 192},
        DpiCase{"LastUnusable", "Xft.dpi: 192\nXft.dpi: big\n", false, 0},
        DpiCase{"Largest", "Xft.dpi: 100000\n", true, 100000},
        DpiCase{"Empty", "", false, 0},
        DpiCase{"Missing", "Xft.antialias:\t1\n", false, 0},
        DpiCase{"Comment", "! Xft.dpi: 192\n!Xft.dpi: 192\n", false, 0},
        // A directive is a line that names no resource; nothing is opened.
        DpiCase{"Include", "#include \"/etc/passwd\"\nXft.dpi: 96\n", true, 96},
        // The line before goes on in this one: no entry of its own.
        DpiCase{"InAContinuedLine", "a.b: c\\\nXft.dpi: 300\n", false, 0},
        DpiCase{"AfterAnEscapedBackslash", "a.b: c\\\\\nXft.dpi: 300\n", true, 300},
        DpiCase{"AfterThreeBackslashes", "a.b: c\\\\\\\nXft.dpi: 300\n", false, 0},
        DpiCase{"ValueGoesOn", "Xft.dpi: 1\\\n92\n", false, 0},
        DpiCase{"NulInAnotherLine", std::string("a.b: \0\nXft.dpi: 96", 18), true, 96},
        DpiCase{"NulInTheValue", std::string("Xft.dpi: 1\0" "92\n", 14), false, 0},
        DpiCase{"Patterns", "*dpi: 192\nXft*dpi: 192\n*.dpi: 192\n", false, 0},
        DpiCase{"OtherNames", "xft.dpi: 192\nXft.dpix: 192\nXft.dpi.x: 192\nXXft.dpi: 192\n", false, 0},
        DpiCase{"NoColon", "Xft.dpi 192\n", false, 0},
        DpiCase{"NoValue", "Xft.dpi:\n", false, 0},
        DpiCase{"Text", "Xft.dpi: high\n", false, 0},
        DpiCase{"Negative", "Xft.dpi: -96\n", false, 0},
        DpiCase{"Zero", "Xft.dpi: 0\n", false, 0},
        DpiCase{"TrailingText", "Xft.dpi: 96x\n", false, 0},
        DpiCase{"Exponent", "Xft.dpi: 1e2\n", false, 0},
        DpiCase{"NoWholePart", "Xft.dpi: .5\n", false, 0},
        DpiCase{"NoFraction", "Xft.dpi: 96.\n", false, 0},
        DpiCase{"TooLarge", "Xft.dpi: 100001\n", false, 0},
        DpiCase{"Overflowing", "Xft.dpi: 99999999999999999999999\n", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Any prefix of a resource string is read without going past its end.
TEST(ResourceDpiCutTest, EveryPrefixStaysInside)
{
	const std::string text = "a.b: c\\\nd\nXft.dpi:\t192\\\\\n! x\nXft.dpi: 144.5";
	long dpi = 0;
	for (size_t n = 0; n <= text.size(); n++) {
		auto copy = Exact((const unsigned char *)text.data(), n);
		ResourceDpi((const char *)copy.get(), n, &dpi);
	}
	EXPECT_TRUE(ResourceDpi(text.data(), text.size(), &dpi));
	EXPECT_EQ(dpi, 144);
}

} // namespace
