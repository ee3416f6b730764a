// Reading Tarnwick's exit report out of everything that Tarnwick wrote on
// standard output: the dialogue, the frame marks, the event and stop lines,
// and then the report.
//
// The report is recognised by the lines that the program writes in front of
// its count table (src/app/exit_report.cpp): the line that its first
// end-of-line ends (empty after the stop lines; after a lost display it may
// end a line of frame marks), an empty line, the write buffer's section and
// the read buffer's section, each either two empty lines or its size line,
// its heading, its line of keys and one empty line. The count table is every
// `key: count` line right after that; the first other line, or the end of
// the input, ends it. Of several reports in one input the last one counts.
// Trailing blanks and carriage returns (a terminal's CR LF) are not part of
// a line, nor are frame marks ("c") at its start: the capture thread writes
// them without an end-of-line, so they run on into whatever line comes next.
// The whole lines that other threads may write while the report is written
// (event lines, start and stop lines) are passed over wherever they stand.
//
// The scanner reads the input as bytes, in pieces of any size, and keeps
// only the first bytes of each line: a line of any length (a run of frame
// marks, a buffer's keys) takes no more memory than a short one.
//
// Single-threaded: each ReportScan belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The kinds of line that make up a report's header and count table.
enum LineKind {
	LINE_OTHER,
	LINE_EMPTY,
	LINE_WRITE_SIZE,     // BufToWrite Size: n
	LINE_WRITE_HEADING,  // Contents of BufToWrite:
	LINE_READ_SIZE,      // BufToRead Size: n
	LINE_READ_HEADING,   // Contents of BufToRead:
	LINE_KEYS,           // numbers separated by blanks
	LINE_COUNT,          // key: count
	LINE_ASIDE,          // another thread's event, start or stop line
};

// A header takes at most this many lines.
const int HeaderLines = 10;

// Bytes of a line kept for classifying it: more than any header or count
// line holds.
const size_t LineKept = 64;

struct ReportScan {
	// The line being read.
	size_t raw;                // its bytes so far
	bool marks;                // nothing but frame marks so far
	std::string head;          // its first bytes after the marks, at most LineKept
	size_t length;             // its bytes after the marks so far
	size_t trailing;           // blanks and carriage returns at its end so far
	bool onlyDigitsAndBlanks;  // no other byte so far (carriage returns aside)

	// The kinds of the last lines read, the newest last.
	LineKind recent[HeaderLines];
	int recentCount;

	bool found;    // a report header has been read
	bool inTable;  // every line since the last header was a count line

	// The count table of the last report: the frames of each key, whether
	// the key has a line, and the keys with a line, in the order read.
	std::vector<uint64_t> counts;
	std::vector<uint8_t> listed;
	std::vector<uint16_t> keys;
};

// One port of the report with its frames.
struct PortFrames {
	uint16_t port;
	uint64_t frames;
};

// Sets scan up for a new input.
void ReportScanStart(ReportScan &scan);

// Reads the next n bytes of the input.
void ReportScanBytes(ReportScan &scan, const char *bytes, size_t n);

// Ends the input. A last line without its end-of-line is left out; gives its
// length in bytes (0 when the input ended with an end-of-line).
size_t ReportScanEnd(ReportScan &scan);

// What one line is, given without its end-of-line, without the frame marks
// at its start and without trailing blanks and carriage returns; for a count
// line also its key and count.
LineKind ClassifyLine(const char *line, size_t length, uint16_t *key, uint64_t *count);

// The port whose TCP or UDP header puts this key into a frame: the key's two
// bytes exchanged.
uint16_t PortOfKey(uint16_t key);

// The frames of the last report, all keys together (at most 2^64 - 1).
uint64_t ReportFrames(const ReportScan &scan);

// The ports of the last report, busiest first; ports with as many frames in
// ascending order.
std::vector<PortFrames> PortsByFrames(const ReportScan &scan);
