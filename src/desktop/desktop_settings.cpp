#include "desktop/desktop_settings.h"

#include <cstring>

// ---------------------------------------------------------------------------
// XSETTINGS
//
//   1  byte order: 0 least significant byte first, 1 most significant first
//   3  unused
//   4  serial
//   4  number of settings, then each setting:
//      1  type: 0 integer, 1 string, 2 colour
//      1  unused
//      2  name length n, then n bytes of name and padding to 4
//      4  serial of its last change
//      an integer: 4 (signed); a string: 4 length m, then m bytes and
//      padding to 4; a colour: 4 x 2 (red, green, blue, alpha)

namespace {

// The part of the property not read yet.
struct Bytes {
	const unsigned char *at;
	size_t left;
	bool msbFirst;
};

bool Skip(Bytes &b, size_t n)
{
	if (n > b.left)
		return false;
	b.at += n;
	b.left -= n;
	return true;
}

bool Card(Bytes &b, size_t width, uint32_t *value)
{
	if (width > b.left)
		return false;
	uint32_t v = 0;
	for (size_t i = 0; i < width; i++) {
		unsigned byte = b.at[b.msbFirst ? i : width - 1 - i];
		v = v << 8 | byte;
	}
	*value = v;
	return Skip(b, width);
}

// The padding that brings n up to a multiple of 4.
size_t Padding(size_t n)
{
	return (4 - n % 4) % 4;
}

} // namespace

bool XsettingsInteger(const unsigned char *data, size_t size, const char *name, int32_t *value)
{
	Bytes b = {data, size, false};
	if (size < 1 || data[0] > 1)
		return false;
	b.msbFirst = data[0] == 1;
	uint32_t count = 0;
	if (!Skip(b, 4 + 4) || !Card(b, 4, &count))
		return false;

	const size_t nameLength = strlen(name);
	bool found = false;
	// Every setting takes at least 12 bytes, so the loop ends with the data
	// whatever count says.
	for (uint32_t i = 0; i < count; i++) {
		uint32_t type = 0, length = 0;
		if (!Card(b, 1, &type) || !Skip(b, 1) || !Card(b, 2, &length))
			return false;
		const unsigned char *settingName = b.at;
		if (!Skip(b, length) || !Skip(b, Padding(length)) || !Skip(b, 4))
			return false;
		const bool named = length == nameLength && memcmp(settingName, name, nameLength) == 0;

		uint32_t v = 0;
		switch (type) {
		case 0:
			if (!Card(b, 4, &v))
				return false;
			if (named && !found) {
				found = true;
				*value = (int32_t)v;
			}
			break;
		case 1:
			if (!Card(b, 4, &v) || !Skip(b, v) || !Skip(b, Padding(v)))
				return false;
			break;
		case 2:
			if (!Skip(b, 8))
				return false;
			break;
		default:
			return false;
		}
	}
	return found;
}

// ---------------------------------------------------------------------------
// The resource string

namespace {

const char DpiName[] = "Xft.dpi";
const long MostDpi = 100000;

bool Blank(char c)
{
	return c == ' ' || c == '\t';
}

bool Digit(char c)
{
	return c >= '0' && c <= '9';
}

// One logical line, from..to (without its end of line): whether it is an
// Xft.dpi entry, and if so whether its value is a number (*usable, *dpi).
bool DpiEntry(const char *from, const char *to, bool *usable, long *dpi)
{
	const char *p = from;
	while (p < to && Blank(*p))
		p++;
	const size_t nameLength = sizeof DpiName - 1;
	if ((size_t)(to - p) < nameLength || memcmp(p, DpiName, nameLength) != 0)
		return false;
	p += nameLength;
	while (p < to && Blank(*p))
		p++;
	if (p == to || *p != ':')
		return false;
	p++;
	while (p < to && Blank(*p))
		p++;

	*usable = false;
	long whole = 0;
	const char *digits = p;
	while (p < to && Digit(*p)) {
		whole = whole * 10 + (*p - '0');
		if (whole > MostDpi)
			return true;
		p++;
	}
	if (p == digits)
		return true;
	if (p < to && *p == '.') {
		const char *fraction = ++p;
		while (p < to && Digit(*p))
			p++;
		if (p == fraction)
			return true;
	}
	while (p < to && Blank(*p))
		p++;
	if (p != to || whole < 1)
		return true;
	*usable = true;
	*dpi = whole;
	return true;
}

} // namespace

bool ResourceDpi(const char *data, size_t size, long *dpi)
{
	const char *const end = data + size;
	bool found = false;
	long last = 0;
	const char *line = data;
	while (line < end) {
		// The end of this logical line: the first newline not escaped by
		// an odd number of backslashes before it, or the end of the data.
		const char *stop = line;
		for (;;) {
			stop = (const char *)memchr(stop, '\n', (size_t)(end - stop));
			if (stop == nullptr) {
				stop = end;
				break;
			}
			size_t backslashes = 0;
			while (stop - backslashes > line && stop[-1 - (long)backslashes] == '\\')
				backslashes++;
			if (backslashes % 2 == 0)
				break;
			stop++;
		}

		bool usable = false;
		if (DpiEntry(line, stop, &usable, &last))
			found = usable;
		line = stop < end ? stop + 1 : end;
	}
	if (found)
		*dpi = last;
	return found;
}
