// Fuzz target: any bytes as the console output that tarnwick-report reads.
// The input is read twice, whole and in two pieces split where its first
// byte says, each piece a heap block of exactly its size, so that a read
// past its end is an error that AddressSanitizer reports. Every run also
// checks what the scanner gives:
//
//   - the division into pieces changes nothing: same report, same ports,
//     same cut last line;
//   - the cut last line is no longer than the input;
//   - the ports are distinct and ranked: frames never rise down the list,
//     and equal frames come in ascending order of port;
//   - the total is at least the frames of every port (it saturates).
//
// A violation ends the run with __builtin_trap(), so libFuzzer keeps the input.
#include "report/report_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

static void Require(bool ok)
{
	if (!ok)
		__builtin_trap();
}

// Reads data[from, to) as one piece of its own heap block.
static void Feed(ReportScan &scan, const uint8_t *data, size_t from, size_t to)
{
	char *piece = new char[to - from];
	if (to > from)
		memcpy(piece, data + from, to - from);
	ReportScanBytes(scan, piece, to - from);
	delete[] piece;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static ReportScan whole, split;
	ReportScanStart(whole);
	Feed(whole, data, 0, size);
	size_t cutWhole = ReportScanEnd(whole);

	size_t at = size > 0 ? data[0] % (size + 1) : 0;
	ReportScanStart(split);
	Feed(split, data, 0, at);
	Feed(split, data, at, size);
	size_t cutSplit = ReportScanEnd(split);

	Require(cutWhole == cutSplit && cutWhole <= size);
	Require(whole.found == split.found);
	std::vector<PortFrames> ports = PortsByFrames(whole);
	std::vector<PortFrames> again = PortsByFrames(split);
	Require(ports.size() == again.size());
	for (size_t i = 0; i < ports.size(); i++)
		Require(ports[i].port == again[i].port && ports[i].frames == again[i].frames);
	Require(whole.found || ports.empty());

	std::set<uint16_t> seen;
	uint64_t total = ReportFrames(whole);
	for (size_t i = 0; i < ports.size(); i++) {
		Require(seen.insert(ports[i].port).second);
		Require(total >= ports[i].frames);
		if (i > 0) {
			Require(ports[i - 1].frames >= ports[i].frames);
			Require(ports[i - 1].frames > ports[i].frames || ports[i - 1].port < ports[i].port);
		}
	}
	return 0;
}
