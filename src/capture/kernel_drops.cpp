// The kernel's count of the frames it dropped before the capture could read
// them.
#include "capture/capture.h"

#include <linux/if_packet.h>
#include <sys/socket.h>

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
	// The handle's own socket is told to leave outgoing frames alone (Linux
	// 4.20 on). Not a capture filter: libpcap filters the frames already in
	// the ring again in user space after a filter is set, cannot tell their
	// direction there, and would throw them away uncounted.
	int on = 1;
	CountsCopies = setsockopt(pcap_fileno(handle), SOL_PACKET, PACKET_IGNORE_OUTGOING,
	                          &on, sizeof on) != 0;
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
