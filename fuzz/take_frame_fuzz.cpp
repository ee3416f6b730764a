// Fuzz target: one captured frame, of any length the capture can deliver,
// through TakeFrame. Besides what AddressSanitizer and UBSan catch (a read past
// the captured bytes, undefined arithmetic), every run checks what the frame
// did to the store and the console against what it should have done:
//
//   - an IPv4 frame (at least 38 bytes, bytes 12 and 13 are 0x08 0x00) writes
//     exactly "c", raises the counter of its key by exactly 1, and leaves its
//     key in the write buffer, added while BufToWriteMutex was held, with one
//     lock and one unlock;
//   - any other frame writes nothing, counts nothing, adds nothing and takes
//     no lock.
//
// A violation ends the run with __builtin_trap(), so libFuzzer keeps the frame.
#include "capture/capture.h"
#include "store/port_store.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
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

// What TakeFrame writes to standard output during one run.
std::ostringstream Console;

// The counters as they should stand after every frame so far.
uint32_t ExpectedHits[65536];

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
	std::cout.rdbuf(Console.rdbuf());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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

	const bool ipv4 = caplen >= 38 && data[12] == 0x08 && data[13] == 0x00;
	const PortKey key = caplen >= 38 ? (PortKey)(data[36] | (data[37] << 8)) : 0;

	PortSet *const writeBuf = BufToWrite;
	PortSet *const readBuf = BufToRead;
	const size_t keysBefore = writeBuf->size();
	const size_t readKeysBefore = readBuf->size();
	const bool keyWasThere = writeBuf->count(key) != 0;
	WriteLocksTaken = 0;
	WriteLocksHeld = 0;

	TakeFrame(&header, frame);
	delete[] frame;

	const std::string written = Console.str();
	Console.str(std::string());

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
