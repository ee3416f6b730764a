// The capabilities of the calling thread.
//
// Capture needs CAP_NET_RAW and nothing else. A binary given the right as a
// file capability (cap_net_raw=p) starts with it permitted, not effective;
// root starts with every capability effective. Capabilities belong to each
// thread, and a new thread copies its creator's, as it copies the bounding
// set and the secure bits. Before SDL starts its own threads, the main
// thread keeps no more than the capture right and root's right to read
// files, which SDL's start needs for the caller's X authority file; it
// starts the holder of the capture right (capture/capture.h), which keeps
// CAP_NET_RAW alone, and gives the capture right up itself, so that SDL's
// threads and the GL driver's are born without it; once SDL has started and
// the window's scale and icon are read, it gives up everything, so that the workers
// start with nothing. The holder makes CAP_NET_RAW effective just around
// opening the interface, then gives up all it holds and ends.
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
// permitted only, and CAP_DAC_READ_SEARCH as it is (effective for root).
// Where it may (root, with CAP_SETPCAP), it first narrows the bounding set
// to the same two, so that no program started later from the process gets
// more, and sets and locks the secure bits SECBIT_NOROOT and
// SECBIT_NO_CAP_AMBIENT_RAISE (locking SECBIT_KEEP_CAPS and
// SECBIT_NO_SETUID_FIXUP as they are), so that a program run by uid 0 gains
// no capability from its uid. A binary with cap_net_raw=p run by a user
// holds no more than the capture right and keeps it; a root without
// CAP_SETPCAP keeps the bounding set and the secure bits it was given.
void KeepStartRights();

// The holder of the capture right, as it starts: keeps CAP_NET_RAW alone,
// permitted only.
void KeepCaptureRight();

// Main thread, once the holder has its copy of the capture right: keeps
// CAP_DAC_READ_SEARCH alone, as it is (root's, for SDL's start).
void KeepReadRight();

// Any thread: makes CAP_NET_RAW effective for the calling thread if it is
// permitted. Without it, or when the system refuses, nothing changes and the
// open that follows fails with the capture library's own message.
void RaiseCaptureRight();

// Any thread: clears every capability set of the calling thread (effective,
// permitted, inheritable). There is no way back.
void DropCapabilities();
