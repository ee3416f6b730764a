// The exit report: its exact bytes for given contents of the two swing
// buffers and the frame counters.
#include "app/app.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each case fills the store's global sets and counters, calls PrintExitReport and compares what
// reached stdout with the case's literal text. The fixture first brings those globals to a known
// start, because they outlive a case. The body then exchanges the pointers if asked, inserts the
// keys through them, sets the counters and keeps copies to compare with once the report is
// written.
struct ReportCase {
	const char *name;
	std::vector<PortKey> write_keys;
	std::vector<PortKey> read_keys;
	std::vector<std::pair<int, uint64_t>> counts;
	// The pointers exchanged, as after an odd number of handovers: the
	// sections are named by pointer, not by set.
	bool exchanged;
	const char *expected;
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
	*os << c.name;
}

class ExitReportTest : public ::testing::TestWithParam<ReportCase> {
protected:
	void SetUp() override
	{
		memset(PortHits, 0, sizeof PortHits);
		PortSetA.clear();
		PortSetB.clear();
		BufToWrite = &PortSetA;
		BufToRead = &PortSetB;
	}

	void TearDown() override
	{
		PortSetA.clear();
		PortSetB.clear();
	}

	StreamCapture out_{stdout};
};

TEST_P(ExitReportTest, WritesExactly)
{
	const ReportCase &c = GetParam();
	// The exchange comes before the inserts, so write_keys land in whichever set BufToWrite names.
	// In KeyInBothSets, 80 and 443 go into PortSetB and still have to appear under BufToWrite.
	if (c.exchanged)
		std::swap(BufToWrite, BufToRead);
	BufToWrite->insert(c.write_keys.begin(), c.write_keys.end());
	BufToRead->insert(c.read_keys.begin(), c.read_keys.end());
	for (const auto &kc : c.counts)
		PortHits[kc.first] = kc.second;
	const PortSet a = PortSetA, b = PortSetB;
	PortSet *const w = BufToWrite, *const r = BufToRead;

	PrintExitReport();

	EXPECT_EQ(out_.str(), c.expected);
	// The report changes nothing.
	EXPECT_EQ(PortSetA, a);
	EXPECT_EQ(PortSetB, b);
	EXPECT_EQ(BufToWrite, w);
	EXPECT_EQ(BufToRead, r);
	// Only the counters the case names are compared; SetUp zeroed the others, and a counter at
	// zero gets no line in the expected texts.
	for (const auto &kc : c.counts)
		EXPECT_EQ(PortHits[kc.first], kc.second);
}

// Two newlines open the report and two more close each buffer's part, even when the buffer is
// empty and prints nothing else: 2 + 2 + 2 gives the six of NothingHeldNothingCounted. A filled
// buffer puts its size and keys before its closing pair.
INSTANTIATE_TEST_SUITE_P(ExitReport, ExitReportTest,
	::testing::Values(
		ReportCase{"WorkedExample", {3, 258}, {}, {{3, 12}, {4, 7}, {258, 1}}, false,
			"\n\n"
			"BufToWrite Size: 2\nContents of BufToWrite: \n3 258 \n\n"
			"\n\n"
			"3: 12\n4: 7\n258: 1\n"},
		ReportCase{"NothingHeldNothingCounted", {}, {}, {}, false, "\n\n\n\n\n\n"},
		ReportCase{"SingleKey", {}, {80}, {{80, 1}}, false,
			"\n\n"
			"\n\n"
			"BufToRead Size: 1\nContents of BufToRead: \n80 \n\n"
			"80: 1\n"},
		ReportCase{"NumericNotTextOrder", {4096, 258, 3}, {}, {{4096, 3}, {258, 2}, {3, 1}}, false,
			"\n\n"
			"BufToWrite Size: 3\nContents of BufToWrite: \n3 258 4096 \n\n"
			"\n\n"
			"3: 1\n258: 2\n4096: 3\n"},
		ReportCase{"LowestAndHighestKey", {65535, 0}, {}, {{65535, 2}, {0, 1}}, false,
			"\n\n"
			"BufToWrite Size: 2\nContents of BufToWrite: \n0 65535 \n\n"
			"\n\n"
			"0: 1\n65535: 2\n"},
		ReportCase{"HighestCounter", {}, {}, {{7, 4294967295u}}, false,
			"\n\n\n\n\n\n7: 4294967295\n"},
		ReportCase{"KeyInBothSets", {80, 443}, {80}, {{80, 3}, {443, 1}}, true,
			"\n\n"
			"BufToWrite Size: 2\nContents of BufToWrite: \n80 443 \n\n"
			"BufToRead Size: 1\nContents of BufToRead: \n80 \n\n"
			"80: 3\n443: 1\n"},
		ReportCase{"KeysOnlyInReadBuffer", {}, {3, 258}, {{3, 12}, {258, 1}}, true,
			"\n\n"
			"\n\n"
			"BufToRead Size: 2\nContents of BufToRead: \n3 258 \n\n"
			"3: 12\n258: 1\n"}),
	[](const ::testing::TestParamInfo<ReportCase> &info) { return std::string(info.param.name); });

} // namespace
