#include "base/ending.h"
#include "base/video_lock.h"

#include <pthread.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// How long the exit handler waits for the other threads to park, and how long
// the exit handlers may take in all before the guard ends the process.
static const long ParkWaitMs = 1000;
static const unsigned GuardSeconds = 3;

// Threads that may still call SDL: the main thread, plus every worker from
// just before its creation until it parks or returns.
static std::atomic<int> Busy{1};

// Raised once by the exit handler; read by every thread at its loop top.
static std::atomic<int> Ending{0};

// Held by the exit handler from before Ending is raised until the process is
// gone; parked threads wait on it forever. Plain pthread: no destructor runs
// at exit, and waiting on it involves no SDL code.
static pthread_mutex_t ParkLock = PTHREAD_MUTEX_INITIALIZER;

void ThreadBegins()
{
	Busy++;
}

void ThreadEnds()
{
	Busy--;
}

void ParkIfEnding()
{
	if (Ending == 0)
		return;
	// Signals go to the exiting thread; a handler of SDL's must not run here
	// once SDL is gone.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	Busy--;
	pthread_mutex_lock(&ParkLock);
	for (;;)
		pause();
}

static void *Guard(void *status)
{
	sleep(GuardSeconds);
	_exit((int)(long)status);
	return nullptr;
}

static void EndingHandler(int status, void *arg)
{
	(void)arg;

	pthread_t guard;
	if (pthread_create(&guard, nullptr, Guard, (void *)(long)status) == 0)
		pthread_detach(guard);

	// Xlib ends the process from inside a video call when the display has
	// gone: SDL_Quit would only spin on the dead connection, so end now,
	// keeping what standard output still holds. (Not fflush(NULL): the
	// capture thread may hold standard input's lock while it waits for an
	// answer.)
	if (InVideoCall()) {
		fflush(stdout);
		_exit(status);
	}

	// Only the exiting thread left: nothing to wait for.
	if (Busy <= 1)
		return;

	pthread_mutex_lock(&ParkLock);
	Ending = 1;
	for (long waited = 0; Busy > 1 && waited < ParkWaitMs; waited++) {
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
}

void InstallEndingHandler()
{
	on_exit(EndingHandler, nullptr);
}
