// What happens to one captured frame, and how frames of each link type are
// read.
#include "capture/capture.h"
#include "store/port_store.h"

#include <cstdio>

// Ethernet (also lo and Wi-Fi cards in managed mode): EtherType 0x0800 in
// bytes 12 and 13, so a VLAN-tagged frame is not taken.
static const FrameFormat Ethernet = {12, {0xFF, 0xFF}, {0x08, 0x00}, 14};
// Linux cooked capture ("any"): a 16-byte header, the protocol in bytes 14
// and 15.
static const FrameFormat Cooked = {14, {0xFF, 0xFF}, {0x08, 0x00}, 16};
// Its version 2: a 20-byte header, the protocol in bytes 0 and 1.
static const FrameFormat Cooked2 = {0, {0xFF, 0xFF}, {0x08, 0x00}, 20};
// Bare IP packets (tun devices, VPNs): IP version 4 in the high nibble of
// the first byte.
static const FrameFormat RawIp = {0, {0xF0, 0x00}, {0x40, 0x00}, 0};

const FrameFormat *FrameFormatOf(int linkType)
{
	// DLT_RAW differs between platforms: the macros, not numbers.
	switch (linkType) {
	case DLT_EN10MB:
		return &Ethernet;
	case DLT_LINUX_SLL:
		return &Cooked;
	case DLT_LINUX_SLL2:
		return &Cooked2;
	case DLT_RAW:
	case DLT_IPV4:
		return &RawIp;
	}
	return nullptr;
}

void TakeFrame(const FrameFormat &format, const struct pcap_pkthdr *header, const u_char *frame)
{
	// The key is bytes 22 and 23 of the IPv4 header; they must have been
	// captured, and nothing past the captured length is read.
	const uint32_t keyAt = format.ipAt + 22;
	if (header->caplen < keyAt + 2)
		return;
	if ((frame[format.testAt] & format.mask[0]) != format.value[0] ||
	    (frame[format.testAt + 1] & format.mask[1]) != format.value[1])
		return;

	// One character, unflushed: the marks run on as one line.
	fputc('c', stdout);
	PortKey key = (PortKey)(frame[keyAt] | (frame[keyAt + 1] << 8));
	PortHits[key]++;

	// Without the lock the key is not added; it is still counted.
	if (SDL_mutexP(BufToWriteMutex) != 0)
		return;
	BufToWrite->insert(key);
	SDL_mutexV(BufToWriteMutex);
}
