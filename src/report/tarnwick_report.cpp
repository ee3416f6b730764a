// tarnwick-report: the ports of Tarnwick's exit report, busiest first.
//
//   tarnwick | tee run.txt
//   tarnwick-report run.txt
//
// Reads what Tarnwick wrote on standard output, from the file named or from
// standard input, finds the exit report in it (report_scan.h says how) and
// lists its ports: the port (the key's two bytes exchanged), the name that
// the services database gives it for TCP and for UDP, and the frames.
#include "report/report_scan.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Exit statuses.
const int StatusListed = 0;
const int StatusNoReport = 1;
const int StatusUnreadable = 2;  // the input cannot be read, or the list not written
const int StatusUsage = 3;

// Ports listed when no option says how many: a screenful with the totals.
const long DefaultPorts = 20;

static void Usage(FILE *stream)
{
	fprintf(stream,
	        "usage: tarnwick-report [-a | -n PORTS] [FILE]\n"
	        "Lists the ports of Tarnwick's exit report in FILE (or standard input),\n"
	        "busiest first.\n"
	        "  -n PORTS  list the PORTS busiest ports (default %ld)\n"
	        "  -a        list every port\n"
	        "  -h        show this help\n",
	        DefaultPorts);
}

// The name of port in the services database for protocol, or "".
static std::string ServiceName(uint16_t port, const char *protocol)
{
	struct servent *entry = getservbyport(htons(port), protocol);
	return entry != nullptr && entry->s_name != nullptr ? entry->s_name : "";
}

// What the services database calls port: the one name where TCP and UDP
// agree, "tcp/NAME" or "udp/NAME" where only one has a name, both where they
// differ; "" where neither has one.
static std::string ServiceOf(uint16_t port)
{
	std::string tcp = ServiceName(port, "tcp");
	std::string udp = ServiceName(port, "udp");
	if (tcp == udp)
		return tcp;
	if (udp.empty())
		return "tcp/" + tcp;
	if (tcp.empty())
		return "udp/" + udp;
	return "tcp/" + tcp + " udp/" + udp;
}

// Reads all of input into scan, counting its bytes into total. False on a
// read error, with errno set.
static bool ReadInput(FILE *input, ReportScan &scan, uint64_t *total)
{
	static char buffer[65536];
	size_t got;
	*total = 0;
	while ((got = fread(buffer, 1, sizeof buffer, input)) > 0) {
		ReportScanBytes(scan, buffer, got);
		*total += got;
	}
	return !ferror(input);
}

static int CountDigits(uint64_t n)
{
	int digits = 1;
	while (n >= 10) {
		n /= 10;
		digits++;
	}
	return digits;
}

// The totals line, then the table of the first `shown` ports.
static void PrintList(const ReportScan &scan, const std::vector<PortFrames> &ports, size_t shown)
{
	uint64_t frames = ReportFrames(scan);
	printf("%llu frame%s to %zu port%s", (unsigned long long)frames, frames == 1 ? "" : "s",
	       ports.size(), ports.size() == 1 ? "" : "s");
	if (shown == 0) {
		printf(".\n");
		return;
	}
	if (shown < ports.size())
		printf(", the %zu busiest:\n", shown);
	else
		printf(":\n");

	std::vector<std::string> names;
	size_t nameWidth = 0;
	for (size_t i = 0; i < shown; i++) {
		names.push_back(ServiceOf(ports[i].port));
		nameWidth = std::max(nameWidth, names.back().size());
	}
	int countWidth = std::max(6, CountDigits(ports[0].frames));
	// Without a single name (no services database), no service column.
	if (nameWidth == 0) {
		printf(" port  %*s\n", countWidth, "frames");
		for (size_t i = 0; i < shown; i++)
			printf("%5u  %*llu\n", (unsigned)ports[i].port, countWidth,
			       (unsigned long long)ports[i].frames);
		return;
	}
	nameWidth = std::max(nameWidth, strlen("service"));
	printf(" port  %-*s  %*s\n", (int)nameWidth, "service", countWidth, "frames");
	for (size_t i = 0; i < shown; i++)
		printf("%5u  %-*s  %*llu\n", (unsigned)ports[i].port, (int)nameWidth, names[i].c_str(),
		       countWidth, (unsigned long long)ports[i].frames);
}

int main(int argc, char *argv[])
{
	long limit = DefaultPorts;
	bool all = false;
	int option;
	while ((option = getopt(argc, argv, "an:h")) != -1) {
		switch (option) {
		case 'a':
			all = true;
			break;
		case 'n': {
			char *end;
			errno = 0;
			limit = strtol(optarg, &end, 10);
			if (*optarg == '\0' || *end != '\0' || limit < 0 || errno != 0) {
				fprintf(stderr, "tarnwick-report: -n takes a number of ports, not '%s'\n", optarg);
				return StatusUsage;
			}
			all = false;
			break;
		}
		case 'h':
			Usage(stdout);
			return StatusListed;
		default:
			Usage(stderr);
			return StatusUsage;
		}
	}
	if (argc - optind > 1) {
		fprintf(stderr, "tarnwick-report: one file at most\n");
		Usage(stderr);
		return StatusUsage;
	}

	const char *name = "standard input";
	FILE *input = stdin;
	if (optind < argc && strcmp(argv[optind], "-") != 0) {
		name = argv[optind];
		input = fopen(name, "r");
		if (input == nullptr) {
			fprintf(stderr, "tarnwick-report: cannot read %s: %s\n", name, strerror(errno));
			return StatusUnreadable;
		}
	}

	static ReportScan scan;
	ReportScanStart(scan);
	uint64_t total;
	bool read = ReadInput(input, scan, &total);
	int readError = errno;
	if (input != stdin)
		fclose(input);
	if (!read) {
		fprintf(stderr, "tarnwick-report: cannot read %s: %s\n", name, strerror(readError));
		return StatusUnreadable;
	}
	size_t cut = ReportScanEnd(scan);
	if (!scan.found) {
		if (total == 0)
			fprintf(stderr, "tarnwick-report: %s is empty: no exit report in it\n", name);
		else
			fprintf(stderr, "tarnwick-report: no exit report of Tarnwick in %s\n", name);
		return StatusNoReport;
	}
	if (cut > 0)
		fprintf(stderr,
		        "tarnwick-report: the last line of %s is cut short (%zu bytes without an "
		        "end of line): left out\n",
		        name, cut);

	std::vector<PortFrames> ports = PortsByFrames(scan);
	size_t shown = all || (unsigned long)limit > ports.size() ? ports.size() : (size_t)limit;
	setservent(1);
	PrintList(scan, ports, shown);
	endservent();
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "tarnwick-report: cannot write the list: %s\n", strerror(errno));
		return StatusUnreadable;
	}
	return StatusListed;
}
