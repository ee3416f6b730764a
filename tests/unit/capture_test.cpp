// Unit tests of the interface dialogue and the capture thread.
//
// The capture library, SDL's lock calls and the thread's capability calls
// are replaced at link time (--wrap): the test scripts the interface
// listings and the frames that pcap_next_ex hands out, and records every
// call in order ("raise" and "drop" for the capture right). The lock calls
// still take the real lock. Standard input, output and error are swapped for
// string streams; a death test's child writes its standard output to a file
// that the parent reads afterwards.
#include "app/app.h"
#include "capture/capture.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<u_char> Bytes;
typedef std::vector<std::string> Calls;

struct Iface {
	std::string name;
	std::optional<std::string> description;
	bpf_u_int32 flags = 0;
};

// What one call of pcap_findalldevs gives.
struct Listing {
	std::vector<Iface> ifaces;
	const char *error = nullptr; // set: the call fails with this text
};

// One result of pcap_next_ex and, for 1, the frame, captured at its size.
struct Read {
	int result;
	Bytes frame;
};

struct Fake {
	// One listing per call of pcap_findalldevs; the last one repeats.
	std::vector<Listing> listings;
	size_t listed = 0;
	std::list<std::vector<pcap_if_t>> lists; // kept until the next test
	std::vector<pcap_if_t *> handedOut, released;

	const char *openError = nullptr; // set: pcap_open_live fails
	std::string openName;
	int snaplen = -1, promisc = -1, timeout = -1;
	int linkType = DLT_EN10MB; // what pcap_datalink gives
	int mode = 0;              // what pcap_getnonblock gives
	int nonblockArg = -1;
	int setnonblockResult = 0;

	// After a failed switch to non-blocking mode: the descriptor that
	// pcap_get_selectable_fd gives, and what each poll of it gives in turn
	// (above 0: a frame is ready). When the script is used up, poll gives 1,
	// or, with idleAfterPolls, clears RunPacketNabber and gives 0, as a time-
	// out on an interface that stays idle. A read in blocking mode that no
	// poll announced would wait for ever on an idle interface.
	int selectableFd = 1000;
	std::vector<int> polls;
	size_t nextPoll = 0;
	bool idleAfterPolls = false;
	bool frameReady = false;

	// When the script is used up, pcap_next_ex clears RunPacketNabber and
	// gives 0.
	std::vector<Read> reads;
	size_t nextRead = 0;
	Bytes frame;
	struct pcap_pkthdr header = {};
	char readError[8] = "boom";

	// What pcap_stats gives: its result and the kernel's drop count.
	int statsResult = 0;
	u_int drops = 0;
	// What setting a socket option on the handle's descriptor gives.
	int setsockoptResult = 0;
	// Before the first read: the exit handler's reading of a parked
	// capture, with what it found.
	bool askParkedCapture = false;
	pcap_t *handleWhileReading = nullptr;
	int64_t dropsWhileReading = -2;

	// Simulates a handover by the swap thread just before the capture
	// thread gets BufToWriteMutex.
	bool handoverOnLock = false;
	std::vector<uint64_t> hitsAtLock;

	Calls calls;
	std::vector<std::string> misuse; // a wrong handle, list or lock
};

Fake fake;

char HandleObject;
pcap_t *const Handle = reinterpret_cast<pcap_t *>(&HandleObject);

void CheckHandle(pcap_t *p, const char *call)
{
	if (p != Handle)
		fake.misuse.push_back(std::string(call) + " on a foreign handle");
}

// The key of the current frame: bytes 22 and 23 of its IPv4 header.
PortKey CurrentKey()
{
	size_t at = 22;
	if (fake.linkType == DLT_EN10MB)
		at += 14;
	else if (fake.linkType == DLT_LINUX_SLL)
		at += 16;
	else if (fake.linkType == DLT_LINUX_SLL2)
		at += 20;
	return fake.frame.size() < at + 2 ? 0 : (PortKey)(fake.frame[at] | (fake.frame[at + 1] << 8));
}

} // namespace

extern "C" {

int __real_SDL_mutexP(SDL_mutex *mutex);
int __real_SDL_mutexV(SDL_mutex *mutex);

int __wrap_pcap_findalldevs(pcap_if_t **devs, char *errbuf)
{
	fake.calls.push_back("findalldevs");
	*devs = nullptr;
	if (fake.listings.empty())
		return 0;
	const Listing &l = fake.listings[std::min(fake.listed++, fake.listings.size() - 1)];
	if (l.error != nullptr) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", l.error);
		return -1;
	}
	if (l.ifaces.empty())
		return 0;
	std::vector<pcap_if_t> &nodes = fake.lists.emplace_back(l.ifaces.size());
	for (size_t i = 0; i < nodes.size(); i++) {
		nodes[i].name = const_cast<char *>(l.ifaces[i].name.c_str());
		nodes[i].description =
		    l.ifaces[i].description ? const_cast<char *>(l.ifaces[i].description->c_str()) : nullptr;
		nodes[i].flags = l.ifaces[i].flags;
		nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
	}
	*devs = &nodes[0];
	fake.handedOut.push_back(*devs);
	return 0;
}

void __wrap_pcap_freealldevs(pcap_if_t *devs)
{
	fake.calls.push_back("freealldevs");
	if (devs == nullptr)
		return;
	bool known = std::count(fake.handedOut.begin(), fake.handedOut.end(), devs) == 1;
	bool again = std::count(fake.released.begin(), fake.released.end(), devs) != 0;
	if (!known || again)
		fake.misuse.push_back("freealldevs on a list not held");
	fake.released.push_back(devs);
}

pcap_t *__wrap_pcap_open_live(const char *name, int snaplen, int promisc, int to_ms, char *errbuf)
{
	fake.calls.push_back("open_live");
	fake.openName = name;
	fake.snaplen = snaplen;
	fake.promisc = promisc;
	fake.timeout = to_ms;
	if (fake.openError != nullptr) {
		snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", fake.openError);
		return nullptr;
	}
	return Handle;
}

int __wrap_pcap_getnonblock(pcap_t *p, char *errbuf)
{
	(void)errbuf;
	fake.calls.push_back("getnonblock");
	CheckHandle(p, "getnonblock");
	return fake.mode;
}

int __wrap_pcap_setnonblock(pcap_t *p, int nonblock, char *errbuf)
{
	(void)errbuf;
	fake.calls.push_back("setnonblock");
	CheckHandle(p, "setnonblock");
	fake.nonblockArg = nonblock;
	return fake.setnonblockResult;
}

int __wrap_pcap_datalink(pcap_t *p)
{
	// Not in calls: every open asks, and the sequences of the Ethernet tests
	// stay as they are.
	CheckHandle(p, "datalink");
	return fake.linkType;
}

int __wrap_pcap_get_selectable_fd(pcap_t *p)
{
	fake.calls.push_back("selectable_fd");
	CheckHandle(p, "selectable_fd");
	return fake.selectableFd;
}

int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);

// Only the capture's descriptor is scripted; any other poll is passed on.
int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	if (nfds != 1 || fds[0].fd != fake.selectableFd || fake.selectableFd < 0)
		return __real_poll(fds, nfds, timeout);
	fake.calls.push_back("poll");
	if (fds[0].events != POLLIN || timeout != 20)
		fake.misuse.push_back("poll not for input within the read time-out");
	if (RunPacketNabber != 1)
		fake.misuse.push_back("poll after the flag was cleared");
	int result = 1;
	if (fake.nextPoll < fake.polls.size()) {
		result = fake.polls[fake.nextPoll++];
	} else if (fake.idleAfterPolls) {
		RunPacketNabber = 0;
		result = 0;
	}
	fds[0].revents = result > 0 ? POLLIN : 0;
	fake.frameReady = result > 0;
	return result;
}

int __wrap_pcap_next_ex(pcap_t *p, struct pcap_pkthdr **header, const u_char **data)
{
	fake.calls.push_back("next_ex");
	CheckHandle(p, "next_ex");
	if (fake.askParkedCapture && fake.nextRead == 0) {
		fake.handleWhileReading = CaptureHandle;
		ReadDropsOfParkedCapture();
		fake.dropsWhileReading = KernelDrops;
	}
	if (fake.setnonblockResult == -1 && fake.selectableFd >= 0 && !fake.frameReady)
		fake.misuse.push_back("a blocking read that no poll announced");
	fake.frameReady = false;
	if (fake.nextRead >= fake.reads.size()) {
		// A loop that ignores its flag is broken off rather than left to spin.
		if (fake.nextRead++ > fake.reads.size() + 1000) {
			fake.misuse.push_back("capture loop went on after its flag was cleared");
			return -1;
		}
		RunPacketNabber = 0;
		return 0;
	}
	const Read &r = fake.reads[fake.nextRead++];
	if (r.result == 1) {
		// Exactly the captured bytes: a read past them is a read past the
		// end of the buffer.
		fake.frame = r.frame;
		fake.header.caplen = (bpf_u_int32)fake.frame.size();
		fake.header.len = fake.header.caplen;
		*header = &fake.header;
		*data = fake.frame.data();
	}
	return r.result;
}

char *__wrap_pcap_geterr(pcap_t *p)
{
	fake.calls.push_back("geterr");
	CheckHandle(p, "geterr");
	return fake.readError;
}

int __wrap_pcap_stats(pcap_t *p, struct pcap_stat *ps)
{
	fake.calls.push_back("stats");
	CheckHandle(p, "stats");
	if (fake.statsResult != 0)
		return fake.statsResult;
	ps->ps_recv = 2 * fake.drops + 7;
	ps->ps_drop = fake.drops;
	ps->ps_ifdrop = 3;
	return 0;
}

// The descriptor under the handle; only the option that keeps outgoing
// frames out is set on it.
const int HandleFd = 1001;

int __wrap_pcap_fileno(pcap_t *p)
{
	CheckHandle(p, "fileno");
	return HandleFd;
}

int __real_setsockopt(int fd, int level, int name, const void *value, socklen_t size);

int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t size)
{
	if (fd != HandleFd)
		return __real_setsockopt(fd, level, name, value, size);
	bool on = size == sizeof(int) && *static_cast<const int *>(value) == 1;
	fake.calls.push_back(level == SOL_PACKET && name == PACKET_IGNORE_OUTGOING && on
	                         ? "ignore outgoing"
	                         : "another socket option");
	return fake.setsockoptResult;
}

void __wrap_pcap_close(pcap_t *p)
{
	fake.calls.push_back("close");
	CheckHandle(p, "close");
}

// RaiseCaptureRight() and DropCapabilities(), by their C++ symbol names.
void __wrap__Z17RaiseCaptureRightv()
{
	fake.calls.push_back("raise");
}

void __wrap__Z16DropCapabilitiesv()
{
	fake.calls.push_back("drop");
}

int __wrap_SDL_mutexP(SDL_mutex *mutex)
{
	int result = __real_SDL_mutexP(mutex);
	if (mutex != BufToWriteMutex) {
		fake.misuse.push_back("a lock other than BufToWriteMutex");
		return result;
	}
	fake.calls.push_back("lock");
	fake.hitsAtLock.push_back(PortHits[CurrentKey()]);
	if (fake.handoverOnLock)
		std::swap(BufToWrite, BufToRead);
	return result;
}

int __wrap_SDL_mutexV(SDL_mutex *mutex)
{
	if (mutex == BufToWriteMutex)
		fake.calls.push_back(BufToWrite->count(CurrentKey()) ? "unlock" : "unlock without the key");
	return __real_SDL_mutexV(mutex);
}

} // extern "C"

namespace {

const std::vector<Iface> Three = {
    {"eth0", "First port"}, {"any", std::nullopt}, {"lo", "Loopback"}};

const std::string StartLine = "Starting up tPacketNabber().\n";
const std::string StopLine = "Shutting down tPacketNabber().\n";
const std::string ThreeDialogue = "Please select an interface: \n"
                                  "1. eth0\nFirst port\n"
                                  "2. any\nNo description.\n"
                                  "3. lo\nLoopback\n"
                                  "Select one of the above interfaces: \n";

// A 60-byte Ethernet frame (the shortest on the wire) with the EtherType in
// bytes 12 and 13 and the payload from byte 14; the rest is zero.
Bytes Ether(u_char type0, u_char type1, const Bytes &payload)
{
	Bytes f(14 + std::max<size_t>(46, payload.size()), 0);
	f[12] = type0;
	f[13] = type1;
	std::copy(payload.begin(), payload.end(), f.begin() + 14);
	return f;
}

// An IPv4 packet from 127.0.0.1 to 127.0.0.1: the header with its options,
// then the transport bytes.
Bytes Ipv4(u_char protocol, const Bytes &transport, const Bytes &options = {})
{
	Bytes p = {(u_char)(0x40 | (5 + options.size() / 4)), 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0,
	           127, 0, 0, 1, 127, 0, 0, 1};
	p.insert(p.end(), options.begin(), options.end());
	p.insert(p.end(), transport.begin(), transport.end());
	return p;
}

Bytes Ports(uint16_t from, uint16_t to, size_t headerSize)
{
	Bytes h(headerSize, 0);
	h[0] = from >> 8;
	h[1] = from & 0xFF;
	h[2] = to >> 8;
	h[3] = to & 0xFF;
	return h;
}

Bytes Tcp(uint16_t from, uint16_t to) { return Ports(from, to, 20); }
Bytes Udp(uint16_t from, uint16_t to) { return Ports(from, to, 8); }

Bytes Cat(Bytes head, const Bytes &tail)
{
	head.insert(head.end(), tail.begin(), tail.end());
	return head;
}

Bytes Set(Bytes frame, size_t at, u_char value)
{
	frame[at] = value;
	return frame;
}

Bytes Cut(Bytes frame, size_t size)
{
	frame.resize(size);
	return frame;
}

const Bytes TcpTo80 = Ether(0x08, 0x00, Ipv4(6, Tcp(40000, 80)));
const Bytes UdpTo80 = Ether(0x08, 0x00, Ipv4(17, Udp(40000, 80)));

std::map<PortKey, uint64_t> NonZeroHits()
{
	std::map<PortKey, uint64_t> hits;
	for (uint32_t k = 0; k < 65536; k++)
		if (PortHits[k] != 0)
			hits[(PortKey)k] = PortHits[k];
	return hits;
}

size_t CountOf(const std::string &call)
{
	return std::count(fake.calls.begin(), fake.calls.end(), call);
}

Calls LastCalls(size_t n)
{
	return Calls(fake.calls.end() - std::min(n, fake.calls.size()), fake.calls.end());
}

// Standard output of a death test's child, kept in a file for the parent.
struct ChildStdout {
	std::string path = ::testing::TempDir() + "capture_test_stdout." + std::to_string(getpid());
	~ChildStdout() { std::remove(path.c_str()); }
	// In the child.
	void Redirect()
	{
		if (freopen(path.c_str(), "w", stdout) == nullptr)
			abort();
	}
	// In the parent, after the child has ended.
	std::string Text()
	{
		std::ifstream in(path);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
};

class CaptureFixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake = Fake();
		ASSERT_TRUE(PrepareStore());
		PortSetA.clear();
		PortSetB.clear();
		RunPacketNabber = 1;
		KernelDrops = -1;
		oldIn = std::cin.rdbuf(input.rdbuf());
		std::cin.clear();
	}

	void TearDown() override
	{
		std::cin.rdbuf(oldIn);
		std::cin.clear();
		DestroyStoreLocks();
		RunPacketNabber = 1;
		EXPECT_EQ(fake.misuse, std::vector<std::string>());
	}

	void Answer(const std::string &text)
	{
		input.str(text);
		std::cin.clear();
	}

	std::string Unread() { return std::string(std::istreambuf_iterator<char>(std::cin.rdbuf()), {}); }

	std::istringstream input;
	StreamCapture out{stdout}, err{stderr};
	std::streambuf *oldIn = nullptr;
};

// ---- The dialogue ----

struct ConsoleCase {
	const char *name;
	std::vector<Iface> ifaces;
	std::string console;
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.name; }

class SelectConsole : public CaptureFixture, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(SelectConsole, ListsEveryInterfaceAndAsks)
{
	fake.listings = {{GetParam().ifaces}};
	Answer("1\n");
	std::string name;
	EXPECT_EQ(SelectInterface(name), 1u);
	EXPECT_EQ(name, GetParam().ifaces[0].name);
	EXPECT_EQ(out.str(), GetParam().console);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(fake.released, fake.handedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, SelectConsole,
    ::testing::Values(
        ConsoleCase{"OneWithoutDescription",
                    {{"eth0", std::nullopt}},
                    "Please select an interface: \n1. eth0\nNo description.\n"
                    "Select one of the above interfaces: \n"},
        ConsoleCase{"Three", Three, ThreeDialogue},
        ConsoleCase{"EmptyDescription",
                    {{"nflog", ""}, {"lo", std::nullopt}},
                    "Please select an interface: \n1. nflog\n\n2. lo\nNo description.\n"
                    "Select one of the above interfaces: \n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct AnswerCase {
	const char *name;
	const char *input;
	uint32_t chosen; // 0: the process ends with status 1
	const char *unread;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class SelectAnswer : public CaptureFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SelectAnswer, TakesANumberFromOneToTheCount)
{
	const AnswerCase &c = GetParam();
	fake.listings = {{Three}};
	Answer(c.input);
	std::string name;
	if (c.chosen == 0) {
		EXPECT_EXIT(SelectInterface(name), ::testing::ExitedWithCode(1), "^$");
		return;
	}
	EXPECT_EQ(SelectInterface(name), c.chosen);
	EXPECT_EQ(name, Three[c.chosen - 1].name);
	EXPECT_EQ(Unread(), c.unread);
	EXPECT_EQ(out.str(), ThreeDialogue);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs"}));
	EXPECT_EQ(fake.released, fake.handedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SelectAnswer,
    ::testing::Values(AnswerCase{"First", "1\n", 1, "\n"},
                      AnswerCase{"TheCount", "3\n", 3, "\n"},
                      AnswerCase{"PastTheCount", "4\n", 0, ""},
                      AnswerCase{"Zero", "0\n", 0, ""},
                      AnswerCase{"Negative", "-1\n", 0, ""},
                      // Taken as 2 by an unsigned extraction, which wraps.
                      AnswerCase{"NegativeWrappingToAListedNumber", "-4294967294\n", 0, ""},
                      AnswerCase{"NegativeZero", " -0\n", 0, ""},
                      AnswerCase{"BlanksNumberLetters", "  3abc", 3, "abc"},
                      AnswerCase{"AfterEmptyLines", "\n\n\n2", 2, ""},
                      AnswerCase{"Letter", "x\n", 0, ""},
                      AnswerCase{"EndOfInput", "", 0, ""},
                      AnswerCase{"TooLargeFor32Bits", "4294967296\n", 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

class SelectInterfaceTest : public CaptureFixture {};

TEST_F(SelectInterfaceTest, NoInterfaceReturnsZeroWithoutReading)
{
	Answer("1\n");
	std::string name;
	EXPECT_EQ(SelectInterface(name), 0u);
	EXPECT_EQ(name, "");
	EXPECT_EQ(out.str(), "Please select an interface: \n");
	EXPECT_EQ(err.str(), "No interfaces found! Make sure WinPcap is installed.\n");
	EXPECT_EQ(Unread(), "1\n");
}

TEST_F(SelectInterfaceTest, ListingFailureEndsTheProcess)
{
	fake.listings = {{{}, "socket: Operation not permitted"}};
	Answer("1\n");
	ChildStdout child;
	std::string name;
	EXPECT_EXIT(
	    {
		    child.Redirect();
		    SelectInterface(name);
	    },
	    ::testing::ExitedWithCode(1),
	    ::testing::Eq(std::string("Error in pcap_findalldevs(): socket: Operation not permitted\n")));
	EXPECT_EQ(child.Text(), "Please select an interface: \n");
}

// ---- The capture loop ----

struct LoopCase {
	const char *name;
	std::vector<Read> reads;
	std::string marks;
	std::map<PortKey, uint64_t> hits;
	PortSet buffer;
};

// Ten frames of the same key, each after a read that found no frame.
std::vector<Read> TenTimes(const Bytes &frame)
{
	std::vector<Read> reads;
	for (int i = 0; i < 10; i++) {
		reads.push_back({0, {}});
		reads.push_back({1, frame});
	}
	return reads;
}

void PrintTo(const LoopCase &c, std::ostream *os) { *os << c.name; }

class NabberLoop : public CaptureFixture, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(NabberLoop, CountsIpv4FramesUnderBytes36And37)
{
	const LoopCase &c = GetParam();
	fake.listings = {{Three}};
	fake.reads = c.reads;
	Answer("1\n");
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0" + c.marks + StopLine);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(NonZeroHits(), c.hits);
	EXPECT_EQ(*BufToWrite, c.buffer);
	EXPECT_EQ(*BufToRead, PortSet());
	// Every key is added while BufToWriteMutex is held.
	EXPECT_EQ(CountOf("lock"), c.marks.size());
	EXPECT_EQ(CountOf("unlock"), c.marks.size());
	EXPECT_EQ(LastCalls(3), (Calls{"freealldevs", "stats", "close"}));
	EXPECT_EQ(fake.released, fake.handedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NabberLoop,
    ::testing::Values(
        LoopCase{"Arp", {{1, Ether(0x08, 0x06, Bytes(28, 0x11))}}, "", {}, {}},
        LoopCase{"Ipv6", {{1, Ether(0x86, 0xDD, Bytes(48, 0x22))}}, "", {}, {}},
        LoopCase{"VlanTaggedIpv4",
                 {{1, Ether(0x81, 0x00, Cat({0x00, 0x01, 0x08, 0x00}, Ipv4(6, Tcp(40000, 80))))}},
                 "",
                 {},
                 {}},
        LoopCase{"TcpToPort80", {{1, TcpTo80}}, "c", {{0x5000, 1}}, {0x5000}},
        LoopCase{"SameKeyTenTimes", TenTimes(UdpTo80), "cccccccccc", {{0x5000, 10}}, {0x5000}},
        // Options NOP NOP NOP EOL: bytes 36 and 37 are the last two of them.
        LoopCase{"Ipv4WithOptions",
                 {{1, Ether(0x08, 0x00, Ipv4(6, Tcp(40000, 80), {0x01, 0x01, 0x01, 0x00}))}},
                 "c",
                 {{0x0001, 1}},
                 {0x0001}},
        // Echo request: bytes 36 and 37 are the ICMP checksum.
        LoopCase{"Icmp",
                 {{1, Ether(0x08, 0x00, Ipv4(1, {0x08, 0x00, 0xF7, 0xFE, 0, 1, 0, 1}))}},
                 "c",
                 {{0xFEF7, 1}},
                 {0xFEF7}},
        LoopCase{"Captured37Bytes", {{1, Cut(UdpTo80, 37)}}, "", {}, {}},
        LoopCase{"Captured38Bytes", {{1, Cut(UdpTo80, 38)}}, "c", {{0x5000, 1}}, {0x5000}},
        LoopCase{"Mixed",
                 {{1, TcpTo80},
                  {1, Ether(0x08, 0x06, {})},
                  {0, {}},
                  {1, Ether(0x08, 0x00, Ipv4(17, Udp(40000, 0x1234)))},
                  {1, UdpTo80}},
                 "ccc",
                 {{0x5000, 2}, {0x3412, 1}},
                 {0x3412, 0x5000}}),
    [](const auto &info) { return std::string(info.param.name); });

class NabberTest : public CaptureFixture {
protected:
	void SetUp() override
	{
		CaptureFixture::SetUp();
		fake.listings = {{Three}};
		Answer("1\n");
	}
};

// The capture thread's own listing, after the answer 2 ("any") to the
// dialogue's listing Three: the entry of that name is opened, wherever it
// stands now; when none has that name, nothing is opened.
struct SecondListingCase {
	const char *name;
	std::vector<Iface> ifaces;
	bool opened;
};

void PrintTo(const SecondListingCase &c, std::ostream *os) { *os << c.name; }

class NabberSecondListing : public NabberTest, public ::testing::WithParamInterface<SecondListingCase> {};

TEST_P(NabberSecondListing, OpensTheChosenInterfaceByName)
{
	const SecondListingCase &c = GetParam();
	fake.listings = {{Three}, {c.ifaces}};
	Answer("2\n");
	if (!c.opened) {
		EXPECT_EQ(tPacketNabber(nullptr), -1);
		EXPECT_EQ(err.str(), "Error opening adapter: any is no longer listed\n");
		EXPECT_EQ(out.str(), StartLine + ThreeDialogue);
		EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs", "findalldevs", "drop", "freealldevs"}));
		EXPECT_EQ(fake.released, fake.handedOut);
		return;
	}
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(fake.openName, "any");
	EXPECT_EQ(fake.snaplen, 100);
	EXPECT_EQ(fake.promisc, 1);
	EXPECT_EQ(fake.timeout, 20);
	EXPECT_EQ(fake.nonblockArg, 1);
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs", "findalldevs", "raise", "open_live", "drop",
	                             "getnonblock", "setnonblock", "next_ex", "freealldevs", "stats", "close"}));
	EXPECT_EQ(fake.released, fake.handedOut);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0" + StopLine);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, NabberSecondListing,
    ::testing::Values(
        SecondListingCase{"SameOrder", Three, true},
        // Number 2 is lo now.
        SecondListingCase{"Reordered", {{"eth0", "First port"}, {"lo", "Loopback"}, {"any", std::nullopt}}, true},
        // A pair of links came up in front: number 2 is veth0.
        SecondListingCase{"Longer",
                          {{"veth1", std::nullopt}, {"veth0", std::nullopt}, {"eth0", "First port"},
                           {"any", std::nullopt}, {"lo", "Loopback"}},
                          true},
        // Number 2 is lo now, and no entry is named any.
        SecondListingCase{"ChosenRemoved", {{"eth0", "First port"}, {"lo", "Loopback"}}, false},
        SecondListingCase{"Empty", {}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NabberTest, KeyGoesIntoTheBufferFoundUnderTheLock)
{
	fake.reads = {{1, TcpTo80}};
	fake.handoverOnLock = true;
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(PortSetA, PortSet());
	EXPECT_EQ(PortSetB, PortSet({0x5000}));
	// The counter was raised before the lock was taken.
	EXPECT_EQ(fake.hitsAtLock, std::vector<uint64_t>({1}));
}

TEST_F(NabberTest, FailedSwitchToNonBlockingIsReportedAndCaptureGoesOn)
{
	fake.mode = -1;
	fake.setnonblockResult = -1;
	fake.reads = {{1, TcpTo80}};
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(err.str(), "pcap_setnonblock() call failed.\n");
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: -1c" + StopLine);
	EXPECT_EQ(NonZeroHits(), (std::map<PortKey, uint64_t>{{0x5000, 1}}));
}

TEST_F(NabberTest, FailedOpenReleasesTheListAndReturnsMinusOne)
{
	fake.openError = "lo: That device is not up";
	EXPECT_EQ(tPacketNabber(nullptr), -1);
	EXPECT_EQ(err.str(), "Error opening adapter: lo: That device is not up\n");
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue);
	EXPECT_EQ(fake.calls,
	          (Calls{"findalldevs", "freealldevs", "findalldevs", "raise", "open_live", "drop", "freealldevs"}));
	EXPECT_EQ(fake.released, fake.handedOut);
}

TEST_F(NabberTest, NoInterfaceReturnsMinusOneWithoutOpening)
{
	fake.listings = {{}};
	EXPECT_EQ(tPacketNabber(nullptr), -1);
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "drop"}));
	EXPECT_EQ(out.str(), StartLine + "Please select an interface: \n");
}

TEST_F(NabberTest, FailedSecondListingEndsTheProcess)
{
	fake.listings = {{Three}, {{}, "socket: Address family not supported"}};
	ChildStdout child;
	EXPECT_EXIT(
	    {
		    child.Redirect();
		    tPacketNabber(nullptr);
	    },
	    ::testing::ExitedWithCode(1),
	    ::testing::Eq(std::string("Error in pcap_findalldevs: socket: Address family not supported\n")));
	EXPECT_EQ(child.Text(), StartLine + ThreeDialogue);
}

// The second listing is shorter than the first and no longer holds the
// answer 3, lo.
class NabberShorterListing : public NabberTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(NabberShorterListing, NumberPastTheEndIsNotOpened)
{
	fake.listings = {{Three}, {std::vector<Iface>(Three.begin(), Three.begin() + GetParam())}};
	Answer("3\n");
	EXPECT_EQ(tPacketNabber(nullptr), -1);
	EXPECT_EQ(err.str().rfind("Error opening adapter: ", 0), 0u) << err.str();
	EXPECT_EQ(err.str().back(), '\n');
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs", "findalldevs", "drop", "freealldevs"}));
	EXPECT_EQ(fake.released, fake.handedOut);
}

INSTANTIATE_TEST_SUITE_P(Entries, NabberShorterListing, ::testing::Values(1, 0));

// Any result other than 1 and 0 is a read error.
class NabberReadError : public NabberTest, public ::testing::WithParamInterface<int> {};

TEST_P(NabberReadError, ReportsReleasesClosesAndReturnsMinusOne)
{
	fake.reads = {{1, TcpTo80}, {GetParam(), {}}, {1, UdpTo80}};
	EXPECT_EQ(tPacketNabber(nullptr), -1);
	EXPECT_EQ(err.str(), "Error reading the packets: boom\n");
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0c");
	EXPECT_EQ(CountOf("next_ex"), 2u);
	EXPECT_EQ(LastCalls(5), (Calls{"next_ex", "geterr", "freealldevs", "stats", "close"}));
	EXPECT_EQ(fake.released, fake.handedOut);
	EXPECT_EQ(NonZeroHits(), (std::map<PortKey, uint64_t>{{0x5000, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Results, NabberReadError, ::testing::Values(-1, -2));

// The flag is looked at only once capture begins: a flag cleared during the
// dialogue, or holding a value other than 0 and 1, still lets the interface
// be opened and switched, then stops the thread before the first read.
class NabberFlag : public NabberTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NabberFlag, StopsBeforeTheFirstRead)
{
	RunPacketNabber = GetParam();
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs", "findalldevs", "raise", "open_live", "drop",
	                             "getnonblock", "setnonblock", "freealldevs", "stats", "close"}));
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0" + StopLine);
}

INSTANTIATE_TEST_SUITE_P(Values, NabberFlag, ::testing::Values(0, 2));

// ---- Link types ----

// Linux cooked header, version 1: packet type 0 (to this host), hardware
// type 772 (loopback), a 6-byte address, then the protocol in bytes 14 and
// 15. Bytes 12 and 13, the tail of the address field, hold 0x08 0x00 so that
// a frame read as Ethernet would look like IPv4 whatever its protocol.
Bytes Cooked(uint16_t protocol, const Bytes &packet)
{
	Bytes f = {0, 0, 0x03, 0x04, 0, 6, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00,
	           (u_char)(protocol >> 8), (u_char)protocol};
	return Cat(f, packet);
}

// Version 2: the protocol in bytes 0 and 1, then reserved bytes, interface
// index 1, hardware type 772, packet type 0 and an 8-byte address field
// whose bytes 12 and 13 again hold 0x08 0x00.
Bytes Cooked2(uint16_t protocol, const Bytes &packet)
{
	Bytes f = {(u_char)(protocol >> 8), (u_char)protocol, 0, 0, 0, 0, 0, 1, 0x03, 0x04, 0, 6,
	           0x08, 0x00, 0x22, 0x33, 0x44, 0x55, 0, 0};
	return Cat(f, packet);
}

// An IPv6 packet: version 6, UDP, from ::1 to ::1, then the UDP header. Its
// bytes 22 and 23 lie inside the source address.
Bytes Ipv6(const Bytes &transport)
{
	Bytes p(40, 0);
	p[0] = 0x60;
	p[5] = (u_char)transport.size();
	p[6] = 17;
	p[7] = 64;
	p[23] = 1;
	p[39] = 1;
	return Cat(p, transport);
}

// UDP to port 0x1234: bytes 22 and 23 of the IPv4 header are 0x12 0x34.
const Bytes UdpTo1234 = Ipv4(17, Udp(40000, 0x1234));
const Bytes Arp = Bytes(28, 0x11);

struct LinkCase {
	const char *name;
	int linkType;
	Bytes frame;
	std::string marks;
	std::map<PortKey, uint64_t> hits;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class NabberLink : public CaptureFixture, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(NabberLink, CountsIpv4FramesUnderBytes22And23OfTheIpHeader)
{
	const LinkCase &c = GetParam();
	fake.listings = {{Three}};
	fake.linkType = c.linkType;
	fake.reads = {{1, c.frame}};
	Answer("2\n");
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0" + c.marks + StopLine);
	EXPECT_EQ(err.str(), "");
	EXPECT_EQ(NonZeroHits(), c.hits);
	PortSet keys;
	for (const auto &hit : c.hits)
		keys.insert(hit.first);
	EXPECT_EQ(*BufToWrite, keys);
	EXPECT_EQ(CountOf("lock"), c.marks.size());
	EXPECT_EQ(CountOf("unlock"), c.marks.size());
	EXPECT_EQ(LastCalls(3), (Calls{"freealldevs", "stats", "close"}));
}

// Per link type: an IPv4 frame, frames that are not IPv4, the shortest frame
// that holds the key and one byte shorter.
INSTANTIATE_TEST_SUITE_P(
    Frames, NabberLink,
    ::testing::Values(
        LinkCase{"CookedUdp", DLT_LINUX_SLL, Cooked(0x0800, UdpTo1234), "c", {{0x3412, 1}}},
        LinkCase{"CookedTcpTo80", DLT_LINUX_SLL, Cooked(0x0800, Ipv4(6, Tcp(40000, 80))), "c", {{0x5000, 1}}},
        LinkCase{"CookedIpv6", DLT_LINUX_SLL, Cooked(0x86DD, Ipv6(Udp(40000, 80))), "", {}},
        LinkCase{"CookedArp", DLT_LINUX_SLL, Cooked(0x0806, Arp), "", {}},
        LinkCase{"CookedShortest", DLT_LINUX_SLL, Cut(Cooked(0x0800, UdpTo1234), 40), "c", {{0x3412, 1}}},
        LinkCase{"CookedOneShort", DLT_LINUX_SLL, Cut(Cooked(0x0800, UdpTo1234), 39), "", {}},
        LinkCase{"Cooked2Udp", DLT_LINUX_SLL2, Cooked2(0x0800, UdpTo1234), "c", {{0x3412, 1}}},
        LinkCase{"Cooked2Ipv6", DLT_LINUX_SLL2, Cooked2(0x86DD, Ipv6(Udp(40000, 80))), "", {}},
        LinkCase{"Cooked2Arp", DLT_LINUX_SLL2, Cooked2(0x0806, Arp), "", {}},
        LinkCase{"Cooked2Shortest", DLT_LINUX_SLL2, Cut(Cooked2(0x0800, UdpTo1234), 44), "c", {{0x3412, 1}}},
        LinkCase{"Cooked2OneShort", DLT_LINUX_SLL2, Cut(Cooked2(0x0800, UdpTo1234), 43), "", {}},
        LinkCase{"RawUdp", DLT_RAW, UdpTo1234, "c", {{0x3412, 1}}},
        LinkCase{"RawIpv6", DLT_RAW, Ipv6(Udp(40000, 80)), "", {}},
        // Only the version is tested: a header with options is still read
        // at bytes 22 and 23, here the last two option bytes.
        LinkCase{"RawIpv4WithOptions", DLT_RAW, Ipv4(17, Udp(40000, 80), {0x01, 0x01, 0x07, 0x00}), "c",
                 {{0x0007, 1}}},
        // Version 5 in the high nibble, 4 in the low one.
        LinkCase{"RawVersion5", DLT_RAW, Set(UdpTo1234, 0, 0x54), "", {}},
        LinkCase{"RawShortest", DLT_RAW, Cut(UdpTo1234, 24), "c", {{0x3412, 1}}},
        LinkCase{"RawOneShort", DLT_RAW, Cut(UdpTo1234, 23), "", {}},
        LinkCase{"Ipv4Udp", DLT_IPV4, UdpTo1234, "c", {{0x3412, 1}}},
        LinkCase{"Ipv4Ipv6", DLT_IPV4, Ipv6(Udp(40000, 80)), "", {}},
        LinkCase{"Ipv4Shortest", DLT_IPV4, Cut(UdpTo1234, 24), "c", {{0x3412, 1}}},
        LinkCase{"Ipv4OneShort", DLT_IPV4, Cut(UdpTo1234, 23), "", {}}),
    [](const auto &info) { return std::string(info.param.name); });

struct RefusedCase {
	const char *name;
	int linkType;
	const char *typeName; // as the message gives it
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class NabberRefusedLink : public CaptureFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NabberRefusedLink, IsNotReadAndEndsTheThreadAsAFailedOpen)
{
	const RefusedCase &c = GetParam();
	fake.listings = {{{{"nflog", "Linux netfilter log (NFLOG) interface"}, {"lo", std::nullopt}}}};
	fake.linkType = c.linkType;
	fake.reads = {{1, TcpTo80}};
	Answer("1\n");
	EXPECT_EQ(tPacketNabber(nullptr), -1);
	EXPECT_EQ(err.str(), std::string("Error opening adapter: nflog delivers frames of link type ") + c.typeName +
	                         ", in which Tarnwick finds no IPv4 frames\n");
	// Nothing after the dialogue: no mode, no mark.
	EXPECT_EQ(out.str(), StartLine +
	                         "Please select an interface: \n"
	                         "1. nflog\nLinux netfilter log (NFLOG) interface\n"
	                         "2. lo\nNo description.\n"
	                         "Select one of the above interfaces: \n");
	EXPECT_EQ(fake.calls,
	          (Calls{"findalldevs", "freealldevs", "findalldevs", "raise", "open_live", "drop", "close",
	                 "freealldevs"}));
	EXPECT_EQ(fake.released, fake.handedOut);
	EXPECT_EQ(NonZeroHits(), (std::map<PortKey, uint64_t>{}));
}

INSTANTIATE_TEST_SUITE_P(
    LinkTypes, NabberRefusedLink,
    ::testing::Values(RefusedCase{"Nflog", DLT_NFLOG, "NFLOG"},
                      RefusedCase{"Dbus", DLT_DBUS, "DBUS"},
                      RefusedCase{"BluetoothMonitor", DLT_BLUETOOTH_LINUX_MONITOR, "BLUETOOTH_LINUX_MONITOR"},
                      RefusedCase{"Ipv6Only", DLT_IPV6, "IPV6"},
                      RefusedCase{"BsdLoopback", DLT_NULL, "NULL"},
                      RefusedCase{"Radiotap", DLT_IEEE802_11_RADIO, "IEEE802_11_RADIO"},
                      // A link type libpcap has no name for.
                      RefusedCase{"Unnamed", 65000, "65000"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Blocking mode after a failed switch ----

TEST_F(NabberTest, BlockingReadsWaitForAFrameAndStopOnTheFlagWhileIdle)
{
	fake.setnonblockResult = -1;
	fake.selectableFd = 7;
	// Two time-outs, an interrupted wait, a frame, then an idle interface.
	fake.polls = {0, 0, -1, 1};
	fake.idleAfterPolls = true;
	fake.reads = {{1, TcpTo80}};
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(err.str(), "pcap_setnonblock() call failed.\n");
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0c" + StopLine);
	EXPECT_EQ(fake.calls, (Calls{"findalldevs", "freealldevs", "findalldevs", "raise", "open_live", "drop",
	                             "getnonblock", "setnonblock", "selectable_fd", "poll", "poll", "poll", "poll", "next_ex",
	                             "lock", "unlock", "poll", "freealldevs", "stats", "close"}));
	EXPECT_EQ(NonZeroHits(), (std::map<PortKey, uint64_t>{{0x5000, 1}}));
}

TEST_F(NabberTest, BlockingReadsWithoutADescriptorToWaitOnStillCount)
{
	fake.setnonblockResult = -1;
	fake.selectableFd = -1;
	fake.reads = {{1, TcpTo80}, {0, {}}, {1, UdpTo80}};
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	EXPECT_EQ(CountOf("poll"), 0u);
	EXPECT_EQ(out.str(), StartLine + ThreeDialogue + "blocking mode: 0cc" + StopLine);
	EXPECT_EQ(NonZeroHits(), (std::map<PortKey, uint64_t>{{0x5000, 2}}));
}

// ---- Frames the kernel dropped ----

struct DropCase {
	const char *name;
	bpf_u_int32 flags;  // of the chosen interface
	int setsockoptResult;
	int statsResult;
	u_int drops;
	bool readError;     // the capture ends with a read error, not a stop
	Calls option;       // the calls between the opening and the mode
	bool asked;         // pcap_stats is asked, right before the close
	std::string line;   // after the report, on stderr
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class NabberDrops : public CaptureFixture, public ::testing::WithParamInterface<DropCase> {};

TEST_P(NabberDrops, AreReadBeforeTheCloseAndSaidAfterTheReportOnlyWhenKnownAndAbove0)
{
	const DropCase &c = GetParam();
	fake.listings = {{{{"lo", std::nullopt, c.flags}}}};
	fake.setsockoptResult = c.setsockoptResult;
	fake.statsResult = c.statsResult;
	fake.drops = c.drops;
	fake.reads = {{1, TcpTo80}};
	if (c.readError)
		fake.reads.push_back({-1, {}});
	Answer("1\n");
	EXPECT_EQ(tPacketNabber(nullptr), c.readError ? -1 : 0);

	// The socket option, if any, is set right after the opening (and the
	// drop of the capture right that follows it).
	Calls option = {"drop"};
	option.insert(option.end(), c.option.begin(), c.option.end());
	option.push_back("getnonblock");
	size_t opened = std::find(fake.calls.begin(), fake.calls.end(), "open_live") - fake.calls.begin();
	ASSERT_LE(opened + 1 + option.size(), fake.calls.size());
	EXPECT_EQ(Calls(fake.calls.begin() + opened + 1, fake.calls.begin() + opened + 1 + option.size()), option);
	EXPECT_EQ(CountOf("stats"), c.asked ? 1u : 0u);
	EXPECT_EQ(LastCalls(3), c.asked ? (Calls{"freealldevs", "stats", "close"})
	                                : (Calls{"next_ex", "freealldevs", "close"}));
	EXPECT_EQ(CaptureHandle.load(), nullptr);

	const std::string before = err.str();
	PrintDroppedFrames();
	EXPECT_EQ(err.str().substr(before.size()), c.line);
	EXPECT_EQ(out.str().find("dropped"), std::string::npos);
}

const std::string DroppedMany = "Tarnwick: 286644 frames were dropped by the kernel before they could be read; "
                                "the counts above do not include them.\n";

INSTANTIATE_TEST_SUITE_P(
    Counts, NabberDrops,
    ::testing::Values(
        DropCase{"Many", 0, 0, 0, 286644, false, {}, true, DroppedMany},
        DropCase{"One", 0, 0, 0, 1, false, {}, true,
                 "Tarnwick: 1 frame was dropped by the kernel before it could be read; "
                 "the counts above do not include it.\n"},
        DropCase{"None", 0, 0, 0, 0, false, {}, true, ""},
        DropCase{"StatsFailed", 0, 0, -1, 286644, false, {}, true, ""},
        DropCase{"AfterAReadError", 0, 0, 0, 286644, true, {}, true, DroppedMany},
        // 2^32 - 1: the kernel's counter is unsigned.
        DropCase{"Largest", 0, 0, 0, 4294967295u, false, {}, true,
                 "Tarnwick: 4294967295 frames were dropped by the kernel before they could be read; "
                 "the counts above do not include them.\n"},
        // Outgoing copies kept out, so the count is of frames.
        DropCase{"Loopback", PCAP_IF_LOOPBACK | PCAP_IF_UP, 0, 0, 286644, false, {"ignore outgoing"}, true,
                 DroppedMany},
        // Else the count would hold both copies of a frame: not asked.
        DropCase{"LoopbackOptionRefused", PCAP_IF_LOOPBACK, -1, 0, 286644, false, {"ignore outgoing"}, false,
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NabberTest, ParkedCaptureIsAskedThroughItsOpenHandleOnly)
{
	EXPECT_EQ(CaptureHandle.load(), nullptr);
	fake.drops = 42;
	fake.askParkedCapture = true;
	fake.reads = {{0, {}}};
	EXPECT_EQ(tPacketNabber(nullptr), 0);
	// While the loop ran, its handle was open and asked.
	EXPECT_EQ(fake.handleWhileReading, Handle);
	EXPECT_EQ(fake.dropsWhileReading, 42);
	// Once the capture has closed the handle, nothing is asked.
	ReadDropsOfParkedCapture();
	EXPECT_EQ(fake.calls.back(), "close");
	EXPECT_EQ(CountOf("stats"), 2u);
}

} // namespace
