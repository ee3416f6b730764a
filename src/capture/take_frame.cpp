// What happens to one captured frame.
#include "capture/capture.h"
#include "store/port_store.h"

#include <cstdio>

void TakeFrame(const struct pcap_pkthdr *header, const u_char *frame)
{
	// Bytes 36 and 37 must have been captured; nothing past the captured
	// length is read.
	if (header->caplen < 38)
		return;
	if (frame[12] != 0x08 || frame[13] != 0x00)
		return;

	// One character, unflushed: the marks run on as one line.
	fputc('c', stdout);
	PortKey key = (PortKey)(frame[36] | (frame[37] << 8));
	PortHits[key]++;

	// Without the lock the key is not added; it is still counted.
	if (SDL_mutexP(BufToWriteMutex) != 0)
		return;
	BufToWrite->insert(key);
	SDL_mutexV(BufToWriteMutex);
}
