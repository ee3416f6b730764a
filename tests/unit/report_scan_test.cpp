// tarnwick-report's reading of the console: the exit report found in what
// the program writes around it (frame marks, event and stop lines, also amid
// the report, CR LF, lines of any length, a lost display's report without
// stop lines, a cut last line), its keys turned into ports and ranked; and
// the report that PrintExitReport itself writes, read back whole.
#include "app/app.h"
#include "report/report_scan.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The console of a run up to the report, as a pipe receives it: the frame
// marks run on after the mode value and into the next line.
const std::string Start =
	"SDL_SetVideoMode() called successfully.\n"
	"Starting up tPacketNabber().\n"
	"Starting up tUIHandler().\n"
	"Please select an interface: \n1. lo\nNo description.\n"
	"Select one of the above interfaces: \n"
	"blocking mode: 0cccMouse moved by 3,1 to (200,140).\n"
	"ccccMouse button 1 pressed at (200,140).\n"
	"ccSDL_QUIT signal received.\n";
const std::string Stop =
	"Shutting down tPacketNabber().\n"
	"winpcap_thread stopped.\n"
	"Shutting down tUIHandler().\n"
	"graphics_thread stopped.\n"
	"Shutting down tSwingBuffers().\n"
	"swingbuffer_thread stopped.\n";
const std::string EmptyBuffers = "\n\n\n\n\n\n";

// Every line's end-of-line as a terminal gives it.
std::string WithCrLf(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (c == '\n')
			out += '\r';
		out += c;
	}
	return out;
}

struct Read {
	bool found;
	std::vector<std::pair<uint16_t, uint64_t>> ports;  // busiest first
	size_t cut;
};

Read ReadAll(const std::string &input, size_t piece = 0)
{
	static ReportScan scan;
	ReportScanStart(scan);
	if (piece == 0)
		piece = input.size() + 1;
	for (size_t at = 0; at < input.size(); at += piece)
		ReportScanBytes(scan, input.data() + at, std::min(piece, input.size() - at));
	Read read;
	read.cut = ReportScanEnd(scan);
	read.found = scan.found;
	for (const PortFrames &p : PortsByFrames(scan))
		read.ports.push_back({p.port, p.frames});
	return read;
}

struct InputCase {
	const char *name;
	std::string input;
	bool found;
	std::vector<std::pair<uint16_t, uint64_t>> ports;  // (port, frames), busiest first
	size_t cut;
};

void PrintTo(const InputCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReportInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(ReportInputTest, FindsTheReport)
{
	const InputCase &c = GetParam();
	// Any division of the input into pieces reads the same.
	for (size_t piece : {0, 1, 7, 4096}) {
		Read read = ReadAll(c.input, piece);
		EXPECT_EQ(read.found, c.found) << "pieces of " << piece;
		EXPECT_EQ(read.ports, c.ports) << "pieces of " << piece;
		EXPECT_EQ(read.cut, c.cut) << "pieces of " << piece;
	}
}

// Keys of ports 80, 443 and 53, and key 80 (port 20480).
const std::string Table = "80: 2\n13568: 1\n20480: 7\n47873: 7\n";
const std::vector<std::pair<uint16_t, uint64_t>> Ranked = {{80, 7}, {443, 7}, {20480, 2}, {53, 1}};

std::string Keys(int from, int to)
{
	std::string line;
	for (int k = from; k <= to; k++)
		line += std::to_string(k) + " ";
	return line;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ReportInputTest,
	::testing::Values(
		InputCase{"OrderedStop", Start + Stop + EmptyBuffers + Table, true, Ranked, 0},
		InputCase{"BothBuffersHeld",
			Start + Stop + "\n\nBufToWrite Size: 2\nContents of BufToWrite: \n13568 20480 \n\n"
			"BufToRead Size: 1\nContents of BufToRead: \n80 \n\n" + Table,
			true, Ranked, 0},
		// A lost display: no stop lines, and the report's first end-of-line
		// ends the line of frame marks.
		InputCase{"LostDisplay",
			"Starting up tPacketNabber().\nblocking mode: 0cccccc"
			"\n\nBufToWrite Size: 1\nContents of BufToWrite: \n80 \n\n\n\n" + Table,
			true, Ranked, 0},
		// Frame marks and other threads' whole lines amid a lost display's
		// report, where a thread that did not stop in time may write them.
		InputCase{"LinesAmidReport",
			"Starting up tPacketNabber().\nblocking mode: 0cc\nc\nMouse moved by 1,1 to (2,2).\n"
			"ccBufToWrite Size: 1\nContents of BufToWrite: \n80 \nShutting down tPacketNabber().\n\n\n\n"
			"80: 2\n13568: 1\ncwinpcap_thread stopped.\nc20480: 7\n47873: 7\n",
			true, Ranked, 0},
		InputCase{"CrLf", WithCrLf(Start + Stop + "\n\nBufToWrite Size: 1\nContents of BufToWrite: \n80 \n\n\n\n" + Table),
			true, Ranked, 0},
		// Copied from a terminal, which drops the trailing blanks.
		InputCase{"NoTrailingBlanks",
			Start + Stop + "\n\nBufToWrite Size: 1\nContents of BufToWrite:\n80\n\n\n\n" + Table,
			true, Ranked, 0},
		InputCase{"HugeLines",
			"blocking mode: 0" + std::string(150000, 'c') + "Shutting down tPacketNabber().\n"
			"\n\nBufToWrite Size: 65536\nContents of BufToWrite: \n" + Keys(0, 65535) + "\n\n\n\n" + Table,
			true, Ranked, 0},
		// The kernel's drops line, with standard error on the same file, ends
		// the table; nothing after it counts.
		InputCase{"DropsLineAfter",
			Start + Stop + EmptyBuffers + Table +
			"Tarnwick: 5 frames were dropped by the kernel before they could be read; "
			"the counts above do not include them.\n9: 9\n",
			true, Ranked, 0},
		// Two runs in one file: the last report is the one read.
		InputCase{"LastOfTwo", Start + Stop + EmptyBuffers + "1: 100\n" + Start + Stop + EmptyBuffers + Table,
			true, Ranked, 0},
		InputCase{"NothingCounted", Start + Stop + EmptyBuffers, true, {}, 0},
		// A count line that is cut short is left out.
		InputCase{"CutLastLine", Start + Stop + EmptyBuffers + Table + "256: 4", true,
			{{80, 7}, {443, 7}, {20480, 2}, {53, 1}}, 6},
		InputCase{"CutCrLf", WithCrLf(Start + Stop + EmptyBuffers + Table) + "256: 4\r", true, Ranked, 7},
		// Ports that are equally busy come in the order of the ports, not of
		// the keys: key 1 is port 256, key 256 is port 1.
		InputCase{"TiesByPort", Stop + EmptyBuffers + "1: 3\n256: 3\n512: 3\n", true,
			{{1, 3}, {2, 3}, {256, 3}}, 0},
		// Key 65535 and a count beyond 32 bits; a key beyond 16 bits or a
		// count beyond 64 bits is no count line and ends the table.
		InputCase{"Limits", Stop + EmptyBuffers + "0: 1\n65535: 18446744073709551615\n65536: 1\n",
			true, {{65535, UINT64_MAX}, {0, 1}}, 0},
		InputCase{"CountTooLarge", Stop + EmptyBuffers + "0: 18446744073709551616\n1: 1\n", true, {}, 0},
		InputCase{"Empty", "", false, {}, 0},
		InputCase{"DialogueOnly", Start, false, {}, 0},
		// Count lines without the report's header in front of them.
		InputCase{"NoHeader", Start + Stop + "\n" + Table, false, {}, 0},
		InputCase{"KilledWhileCapturing", "Starting up tPacketNabber().\nblocking mode: 0ccccc", false, {}, 21}),
	[](const ::testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

TEST(ReportScanTest, PortIsTheKeyWithItsBytesExchanged)
{
	EXPECT_EQ(PortOfKey(0x5000), 80);
	EXPECT_EQ(PortOfKey(0x0050), 0x5000);
	EXPECT_EQ(PortOfKey(0xBB01), 443);
	EXPECT_EQ(PortOfKey(0x0000), 0);
	EXPECT_EQ(PortOfKey(0xFFFF), 0xFFFF);
}

// The report as PrintExitReport writes it, read back: every counted key
// comes back as its port with its count.
TEST(ReportScanTest, ReadsWhatTheProgramWrites)
{
	memset(PortHits, 0, sizeof PortHits);
	PortSetA.clear();
	PortSetB.clear();
	BufToWrite = &PortSetA;
	BufToRead = &PortSetB;
	for (int key = 0; key <= 65535; key += 7)
		PortHits[key] = (uint64_t)key * 3 + 1;
	PortHits[0x5000] = 5000000000ull;
	for (PortKey key : {3, 258, 20480, 65535})
		PortSetA.insert(key);
	PortSetB.insert(80);

	std::string written;
	{
		StreamCapture out(stdout);
		fputs(Stop.c_str(), stdout);
		PrintExitReport();
		written = out.str();
	}
	PortSetA.clear();
	PortSetB.clear();

	Read read = ReadAll(written, 1000);
	ASSERT_TRUE(read.found);
	EXPECT_EQ(read.cut, 0u);
	std::vector<std::pair<uint16_t, uint64_t>> expected;
	for (int key = 0; key <= 65535; key++)
		if (PortHits[key] != 0)
			expected.push_back({PortOfKey((uint16_t)key), PortHits[key]});
	std::sort(expected.begin(), expected.end(), [](const auto &a, const auto &b) {
		return a.second != b.second ? a.second > b.second : a.first < b.first;
	});
	EXPECT_EQ(read.ports, expected);
	ASSERT_FALSE(read.ports.empty());
	EXPECT_EQ(read.ports[0], (std::pair<uint16_t, uint64_t>{80, 5000000000ull}));
	memset(PortHits, 0, sizeof PortHits);
}

TEST(ReportScanTest, TotalOfFrames)
{
	static ReportScan scan;
	ReportScanStart(scan);
	std::string input = Stop + EmptyBuffers + Table;
	ReportScanBytes(scan, input.data(), input.size());
	ReportScanEnd(scan);
	EXPECT_EQ(ReportFrames(scan), 17u);
}

} // namespace
