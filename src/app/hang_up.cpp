// A hang-up (the terminal closed, an SSH session gone) stops the program as
// SIGTERM does: in order, with the exit report. SDL turns SIGINT and SIGTERM
// into SDL_QUIT but leaves SIGHUP alone, whose default ends the process at
// once, report and all: `tarnwick > run.txt` would lose it.
#include "app/app.h"

#include <signal.h>
#include <unistd.h>

// Hands the hang-up on as SIGTERM, to whatever SIGTERM does: SDL's handler,
// on whichever thread takes it. kill() is safe in a signal handler.
static void OnHangUp(int sig)
{
	(void)sig;
	kill(getpid(), SIGTERM);
}

void StopOnHangUp()
{
	// A hang-up ignored from the start (nohup) stays ignored, and a handler
	// that someone else installed stays too.
	struct sigaction now;
	if (sigaction(SIGHUP, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0
	    || now.sa_handler != SIG_DFL)
		return;
	struct sigaction hang_up = {};
	hang_up.sa_handler = OnHangUp;
	sigemptyset(&hang_up.sa_mask);
	// The dialogue's read of standard input goes on after the handler.
	hang_up.sa_flags = SA_RESTART;
	sigaction(SIGHUP, &hang_up, nullptr);
}
