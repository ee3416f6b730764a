// The main thread's pieces: the event loop and the exit report.
#pragma once

// Polls window events without pause and writes mouse, quit, system and expose
// events to standard output, until SDL_QUIT clears RunEventLoop.
void PollEvents();

// Writes the keys still held by both swing buffers and the frame count of
// every key seen. Main thread only, after every worker has ended: it reads
// the store without a lock.
void PrintExitReport();
