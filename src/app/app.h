// The main thread's pieces: the event loop and the exit report.
#pragma once

// Polls window events without pause and writes mouse, quit, system and expose
// events to standard output, until SDL_QUIT clears RunEventLoop.
void PollEvents();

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
