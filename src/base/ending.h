// Ending the process while worker threads still run.
//
// The capture thread ends the process after a bad answer in the dialogue or
// a failed listing, and main on returning. The exit handlers then shut SDL
// down, and SDL's own teardown unloads the library: a thread that is still
// inside SDL, or calls into it afterwards, crashes or hangs the process.
// Libraries loaded after the start (the GL driver and LLVM, by the video
// mode) register exit handlers of their own, which run before any handler
// registered at the start and tear their part down under a running flip. So
// a worker ends the process through EndProcess: every other thread parks at
// the top of its loop, outside SDL, on a lock that is never released, and
// only then does exit() run any handler. For an exit from inside a library
// (Xlib's, or any other library's while the workers run), the program's own
// exit handler parks them; it is registered again once the window is open,
// so that it runs before the handlers that SDL, Xlib and the GL driver
// registered while the window opened. A guard ends the process with the same
// status through _exit should the exit handlers hang; the time spent writing
// the exit report does not count, since a reader that does not read holds
// the program as it would hold any other. Any thread that cannot give up a
// capability, the holder of the capture right among them, ends the process
// through EndProcess too.
//
// Two exits at once (two workers that fail, or a library's exit while a
// worker ends the process): the first thread to begin the ending goes on
// with its own status, and every later one parks at once, as at its loop
// top. A later one that came through exit() has parked inside the exit
// handlers: the first then ends without the teardown, at once through _exit
// with its own status, once standard output and standard error are flushed.
//
// The wait for the others to park is bounded. When it runs out, a thread
// that has not parked may be inside SDL or about to call into it: while the
// X server does not answer, the display thread stays inside a flip and the
// main thread inside SDL_PollEvent or waiting for the display thread's video
// lock. SDL's teardown would then wait on the same server or for a lock
// inside SDL that such a thread holds (a deadlock was seen: main in
// SDL_PollEvent, the exiting capture thread in SDL_QuitSubSystem), or unload
// the library under a running call. So the process never goes on into the
// teardown after such a wait: it flushes standard output and standard error
// and ends at once through _exit, with the same status. An exit whose wait
// succeeded goes through the teardown as before.
//
// When the display goes away, or another client destroys the window, Xlib
// calls exit(1) from inside whatever video call of the main or display thread
// noticed it. SDL cannot be shut down on a dead connection (SDL_Quit spins
// forever), so that exit never runs SDL's teardown: once the other threads
// have parked (or wait for the video lock, which the exiting thread keeps),
// it writes the exit report and ends the process through _exit, with the
// same status. The guard covers this path too.
#pragma once

// Main thread, right before creating a worker: the worker counts as a thread
// that may still call SDL. The main thread counts itself from the start.
// The holder of the capture right (capture/capture.h), which calls no SDL
// but may end the process, counts while it works: from right before its
// creation until it waits, and from right before it is handed its request
// (by the thread that hands it) until it is done. While it waits for the
// request it is not counted, so that an exit from another thread need not
// wait for it; a thread that waits for the holder parks (ParkIfEnding) in
// that wait.
void ThreadBegins();

// A worker as its last step, and the main thread once it has left the event
// loop (from then on it only waits for workers): no more SDL calls from here
// that the exit handlers need to wait for. Also undoes ThreadBegins when a
// worker could not be created.
void ThreadEnds();

// Called by every counted thread at the top of its loop, and in its waits
// for the holder of the capture right, holding no lock: parks the thread for
// good once the process has begun to end.
void ParkIfEnding();

// In place of exit() on a worker: parks the other threads, then exits with
// status. A thread that calls it while another one ends the process parks at
// once, and the other's status stands.
[[noreturn]] void EndProcess(int status);

// Main thread, right after atexit(SDL_Quit), so that this handler runs before
// SDL_Quit: it parks the others for an exit that did not come through
// EndProcess (Xlib's on a lost display, or any library's).
// report writes the exit report; it is called when the display is lost, once
// the other threads have stopped or the wait for them has run out.
// othersStopped is true only if every other thread has really parked at the
// top of its loop, ended, or waits for the video lock for good; false means
// that some thread may still be anywhere.
void InstallEndingHandler(void (*report)(bool othersStopped));

// Main thread, once the window is open and before the first worker starts:
// registers the same handler again, so that it runs before every exit
// handler registered since the start (exit handlers run newest first).
void RenewEndingHandler();
