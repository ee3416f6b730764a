// The capture thread: asks for an interface, opens it for live capture in
// promiscuous, non-blocking mode and hands every frame to TakeFrame, read as
// the interface's link type says.
#include "base/console.h"
#include "base/ending.h"
#include "capture/capture.h"
#include "store/port_store.h"

#include <poll.h>
#include <sys/prctl.h>

#include <cstdio>

int tPacketNabber(void *data)
{
	(void)data;
	prctl(PR_SET_NAME, "tPacketNabber");
	Say(stdout, "Starting up tPacketNabber().\n");

	// The dialogue has already said that there is no interface.
	std::string chosen;
	if (SelectInterface(chosen) == 0) {
		GiveUpCaptureRight();
		ThreadEnds();
		return -1;
	}

	// The interface chosen in the dialogue's listing is opened from a new
	// one, found there by its name: its number may be another's by now.
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_if_t *devs = nullptr;
	if (pcap_findalldevs(&devs, errbuf) == -1) {
		GiveUpCaptureRight();
		Say(stderr, "Error in pcap_findalldevs: %s\n", errbuf);
		EndProcess(1);
	}
	pcap_if_t *dev = FindInterface(devs, chosen.c_str());
	if (dev == nullptr) {
		GiveUpCaptureRight();
		Say(stderr, "Error opening adapter: %s is no longer listed\n", chosen.c_str());
		pcap_freealldevs(devs);
		ThreadEnds();
		return -1;
	}

	// The one call that needs the capture right, made by its holder, which
	// keeps no capability afterwards, whatever the outcome.
	pcap_t *handle = OpenWithCaptureRight(dev->name, errbuf);
	if (handle == nullptr) {
		Say(stderr, "Error opening adapter: %s\n", errbuf);
		pcap_freealldevs(devs);
		ThreadEnds();
		return -1;
	}

	// How frames are read is settled here, once, by the link type. Where no
	// IPv4 header stands at a fixed place, capture would show nothing or
	// keys that no frame carried: refuse the interface.
	int linkType = pcap_datalink(handle);
	const FrameFormat *format = FrameFormatOf(linkType);
	if (format == nullptr) {
		const char *typeName = pcap_datalink_val_to_name(linkType);
		char number[16];
		snprintf(number, sizeof number, "%d", linkType);
		Say(stderr,
		    "Error opening adapter: %s delivers frames of link type %s, "
		    "in which Tarnwick finds no IPv4 frames\n",
		    dev->name, typeName != nullptr ? typeName : number);
		pcap_close(handle);
		pcap_freealldevs(devs);
		ThreadEnds();
		return -1;
	}

	CountLoopbackFramesOnce(handle, dev);

	// No end-of-line and no flush: the frame marks run on after the value.
	printf("blocking mode: %d", pcap_getnonblock(handle, errbuf));

	// In blocking mode a read on an idle interface may never return, and the
	// run flag would go unseen: each read then waits first, for at most the
	// read time-out, until a frame is ready. Without a descriptor to wait
	// on, reads simply block.
	int waitFd = -1;
	if (pcap_setnonblock(handle, 1, errbuf) == -1) {
		Say(stderr, "pcap_setnonblock() call failed.\n");
		waitFd = pcap_get_selectable_fd(handle);
	}

	CaptureHandle = handle;
	while (RunPacketNabber == 1) {
		ParkIfEnding();
		if (waitFd >= 0) {
			struct pollfd ready = {waitFd, POLLIN, 0};
			if (poll(&ready, 1, ReadTimeoutMs) <= 0)
				continue;
		}
		struct pcap_pkthdr *header;
		const u_char *frame;
		int got = pcap_next_ex(handle, &header, &frame);
		if (got == 0)
			continue;
		if (got != 1) {
			// -1 is a read error; -2 (end of a saved file, or a broken-off
			// loop) cannot arise on a live handle and is treated alike.
			Say(stderr, "Error reading the packets: %s\n", pcap_geterr(handle));
			pcap_freealldevs(devs);
			ReadKernelDrops(handle);
			pcap_close(handle);
			ThreadEnds();
			return -1;
		}
		TakeFrame(*format, header, frame);
	}

	Say(stdout, "Shutting down tPacketNabber().\n");
	pcap_freealldevs(devs);
	ReadKernelDrops(handle);
	pcap_close(handle);
	ThreadEnds();
	return 0;
}
