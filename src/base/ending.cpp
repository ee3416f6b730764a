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

// Writes the exit report when the display is lost; set once by
// InstallEndingHandler.
static void (*Report)(bool othersStopped) = nullptr;

// Raises Ending and waits, up to ParkWaitMs, until the calling thread is the
// only one that may still call SDL or change the store: every other one has
// parked or ended, or, when the caller keeps the video lock for good, waits
// for it. Returns with ParkLock held, so that nobody parked wakes again;
// gives false if the others had not all stopped in time.
static bool ParkOthers(bool keeps_video_lock)
{
	pthread_mutex_lock(&ParkLock);
	Ending = 1;
	for (long waited = 0; waited < ParkWaitMs; waited++) {
		int others = Busy - (keeps_video_lock ? WaitingForVideo() : 0);
		if (others <= 1)
			return true;
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
	return false;
}

// The guard counts its time in short sleeps, not by the clock: a process
// that is stopped (SIGSTOP) or starved while it writes its exit report has
// not hung, and a single long sleep would run out the moment it continues,
// cutting the report short.
static void *Guard(void *status)
{
	struct timespec step = {0, 10000000};
	for (unsigned steps = 0; steps < GuardSeconds * 100; steps++)
		nanosleep(&step, nullptr);
	_exit((int)(long)status);
	return nullptr;
}

static void StartGuard(int status)
{
	pthread_t guard;
	if (pthread_create(&guard, nullptr, Guard, (void *)(long)status) == 0)
		pthread_detach(guard);
}

// Set by EndProcess once every other thread has parked, just before exit():
// the exit handlers then find nothing left to park.
static std::atomic<int> Parked{0};

// After a wait for the others that ran out: a thread that has not parked in
// time may be inside SDL, where the teardown would deadlock with it (or pull
// the library from under it), so the teardown is skipped. The exits that get
// here (the dialogue's failures and a failed second listing) come before any
// frame is counted, so there is no report to write. Standard output and error
// only (not fflush(NULL): the capture thread may hold standard input's lock
// while it waits for an answer); should a stuck thread hold one of their
// locks, the guard still ends the process.
static void EndWithoutTeardown(int status)
{
	fflush(stdout);
	fflush(stderr);
	_exit(status);
}

static void EndingHandler(int status, void *arg)
{
	(void)arg;

	// EndProcess has parked the others already and started the guard.
	if (Parked != 0)
		return;
	StartGuard(status);

	// Xlib ends the process from inside a video call when the display has
	// gone: SDL_Quit would only spin on the dead connection. Once the others
	// have stopped, what was counted is still there to report; then end
	// here. A thread that could not be stopped in time is blocked on a lock
	// that a stopped thread holds, or in the dialogue, which touches no
	// counts. (Not fflush(NULL), as in EndWithoutTeardown.)
	if (InVideoCall()) {
		bool stopped = ParkOthers(true);
		if (Report != nullptr)
			Report(stopped);
		fflush(stdout);
		_exit(status);
	}

	// Only the exiting thread left: nothing to wait for.
	if (Busy <= 1)
		return;
	if (!ParkOthers(false))
		EndWithoutTeardown(status);
}

[[noreturn]] void EndProcess(int status)
{
	StartGuard(status);
	if (Busy > 1 && !ParkOthers(false))
		EndWithoutTeardown(status);
	Parked = 1;
	exit(status);
}

void InstallEndingHandler(void (*report)(bool othersStopped))
{
	Report = report;
	on_exit(EndingHandler, nullptr);
}
