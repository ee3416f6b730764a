// The capture right of the calling thread.
//
// Capture needs CAP_NET_RAW and nothing else. A binary given the right as a
// file capability (cap_net_raw=p) starts with it permitted, not effective.
// Capabilities belong to each thread, and a new thread copies its creator's:
// the capture thread makes CAP_NET_RAW effective just around opening the
// interface, and every thread of the program's own gives up all it holds as
// soon as it needs nothing more (the main thread right after creating the
// capture thread, so that the later workers start with none). A build
// without libcap has none of this: both calls do nothing.
#pragma once

// Any thread: makes CAP_NET_RAW effective for the calling thread if it is
// permitted. Without it, nothing changes and the open that follows fails
// with the capture library's own message.
void RaiseCaptureRight();

// Any thread: clears every capability set of the calling thread (effective,
// permitted, inheritable). There is no way back.
void DropCapabilities();
