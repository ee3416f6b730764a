// Capture: the holder of the capture right, the console dialogue that
// chooses an interface, and the capture thread that feeds every IPv4
// frame's port key into the store.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <string>

// The fixed capture settings: bytes kept of each frame, promiscuous mode,
// libpcap's read time-out in ms.
const int SnapLength = 100;
const int Promiscuous = 1;
const int ReadTimeoutMs = 20;

// Main thread, after KeepStartRights and before SDL_Init: starts the holder
// of the capture right, a thread named tCaptureRight, and returns once the
// holder keeps CAP_NET_RAW alone, permitted only, and waits for its one
// request; the main thread may then give the right up. The holder counts as
// a thread of the program's own (base/ending.h) while it starts and while it
// works on its request, not while it waits. false when no thread could be
// made: the open is then tried by the capture thread itself.
bool StartRightHolder();

// The capture thread, with the dialogue's answer: the holder opens name for
// live capture with the fixed settings (pcap_open_live), with CAP_NET_RAW
// effective for that call only; then it gives up every capability, whatever
// the outcome, and ends. Gives the handle, or null with libpcap's error text
// in errbuf (PCAP_ERRBUF_SIZE bytes). Without a waiting holder the calling
// thread does the same itself. The wait parks the caller as soon as the
// process begins to end.
pcap_t *OpenWithCaptureRight(const char *name, char *errbuf);

// Any thread of the program's own, on every way out before the open: the
// holder gives up every capability and ends, and the caller waits for it as
// above. Without a waiting holder the calling thread gives up its own.
void GiveUpCaptureRight();

// Lists the capture interfaces, numbered from 1, and reads the user's choice
// from standard input. Returns it and keeps the chosen entry's name in name,
// or returns 0 when no interface is listed. Ends the process with status 1
// when the listing fails or the answer is not a number from 1 to the number
// of interfaces, after the holder has given up the capture right. Capture
// thread only.
uint32_t SelectInterface(std::string &name);

// The entry of the list devs whose name is name, or null when there is none.
// The dialogue's choice is found again by name in a later listing: libpcap
// orders its list by the interfaces' state (up and connected first, loopback
// after them, down last), so a link that comes up or goes away in between
// gives the chosen number to another interface.
pcap_if_t *FindInterface(pcap_if_t *devs, const char *name);

// How the frames of one link type are read. A frame is IPv4 when both bytes
// from testAt on, each masked with its mask, equal their values; its IPv4
// header starts at byte ipAt. testAt + 1 lies below ipAt + 22.
struct FrameFormat {
	uint32_t testAt;
	u_char mask[2];
	u_char value[2];
	uint32_t ipAt;
};

// The format for a link type as pcap_datalink gives it: Ethernet, Linux
// cooked capture (versions 1 and 2) and raw IP. Null for any other link type,
// whose frames hold no IPv4 header at a fixed place.
const FrameFormat *FrameFormatOf(int linkType);

// One captured frame: an IPv4 frame (as format tells) is marked with "c" on
// standard output, its port key (IPv4 header byte 22 + 256 * byte 23) is
// counted in PortHits and added to the write buffer. Any other frame, and a
// frame whose captured bytes end before the key, is skipped. On Ethernet
// these are bytes 12 and 13 (0x08 0x00), and 36 and 37 for the key.
// Capture thread only.
void TakeFrame(const FrameFormat &format, const struct pcap_pkthdr *header, const u_char *frame);

// Frames that the kernel dropped because the capture ring was full, as
// pcap_stats (ps_drop) gave it when the capture ended; -1 while unknown: no
// handle was opened, the capture has not ended, or pcap_stats failed. Frames
// still waiting in the ring when the handle is closed are in neither this
// count nor PortHits. The kernel and libpcap count in 32 bits (ps_drop is
// an unsigned int, and the kernel's own count between two readings too): after
// 2^32 drops the number starts again from 0, and no reading can tell.
// Written once: by the capture thread right before it closes its handle (on
// a stop and after a read error), or, when the display is lost, by the
// exiting thread in ReadDropsOfParkedCapture. Read by the main thread once
// the capture thread has ended, and by the exiting thread once every other
// thread has parked or ended.
extern std::atomic<int64_t> KernelDrops;

// Capture thread, right after opening dev: on a loopback interface, where
// the kernel hands the capture every frame twice (once outgoing, once
// incoming) and libpcap throws the outgoing copy away after reading it, the
// kernel is told to keep the outgoing copies out of the ring. Both copies of a
// frame that finds the ring full would otherwise be dropped and counted, and
// the drop count would say twice the frames lost. The frames read stay the
// same. Should that fail, the drop count is not read at all.
void CountLoopbackFramesOnce(pcap_t *handle, const pcap_if_t *dev);

// Capture thread, right before it closes its handle: keeps the kernel's drop
// count in KernelDrops.
void ReadKernelDrops(pcap_t *handle);

// The handle that frames are read from, from just before the capture loop
// until ReadKernelDrops; null otherwise. Set and cleared by the capture
// thread; read only by ReadDropsOfParkedCapture.
extern std::atomic<pcap_t *> CaptureHandle;

// The exiting thread when the display is lost, and only once the capture
// thread is known to have parked at the top of its loop (outside libpcap) or
// ended: reads the drop count from the handle the parked thread still holds
// open. Does nothing if there is none (never opened, or already closed by the
// capture thread after its own reading).
void ReadDropsOfParkedCapture();

// The capture thread's body: the dialogue, then live capture on the chosen
// interface while RunPacketNabber equals 1. Returns 0 after a stop, -1 after
// a failure to open the interface or a read error. The thread holds no
// capability: the holder opens the interface, and every way out that does
// not reach the open has the holder give its right up. Names its thread
// tPacketNabber.
int tPacketNabber(void *data);
