#include "report/report_scan.h"

#include <algorithm>
#include <cstring>

static bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

// a + b, or the largest value where that does not fit.
static uint64_t AddSaturated(uint64_t a, uint64_t b)
{
	return a + b < a ? UINT64_MAX : a + b;
}

// Reads the decimal number that fills text[0..length) into value; false if
// it is not one (empty, another byte, or more than max).
static bool ReadNumber(const char *text, size_t length, uint64_t max, uint64_t *value)
{
	if (length == 0)
		return false;
	uint64_t n = 0;
	for (size_t i = 0; i < length; i++) {
		if (!IsDigit(text[i]))
			return false;
		uint64_t digit = (uint64_t)(text[i] - '0');
		if (n > (max - digit) / 10)
			return false;
		n = n * 10 + digit;
	}
	*value = n;
	return true;
}

// Whether line is prefix followed by a decimal number.
static bool IsSizeLine(const char *line, size_t length, const char *prefix)
{
	size_t p = strlen(prefix);
	uint64_t size;
	return length > p && memcmp(line, prefix, p) == 0 &&
	       ReadNumber(line + p, length - p, UINT64_MAX, &size);
}

static bool Is(const char *line, size_t length, const char *text)
{
	return length == strlen(text) && memcmp(line, text, length) == 0;
}

static bool StartsWith(const char *line, size_t length, const char *prefix)
{
	size_t p = strlen(prefix);
	return length >= p && memcmp(line, prefix, p) == 0;
}

static bool EndsWith(const char *line, size_t length, const char *suffix)
{
	size_t p = strlen(suffix);
	return length >= p && memcmp(line + length - p, suffix, p) == 0;
}

// Whether line is one that another thread may write while the report is
// written: an event line of the main thread, a worker's start or stop line,
// the main thread's line for a worker found ended.
static bool IsAside(const char *line, size_t length)
{
	return StartsWith(line, length, "Mouse moved by ") ||
	       StartsWith(line, length, "Mouse button ") ||
	       (StartsWith(line, length, "SDL_") && EndsWith(line, length, " signal received.")) ||
	       (StartsWith(line, length, "Starting up ") && EndsWith(line, length, "().")) ||
	       (StartsWith(line, length, "Shutting down ") && EndsWith(line, length, "().")) ||
	       EndsWith(line, length, "_thread stopped.");
}

LineKind ClassifyLine(const char *line, size_t length, uint16_t *key, uint64_t *count)
{
	if (length == 0)
		return LINE_EMPTY;
	if (IsSizeLine(line, length, "BufToWrite Size: "))
		return LINE_WRITE_SIZE;
	if (IsSizeLine(line, length, "BufToRead Size: "))
		return LINE_READ_SIZE;
	// The headings end in a blank, which is not part of the line.
	if (Is(line, length, "Contents of BufToWrite:"))
		return LINE_WRITE_HEADING;
	if (Is(line, length, "Contents of BufToRead:"))
		return LINE_READ_HEADING;
	if (IsAside(line, length))
		return LINE_ASIDE;

	const char *colon = (const char *)memchr(line, ':', length);
	if (colon != nullptr) {
		size_t keyLength = (size_t)(colon - line);
		size_t rest = length - keyLength;
		uint64_t k, c;
		if (rest > 2 && colon[1] == ' ' && ReadNumber(line, keyLength, 65535, &k) &&
		    ReadNumber(colon + 2, rest - 2, UINT64_MAX, &c)) {
			*key = (uint16_t)k;
			*count = c;
			return LINE_COUNT;
		}
		return LINE_OTHER;
	}
	for (size_t i = 0; i < length; i++)
		if (!IsDigit(line[i]) && line[i] != ' ' && line[i] != '\r')
			return LINE_OTHER;
	return LINE_KEYS;
}

uint16_t PortOfKey(uint16_t key)
{
	return (uint16_t)((key & 255) << 8 | key >> 8);
}

// Ready for the next line.
static void NewLine(ReportScan &scan)
{
	scan.raw = 0;
	scan.marks = true;
	scan.head.clear();
	scan.length = 0;
	scan.trailing = 0;
	scan.onlyDigitsAndBlanks = true;
}

void ReportScanStart(ReportScan &scan)
{
	scan.head.reserve(LineKept);
	NewLine(scan);
	scan.recentCount = 0;
	scan.found = false;
	scan.inTable = false;
	scan.counts.assign(65536, 0);
	scan.listed.assign(65536, 0);
	scan.keys.clear();
}

// Whether the newest lines, from the n-th newest (counted from 1) back,
// are the kinds of want, given oldest first.
static bool Recent(const ReportScan &scan, int n, const LineKind *want, int count)
{
	if (n + count - 1 > scan.recentCount)
		return false;
	for (int i = 0; i < count; i++)
		if (scan.recent[scan.recentCount - n - (count - 1) + i] != want[i])
			return false;
	return true;
}

// How many of the newest lines form a buffer's section ending at the n-th
// newest line: 2 for an empty buffer's, 4 for one with keys, 0 if neither.
static int SectionAt(const ReportScan &scan, int n, LineKind size, LineKind heading)
{
	const LineKind full[] = {size, heading, LINE_KEYS, LINE_EMPTY};
	const LineKind empty[] = {LINE_EMPTY, LINE_EMPTY};
	if (Recent(scan, n, full, 4))
		return 4;
	if (Recent(scan, n, empty, 2))
		return 2;
	return 0;
}

// Whether the newest lines end a report's header: some line, an empty
// line, the write buffer's section, the read buffer's. Where both forms of
// a section fit (its keys line followed by empty lines), either gives a
// header, so each is tried.
static bool HeaderEnds(const ReportScan &scan)
{
	const LineKind full[] = {LINE_READ_SIZE, LINE_READ_HEADING, LINE_KEYS, LINE_EMPTY};
	const LineKind empty[] = {LINE_EMPTY, LINE_EMPTY};
	int readForms[2] = {Recent(scan, 1, full, 4) ? 4 : 0, Recent(scan, 1, empty, 2) ? 2 : 0};
	for (int readLines : readForms) {
		if (readLines == 0)
			continue;
		int writeLines = SectionAt(scan, 1 + readLines, LINE_WRITE_SIZE, LINE_WRITE_HEADING);
		if (writeLines == 0)
			continue;
		int before = readLines + writeLines;
		// The empty line, and any line in front of it.
		if (before + 2 <= scan.recentCount &&
		    scan.recent[scan.recentCount - before - 1] == LINE_EMPTY)
			return true;
	}
	return false;
}

static void ClearTable(ReportScan &scan)
{
	for (uint16_t key : scan.keys) {
		scan.counts[key] = 0;
		scan.listed[key] = 0;
	}
	scan.keys.clear();
}

// The line read so far is complete.
static void EndLine(ReportScan &scan)
{
	LineKind kind = LINE_OTHER;
	uint16_t key = 0;
	uint64_t count = 0;
	size_t content = scan.length - scan.trailing;
	if (content <= LineKept)
		kind = ClassifyLine(scan.head.data(), content, &key, &count);
	else if (scan.onlyDigitsAndBlanks)
		kind = LINE_KEYS;

	if (kind == LINE_ASIDE) {
		NewLine(scan);
		return;
	}
	if (kind == LINE_COUNT && scan.inTable) {
		if (!scan.listed[key]) {
			scan.listed[key] = 1;
			scan.keys.push_back(key);
		}
		scan.counts[key] = AddSaturated(scan.counts[key], count);
	} else {
		scan.inTable = false;
	}

	if (scan.recentCount == HeaderLines) {
		std::copy(scan.recent + 1, scan.recent + HeaderLines, scan.recent);
		scan.recentCount--;
	}
	scan.recent[scan.recentCount++] = kind;
	if (HeaderEnds(scan)) {
		ClearTable(scan);
		scan.found = true;
		scan.inTable = true;
	}

	NewLine(scan);
}

void ReportScanBytes(ReportScan &scan, const char *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		char c = bytes[i];
		if (c == '\n') {
			EndLine(scan);
			continue;
		}
		scan.raw++;
		if (scan.marks && c == 'c')
			continue;
		scan.marks = false;
		if (scan.head.size() < LineKept)
			scan.head.push_back(c);
		scan.length++;
		if (c == ' ' || c == '\r')
			scan.trailing++;
		else
			scan.trailing = 0;
		if (!IsDigit(c) && c != ' ' && c != '\r')
			scan.onlyDigitsAndBlanks = false;
	}
}

size_t ReportScanEnd(ReportScan &scan)
{
	size_t cut = scan.raw;
	NewLine(scan);
	return cut;
}

uint64_t ReportFrames(const ReportScan &scan)
{
	uint64_t frames = 0;
	for (uint16_t key : scan.keys)
		frames = AddSaturated(frames, scan.counts[key]);
	return frames;
}

std::vector<PortFrames> PortsByFrames(const ReportScan &scan)
{
	std::vector<PortFrames> ports;
	ports.reserve(scan.keys.size());
	for (uint16_t key : scan.keys)
		ports.push_back({PortOfKey(key), scan.counts[key]});
	std::sort(ports.begin(), ports.end(), [](const PortFrames &a, const PortFrames &b) {
		return a.frames != b.frames ? a.frames > b.frames : a.port < b.port;
	});
	return ports;
}
