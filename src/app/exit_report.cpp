// The exit report: what the swing buffers still hold, then the frame count of
// every key seen; after it, on standard error, the frames that the kernel
// dropped. Every line leaves in one write and is flushed.
#include "app/app.h"
#include "base/console.h"
#include "capture/capture.h"
#include "store/port_store.h"

#include <string>

// Size line, heading and keys of one buffer, unless it is empty; then two
// end-of-lines in every case. The key line has no end-of-line of its own:
// the first of the two ends it.
static void PrintBuffer(const char *name, const PortSet &keys)
{
	std::string line;
	if (!keys.empty()) {
		Say(stdout, "%s Size: %u\n", name, (unsigned)keys.size());
		Say(stdout, "Contents of %s: \n", name);
		for (PortKey key : keys)
			line += std::to_string(key) + " ";
	}
	Say(stdout, "%s\n", line.c_str());
	Say(stdout, "\n");
}

void PrintExitReport()
{
	Say(stdout, "\n");
	Say(stdout, "\n");
	PrintBuffer("BufToWrite", *BufToWrite);
	PrintBuffer("BufToRead", *BufToRead);
	for (int key = 0; key <= 65535; key++)
		if (PortHits[key] != 0)
			Say(stdout, "%d: %llu\n", key, (unsigned long long)PortHits[key]);
}

void PrintDroppedFrames()
{
	int64_t dropped = KernelDrops;
	if (dropped == 1)
		Say(stderr, "Tarnwick: 1 frame was dropped by the kernel before it could be read; "
		            "the counts above do not include it.\n");
	else if (dropped > 1)
		Say(stderr, "Tarnwick: %lld frames were dropped by the kernel before they could be read; "
		            "the counts above do not include them.\n",
		    (long long)dropped);
}
