// The kernel's count of the frames it dropped before the capture could read
// them.
#include "capture/capture.h"

std::atomic<int64_t> KernelDrops{-1};
std::atomic<pcap_t *> CaptureHandle{nullptr};

// Set when the drop count of the open handle would count some frames twice.
// Written by the capture thread after the opening; read with the count.
static std::atomic<bool> CountsCopies{false};

void CountLoopbackFramesOnce(pcap_t *handle, const pcap_if_t *dev)
{
	CountsCopies = false;
	if ((dev->flags & PCAP_IF_LOOPBACK) == 0)
		return;
	struct bpf_program incoming;
	bool set = pcap_compile(handle, &incoming, "inbound", 1, PCAP_NETMASK_UNKNOWN) == 0;
	if (set) {
		set = pcap_setfilter(handle, &incoming) == 0;
		pcap_freecode(&incoming);
	}
	CountsCopies = !set;
}

void ReadKernelDrops(pcap_t *handle)
{
	CaptureHandle = nullptr;
	// A count that is not the frames' own, or a failed call, leaves it
	// unknown: nothing is guessed.
	struct pcap_stat stats;
	if (!CountsCopies && pcap_stats(handle, &stats) == 0)
		KernelDrops = stats.ps_drop;
}

void ReadDropsOfParkedCapture()
{
	pcap_t *handle = CaptureHandle;
	if (handle != nullptr)
		ReadKernelDrops(handle);
}
