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

// Raised once by the thread that ends the process; read by every thread at
// its loop top.
static std::atomic<int> Ending{0};

// Taken by the first thread that begins to end the process (EndProcess, or
// the exit handler for an exit that did not come through it) and never
// released: parked threads wait on it forever. Plain pthread: no destructor
// runs at exit, and waiting on it involves no SDL code.
static pthread_mutex_t ParkLock = PTHREAD_MUTEX_INITIALIZER;

// Whether the calling thread took ParkLock: the exit handlers that it then
// runs have nothing left to do.
static thread_local bool EndingHere = false;

// Raised by a thread that called exit() itself (a library's exit) while
// another thread was ending the process: it has parked inside the exit
// handlers, which cannot run a second time.
static std::atomic<int> ExitElsewhere{0};

// Raised while the exit report is written. Writing it may block for as long
// as the reader of standard output does not read (a pager, a terminal held
// with Ctrl-S, a slow pipe); that is no hang, and the guard does not count it.
static std::atomic<int> WritingReport{0};

void ThreadBegins()
{
	Busy++;
}

void ThreadEnds()
{
	Busy--;
}

// Stops the calling thread for good. It must not hold ParkLock.
[[noreturn]] static void Park()
{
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

void ParkIfEnding()
{
	if (Ending != 0)
		Park();
}

// The first caller takes ParkLock and goes on to end the process with its
// own status; a later one (two failures at once, or a library's exit during
// the ending) gets false and must park at once: while it waited for the lock
// it would still count as busy, and the first caller's wait for it would
// run out.
static bool BeginEnding()
{
	if (pthread_mutex_trylock(&ParkLock) != 0)
		return false;
	EndingHere = true;
	return true;
}

// Writes the exit report when the display is lost; set once by
// InstallEndingHandler.
static void (*Report)(bool othersStopped) = nullptr;

// Raises Ending and waits, up to ParkWaitMs, until the calling thread is the
// only one that may still call SDL or change the store: every other one has
// parked or ended, or, when the caller keeps the video lock for good, waits
// for it. The caller holds ParkLock, so that nobody parked wakes again.
// Gives false if the others had not all stopped in time.
static bool ParkOthers(bool keeps_video_lock)
{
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
// cutting the report short. Nor does a sleep count while the report is
// written: it ends only an exit that is stuck elsewhere.
static void *Guard(void *status)
{
	struct timespec step = {0, 10000000};
	for (unsigned steps = 0; steps < GuardSeconds * 100;) {
		nanosleep(&step, nullptr);
		if (WritingReport == 0)
			steps++;
	}
	_exit((int)(long)status);
	return nullptr;
}

static void StartGuard(int status)
{
	pthread_t guard;
	if (pthread_create(&guard, nullptr, Guard, (void *)(long)status) == 0)
		pthread_detach(guard);
}

// After a wait for the others that ran out: a thread that has not parked in
// time may be inside SDL, where the teardown would deadlock with it (or pull
// the library from under it), so the teardown is skipped. The exits that get
// here (the dialogue's failures, a failed second listing, a capability that
// cannot be given up, and an exit from inside a library, which never writes
// one) have no report to write. Standard output and error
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

	// This thread has parked the others already, through EndProcess or in
	// the handler's other copy (it is registered twice).
	if (EndingHere)
		return;
	// Another thread is ending the process: its status stands.
	if (!BeginEnding()) {
		ExitElsewhere = 1;
		Park();
	}
	StartGuard(status);

	// Xlib ends the process from inside a video call when the display has
	// gone: SDL_Quit would only spin on the dead connection. Once the others
	// have stopped, what was counted is still there to report; then end
	// here. A thread that could not be stopped in time is blocked on a lock
	// that a stopped thread holds, or in the dialogue, which touches no
	// counts. (Not fflush(NULL), as in EndWithoutTeardown.)
	if (InVideoCall()) {
		bool stopped = ParkOthers(true);
		WritingReport = 1;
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
	// Another thread is ending the process: its status stands.
	if (!BeginEnding())
		Park();
	StartGuard(status);
	bool stopped = Busy <= 1 || ParkOthers(false);
	// A thread that called exit() meanwhile has parked inside the exit
	// handlers, which cannot run a second time (a newer glibc, 2.43 on Debian
	// testing, makes a second exit() wait for the first for ever).
	if (!stopped || ExitElsewhere != 0)
		EndWithoutTeardown(status);
	exit(status);
}

void InstallEndingHandler(void (*report)(bool othersStopped))
{
	Report = report;
	on_exit(EndingHandler, nullptr);
}

void RenewEndingHandler()
{
	on_exit(EndingHandler, nullptr);
}
