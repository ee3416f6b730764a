// The exit report: what the swing buffers still hold, then the frame count of
// every key seen.
#include "app/app.h"
#include "store/port_store.h"

#include <iostream>

// Size line, heading and keys of one buffer, unless it is empty; then two
// end-of-lines in every case.
static void PrintBuffer(const char *name, const PortSet &keys)
{
	if (!keys.empty()) {
		std::cout << name << " Size: " << (uint32_t)keys.size() << std::endl;
		std::cout << "Contents of " << name << ": " << std::endl;
		for (PortKey key : keys)
			std::cout << key << " ";
	}
	std::cout << std::endl << std::endl;
}

void PrintExitReport()
{
	std::cout << std::endl << std::endl;
	PrintBuffer("BufToWrite", *BufToWrite);
	PrintBuffer("BufToRead", *BufToRead);
	for (int key = 0; key <= 65535; key++)
		if (PortHits[key] != 0)
			std::cout << key << ": " << PortHits[key] << std::endl;
}
