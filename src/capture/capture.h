// Capture: the console dialogue that chooses an interface, and the capture
// thread that feeds every IPv4 frame's port key into the store.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>

// Lists the capture interfaces, numbered from 1, and reads the user's choice
// from standard input. Returns it, or 0 when no interface is listed. Ends the
// process with status 1 when the listing fails or the answer is not a number
// from 1 to the number of interfaces. Capture thread only.
uint32_t SelectInterface();

// How the frames of one link type are read. A frame is IPv4 when both bytes
// from testAt on, each masked with its mask, equal their values; its IPv4
// header starts at byte ipAt. testAt + 1 lies below ipAt + 22.
struct FrameFormat {
	uint32_t testAt;
	u_char mask[2];
	u_char value[2];
	uint32_t ipAt;
};

// The format for a link type as pcap_datalink gives it: Ethernet, Linux
// cooked capture (versions 1 and 2) and raw IP. Null for any other link type,
// whose frames hold no IPv4 header at a fixed place.
const FrameFormat *FrameFormatOf(int linkType);

// One captured frame: an IPv4 frame (as format tells) is marked with "c" on
// standard output, its port key (IPv4 header byte 22 + 256 * byte 23) is
// counted in PortHits and added to the write buffer. Any other frame, and a
// frame whose captured bytes end before the key, is skipped. On Ethernet
// these are bytes 12 and 13 (0x08 0x00), and 36 and 37 for the key.
// Capture thread only.
void TakeFrame(const FrameFormat &format, const struct pcap_pkthdr *header, const u_char *frame);

// The capture thread's body: the dialogue, then live capture on the chosen
// interface while RunPacketNabber equals 1. Returns 0 after a stop, -1 after
// a failure to open the interface or a read error. CAP_NET_RAW is effective
// only around the open; the thread drops every capability right after it,
// and on every way out that does not reach it.
int tPacketNabber(void *data);
