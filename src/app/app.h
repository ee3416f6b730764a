// The main thread's pieces: the event loop, the hang-up and the exit report.
#pragma once

// Polls window events without pause and writes mouse, quit, system and expose
// events to standard output, until SDL_QUIT clears RunEventLoop.
void PollEvents();

// Main thread, once SDL has started (and installed its handlers for SIGINT
// and SIGTERM): makes SIGHUP do what SIGTERM does, unless SIGHUP was ignored
// at the start (nohup) or has a handler already.
void StopOnHangUp();

// Writes the keys still held by both swing buffers and the frame count of
// every key seen. Main thread only, after every worker has ended: it reads
// the store without a lock.
void PrintExitReport();

// After the exit report: one line on standard error with the number of
// frames that the kernel dropped before the capture could read them, when
// that number is known and above 0; nothing otherwise. Standard output is
// left as it is, so the report reads the same. Main thread only, after the
// capture thread has ended, or the exit handler once the capture thread has
// parked or ended.
void PrintDroppedFrames();
