// The console dialogue that chooses the capture interface, and the chosen
// interface found again in a later listing.
#include "base/console.h"
#include "base/ending.h"
#include "capture/capture.h"

#include <cstring>
#include <iostream>

uint32_t SelectInterface(std::string &name)
{
	Say(stdout, "Please select an interface: \n");

	pcap_if_t *devs = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE];
	if (pcap_findalldevs(&devs, errbuf) == -1) {
		Say(stderr, "Error in pcap_findalldevs(): %s\n", errbuf);
		// The capture right goes before the process ends from here.
		GiveUpCaptureRight();
		EndProcess(1);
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
	if (valid) {
		pcap_if_t *dev = devs;
		for (uint32_t i = 1; i < answer; i++)
			dev = dev->next;
		name = dev->name;
	}
	pcap_freealldevs(devs);
	if (!valid) {
		GiveUpCaptureRight(); // as above
		EndProcess(1);
	}
	return answer;
}

pcap_if_t *FindInterface(pcap_if_t *devs, const char *name)
{
	for (pcap_if_t *dev = devs; dev != nullptr; dev = dev->next)
		if (strcmp(dev->name, name) == 0)
			return dev;
	return nullptr;
}
