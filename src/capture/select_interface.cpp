// The console dialogue that chooses the capture interface.
#include "base/capabilities.h"
#include "base/console.h"
#include "capture/capture.h"

#include <cstdlib>
#include <iostream>

uint32_t SelectInterface()
{
	Say(stdout, "Please select an interface: \n");

	pcap_if_t *devs = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE];
	if (pcap_findalldevs(&devs, errbuf) == -1) {
		Say(stderr, "Error in pcap_findalldevs(): %s\n", errbuf);
		// The process ends from here: its exit handlers run on this thread,
		// which then holds no capability.
		DropCapabilities();
		exit(1);
	}
	if (devs == nullptr) {
		Say(stderr, "No interfaces found! Make sure WinPcap is installed.\n");
		return 0;
	}

	uint32_t count = 0;
	for (pcap_if_t *dev = devs; dev != nullptr; dev = dev->next) {
		Say(stdout, "%u. %s\n", (unsigned)++count, dev->name);
		Say(stdout, "%s\n", dev->description != nullptr ? dev->description : "No description.");
	}
	Say(stdout, "Select one of the above interfaces: \n");

	// Leading white space is skipped; whatever follows the number stays
	// unread. An unsigned extraction would take "-4294967294" as 2, so a
	// minus sign is refused before the number is read.
	uint32_t answer = 0;
	std::cin >> std::ws;
	bool negative = std::cin.peek() == '-';
	std::cin >> answer;
	bool valid = !negative && !std::cin.fail() && answer >= 1 && answer <= count;
	pcap_freealldevs(devs);
	if (!valid) {
		DropCapabilities(); // as above
		exit(1);
	}
	return answer;
}
