// The console dialogue that chooses the capture interface.
#include "capture/capture.h"

#include <cstdlib>
#include <iostream>

uint32_t SelectInterface()
{
	std::cout << "Please select an interface: " << std::endl;

	pcap_if_t *devs = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE];
	if (pcap_findalldevs(&devs, errbuf) == -1) {
		std::cerr << "Error in pcap_findalldevs(): " << errbuf << std::endl;
		exit(1);
	}
	if (devs == nullptr) {
		std::cerr << "No interfaces found! Make sure WinPcap is installed." << std::endl;
		return 0;
	}

	uint32_t count = 0;
	for (pcap_if_t *dev = devs; dev != nullptr; dev = dev->next) {
		std::cout << ++count << ". " << dev->name << std::endl;
		std::cout << (dev->description != nullptr ? dev->description : "No description.")
		          << std::endl;
	}
	std::cout << "Select one of the above interfaces: " << std::endl;

	// Leading white space is skipped; whatever follows the number stays unread.
	uint32_t answer = 0;
	std::cin >> answer;
	bool valid = !std::cin.fail() && answer >= 1 && answer <= count;
	pcap_freealldevs(devs);
	if (!valid)
		exit(1);
	return answer;
}
