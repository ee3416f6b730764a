// The time TakeFrame takes for one captured frame, for every link type the
// capture reads: an IPv4 frame whose key the write buffer already holds, and
// a frame that is not IPv4 and is skipped. The frame marks go to /dev/null.
#include "capture/capture.h"
#include "store/port_store.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Link {
	const char *name;
	int type;
	size_t testAt; // the protocol field, or the IP version's byte
	size_t ipAt;
};

const Link Links[] = {
    {"ethernet", DLT_EN10MB, 12, 14},
    {"cooked", DLT_LINUX_SLL, 14, 16},
    {"cooked2", DLT_LINUX_SLL2, 0, 20},
    {"raw", DLT_RAW, 0, 0},
};

// A 60-byte frame of the link type: IPv4 carrying UDP to port 80, or for
// ipv4 false an ARP frame (a raw IPv6 packet on raw IP).
void Take(benchmark::State &state, const Link &link, bool ipv4)
{
	u_char frame[60] = {};
	if (link.ipAt == 0) {
		frame[0] = ipv4 ? 0x45 : 0x60;
	} else {
		frame[link.testAt] = 0x08;
		frame[link.testAt + 1] = ipv4 ? 0x00 : 0x06;
		frame[link.ipAt] = 0x45;
	}
	frame[link.ipAt + 23] = 80;
	struct pcap_pkthdr header = {};
	header.caplen = header.len = sizeof frame;
	const FrameFormat &format = *FrameFormatOf(link.type);

	for (auto _ : state) {
		TakeFrame(format, &header, frame);
		benchmark::ClobberMemory();
	}
	if (ipv4 && PortHits[0x5000] == 0)
		state.SkipWithError("the frame was not counted");
	PortHits[0x5000] = 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (!PrepareStore())
		return 1;
	// The marks, not the figures, go to /dev/null: the benchmark library
	// writes through its own stream.
	stdout = fopen("/dev/null", "w");
	if (stdout == nullptr)
		return 1;
	for (const Link &link : Links) {
		benchmark::RegisterBenchmark((std::string(link.name) + "/ipv4").c_str(), Take, link, true);
		benchmark::RegisterBenchmark((std::string(link.name) + "/skipped").c_str(), Take, link, false);
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
