// The capture thread: asks for an interface, opens it for live capture in
// promiscuous, non-blocking mode and hands every frame to TakeFrame.
#include "base/console.h"
#include "base/ending.h"
#include "capture/capture.h"
#include "store/port_store.h"

#include <cstdio>
#include <cstdlib>

// Fixed capture settings.
static const int SnapLength = 100;
static const int Promiscuous = 1;
static const int ReadTimeoutMs = 20;

int tPacketNabber(void *data)
{
	(void)data;
	Say(stdout, "Starting up tPacketNabber().\n");

	// The dialogue has already said that there is no interface.
	uint32_t chosen = SelectInterface();
	if (chosen == 0) {
		ThreadEnds();
		return -1;
	}

	// The number chosen in the dialogue's listing is applied to a new one.
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_if_t *devs = nullptr;
	if (pcap_findalldevs(&devs, errbuf) == -1) {
		Say(stderr, "Error in pcap_findalldevs: %s\n", errbuf);
		exit(1);
	}
	pcap_if_t *dev = devs;
	for (uint32_t i = 1; dev != nullptr && i < chosen; i++)
		dev = dev->next;
	if (dev == nullptr) {
		Say(stderr, "Error opening adapter: interface %u is no longer listed\n",
		    (unsigned)chosen);
		pcap_freealldevs(devs);
		ThreadEnds();
		return -1;
	}

	pcap_t *handle = pcap_open_live(dev->name, SnapLength, Promiscuous, ReadTimeoutMs, errbuf);
	if (handle == nullptr) {
		Say(stderr, "Error opening adapter: %s\n", errbuf);
		pcap_freealldevs(devs);
		ThreadEnds();
		return -1;
	}

	// No end-of-line and no flush: the frame marks run on after the value.
	printf("blocking mode: %d", pcap_getnonblock(handle, errbuf));
	if (pcap_setnonblock(handle, 1, errbuf) == -1)
		Say(stderr, "pcap_setnonblock() call failed.\n");

	while (RunPacketNabber == 1) {
		ParkIfEnding();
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
			pcap_close(handle);
			ThreadEnds();
			return -1;
		}
		TakeFrame(header, frame);
	}

	Say(stdout, "Shutting down tPacketNabber().\n");
	pcap_freealldevs(devs);
	pcap_close(handle);
	ThreadEnds();
	return 0;
}
