// The port activity store: what the capture, display and swap threads share.
//
// Road of one frame: the capture thread counts a port key in PortHits and adds
// it to the write buffer; the swap thread hands a filled write buffer over to
// the display thread by exchanging BufToWrite and BufToRead; the display thread
// paints the read buffer and empties it.
#pragma once

#include <SDL/SDL.h>

#include <atomic>
#include <cstdint>
#include <set>

// A 16-bit port key: frame byte 36 + 256 * frame byte 37.
typedef uint16_t PortKey;

// An ordered set of unique port keys, smallest first.
typedef std::set<PortKey> PortSet;

// The two swing buffers. They live for the whole process; which of them is
// the write buffer and which the read buffer changes at every handover.
extern PortSet PortSetA;
extern PortSet PortSetB;

// The write buffer, filled by the capture thread.
// Read or changed only while holding BufToWriteMutex, by the capture thread
// (to add a key) and the swap thread (to count it or exchange the pointers).
extern PortSet *BufToWrite;

// The read buffer, painted and emptied by the display thread.
// Read or changed only while holding BufToReadMutex, by the display thread
// and the swap thread. Keys reach it only through a handover.
extern PortSet *BufToRead;

// Created by PrepareStore on the main thread before any worker starts and
// destroyed by DestroyStoreLocks after the last worker has ended. Lock order:
// only the swap thread holds both, and it takes BufToWriteMutex first.
extern SDL_mutex *BufToWriteMutex;
extern SDL_mutex *BufToReadMutex;

// Frames counted per port key since start, in 64 bits: no run is long enough
// to wrap one (at 2 million frames a second, 290,000 years). Zeroed by the
// main thread before the workers start, then written only by the capture
// thread (no lock), and read only by the exit report after every worker has
// ended.
extern uint64_t PortHits[65536];

// Run flags: 1 from process start; a loop goes on while its flag equals 1.
// Only the main thread writes them, each at most once, always to 0.
extern std::atomic<int32_t> RunEventLoop;
extern std::atomic<int32_t> RunPacketNabber;
extern std::atomic<int32_t> RunUIHandler;
extern std::atomic<int32_t> RunSwingBuffers;

// Main thread, before any worker starts: zeroes PortHits, points BufToWrite
// at PortSetA and BufToRead at PortSetB, and creates BufToWriteMutex, then
// BufToReadMutex. Returns false if a lock could not be created.
bool PrepareStore();

// Main thread, after every worker has ended: destroys BufToReadMutex, then
// BufToWriteMutex.
void DestroyStoreLocks();

// The swap thread's body: one swap cycle, then a 300 ms wait, while
// RunSwingBuffers equals 1. Always returns 0. Names its thread tSwingBuffers.
int tSwingBuffers(void *data);

// One swap cycle without its wait: hands the write buffer over when it holds
// keys and the read buffer holds none. Returns true after a handover.
bool SwapCycle();
