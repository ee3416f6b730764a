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

// One captured frame: an IPv4 frame (bytes 12 and 13 are 0x08 0x00) is marked
// with "c" on standard output, its port key (byte 36 + 256 * byte 37) is
// counted in PortHits and added to the write buffer. Any other frame, and a
// frame of fewer than 38 captured bytes, is skipped. Capture thread only.
void TakeFrame(const struct pcap_pkthdr *header, const u_char *frame);

// The capture thread's body: the dialogue, then live capture on the chosen
// interface while RunPacketNabber equals 1. Returns 0 after a stop, -1 after
// a failure to open the interface or a read error.
int tPacketNabber(void *data);
