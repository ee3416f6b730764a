// The capabilities of the calling thread.
//
// Capture needs CAP_NET_RAW and nothing else. A binary given the right as a
// file capability (cap_net_raw=p) starts with it permitted, not effective;
// root starts with every capability effective. Capabilities belong to each
// thread, and a new thread copies its creator's: before SDL starts its own
// threads, the main thread keeps no more than the capture right and root's
// right to read files, which SDL's start needs for the caller's X authority
// file; before creating the capture thread it keeps the capture right
// alone; the capture thread makes CAP_NET_RAW effective just around opening
// the interface; and every thread of the program's own gives up all it holds
// as soon as it needs nothing more (the main thread right after creating the
// capture thread, so that the later workers start with none).
//
// Giving up cannot be left undone: when the system refuses, the calling
// function says so in one line on standard error and ends the process with
// CapabilityFailureStatus, through the ordered exit (base/ending.h).
//
// A build without libcap has none of this: every call does nothing.
#pragma once

// The exit status of a process that could not give up a capability.
const int CapabilityFailureStatus = 2;

// Main thread, before SDL_Init: keeps of its capabilities CAP_NET_RAW,
// permitted only, and CAP_DAC_READ_SEARCH as it is (effective for root),
// and narrows the bounding set to the same two where it may (root), so
// that no program started later from the process gets more. A binary with
// cap_net_raw=p run by a user holds no more than that and keeps it.
void KeepStartRights();

// Main thread, before creating the capture thread: keeps CAP_NET_RAW alone,
// permitted only.
void KeepCaptureRight();

// Any thread: makes CAP_NET_RAW effective for the calling thread if it is
// permitted. Without it, or when the system refuses, nothing changes and the
// open that follows fails with the capture library's own message.
void RaiseCaptureRight();

// Any thread: clears every capability set of the calling thread (effective,
// permitted, inheritable). There is no way back.
void DropCapabilities();
