// Fuzz target: one captured frame, of any length the capture can deliver,
// through TakeFrame, for every link type the capture reads. The first input
// byte picks the link type (Ethernet, Linux cooked v1, v2, raw IP under both
// of its names); the rest is the frame. Besides what AddressSanitizer and
// UBSan catch (a read past the captured bytes, undefined arithmetic), every
// run checks what the frame did to the store and the console against what it
// should have done:
//
//   - an IPv4 frame (its link type's protocol field is 0x0800, or for raw IP
//     the first byte's high nibble is 4, and the captured bytes reach bytes
//     22 and 23 of the IPv4 header) writes exactly "c", raises the counter of
//     its key by exactly 1, and leaves its key in the write buffer, added
//     while BufToWriteMutex was held, with one lock and one unlock;
//   - any other frame writes nothing, counts nothing, adds nothing and takes
//     no lock.
//
// A violation ends the run with __builtin_trap(), so libFuzzer keeps the frame.
#include "capture/capture.h"
#include "store/port_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The lock calls of the product code are routed through these (the target is
// linked with --wrap=SDL_mutexP --wrap=SDL_mutexV), so that a run can tell
// how often the lock was taken and what the write buffer held at each step.
extern "C" int __real_SDL_mutexP(SDL_mutex *mutex);
extern "C" int __real_SDL_mutexV(SDL_mutex *mutex);

namespace {

// The snapshot length: the capture never delivers more bytes than this.
constexpr size_t kSnapLen = 100;
// The write buffer is emptied once it holds this many keys, so that a long
// run keeps inserting into a small set.
constexpr size_t kMaxKeys = 512;

// What TakeFrame writes to standard output during one run: stdout is a
// memory stream over this buffer, rewound before every run.
char Console[64];

// The link types the capture reads, and for each where the protocol field
// lies (-1: none, the IP version is tested) and where the IPv4 header starts.
struct Link {
	int type;
	int protocolAt;
	size_t ipAt;
};
const Link Links[] = {
    {DLT_EN10MB, 12, 14}, {DLT_LINUX_SLL, 14, 16}, {DLT_LINUX_SLL2, 0, 20}, {DLT_RAW, -1, 0}, {DLT_IPV4, -1, 0},
};

// The counters as they should stand after every frame so far.
uint64_t ExpectedHits[65536];

// Lock bookkeeping for one run.
int WriteLocksTaken = 0;
int WriteLocksHeld = 0;
size_t KeysAtLock = 0;
size_t KeysAtUnlock = 0;

void Require(bool ok)
{
	if (!ok)
		__builtin_trap();
}

} // namespace

extern "C" int __wrap_SDL_mutexP(SDL_mutex *mutex)
{
	int result = __real_SDL_mutexP(mutex);
	if (mutex == BufToWriteMutex && result == 0) {
		WriteLocksTaken++;
		WriteLocksHeld++;
		KeysAtLock = BufToWrite->size();
	}
	return result;
}

extern "C" int __wrap_SDL_mutexV(SDL_mutex *mutex)
{
	if (mutex == BufToWriteMutex) {
		WriteLocksHeld--;
		KeysAtUnlock = BufToWrite->size();
	}
	return __real_SDL_mutexV(mutex);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	Require(PrepareStore());
	memset(ExpectedHits, 0, sizeof ExpectedHits);
	// libFuzzer reports on standard error; standard output is ours.
	stdout = fmemopen(Console, sizeof Console, "w");
	Require(stdout != nullptr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const Link &link = Links[data[0] % (sizeof Links / sizeof Links[0])];
	const FrameFormat *format = FrameFormatOf(link.type);
	Require(format != nullptr);
	data++;
	size--;
	const size_t caplen = size < kSnapLen ? size : kSnapLen;

	// A heap copy of exactly the captured bytes: one byte further is a
	// heap overflow that AddressSanitizer reports.
	u_char *frame = new u_char[caplen];
	if (caplen > 0)
		memcpy(frame, data, caplen);

	struct pcap_pkthdr header;
	memset(&header, 0, sizeof header);
	header.caplen = (bpf_u_int32)caplen;
	header.len = (bpf_u_int32)caplen;

	const size_t keyAt = link.ipAt + 22;
	const bool held = caplen >= keyAt + 2;
	const bool ipv4 = held && (link.protocolAt < 0 ? (data[0] >> 4) == 4
	                                               : data[link.protocolAt] == 0x08 && data[link.protocolAt + 1] == 0x00);
	const PortKey key = held ? (PortKey)(data[keyAt] | (data[keyAt + 1] << 8)) : 0;

	PortSet *const writeBuf = BufToWrite;
	PortSet *const readBuf = BufToRead;
	const size_t keysBefore = writeBuf->size();
	const size_t readKeysBefore = readBuf->size();
	const bool keyWasThere = writeBuf->count(key) != 0;
	WriteLocksTaken = 0;
	WriteLocksHeld = 0;

	rewind(stdout);
	TakeFrame(*format, &header, frame);
	delete[] frame;

	fflush(stdout);
	const std::string written(Console, (size_t)ftell(stdout));

	// Capture never hands buffers over and never touches the read buffer.
	Require(BufToWrite == writeBuf && BufToRead == readBuf);
	Require(readBuf->size() == readKeysBefore);
	Require(WriteLocksHeld == 0);

	if (ipv4) {
		Require(written == "c");
		ExpectedHits[key]++;
		Require(WriteLocksTaken == 1);
		// The key went in while the lock was held, and only then.
		Require(KeysAtLock == keysBefore);
		Require(KeysAtUnlock == writeBuf->size());
		Require(writeBuf->count(key) == 1);
		Require(writeBuf->size() == keysBefore + (keyWasThere ? 0 : 1));
	} else {
		Require(written.empty());
		Require(WriteLocksTaken == 0);
		Require(writeBuf->size() == keysBefore);
	}
	// Every counter, not only this key's: a frame counts under one key.
	Require(memcmp(ExpectedHits, PortHits, sizeof ExpectedHits) == 0);

	if (writeBuf->size() >= kMaxKeys) {
		SDL_mutexP(BufToWriteMutex);
		BufToWrite->clear();
		SDL_mutexV(BufToWriteMutex);
	}
	return 0;
}
