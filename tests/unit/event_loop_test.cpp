// The main thread's event loop, run on the test thread against a script of
// poll results.
//
// SDL_PollEvent, sched_yield and the SDL locks are replaced at link time
// (--wrap): each poll hands out the next scripted result (an event, or none)
// and every poll, yield and lock is written to a log, marked " [V]" when it
// happens inside the video lock. A poll beyond the script is logged and
// answered with SDL_QUIT, so a loop that runs on still ends.
#include "app/app.h"
#include "base/video_lock.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"
#include <SDL/SDL.h>

#include <deque>
#include <string>
#include <vector>

namespace {

const Uint8 NoEvent = SDL_NOEVENT;

std::deque<Uint8> Polls;   // the type of each poll's event; NoEvent: none
std::vector<std::string> Log;

void Record(const std::string &what)
{
	Log.push_back(InVideoCall() ? what + " [V]" : what);
}

const std::string Poll = "poll [V]";
const std::string Yield = "yield";

} // namespace

extern "C" {

int __wrap_SDL_PollEvent(SDL_Event *event)
{
	Uint8 type = SDL_QUIT;
	if (Polls.empty()) {
		Record("poll beyond the script");
	} else {
		type = Polls.front();
		Polls.pop_front();
		Record("poll");
	}
	if (type == NoEvent)
		return 0;
	SDL_memset(event, 0, sizeof *event);
	event->type = type;
	return 1;
}

int __wrap_sched_yield(void)
{
	Record(Yield);
	return 0;
}

// The main thread takes no lock of the store; any SDL lock shows in the log.
int __wrap_SDL_mutexP(SDL_mutex *)
{
	Record("lock");
	return 0;
}

int __wrap_SDL_mutexV(SDL_mutex *)
{
	Record("unlock");
	return 0;
}

} // extern "C"

namespace {

struct LoopCase {
	const char *name;
	std::deque<Uint8> polls;
	std::vector<std::string> log;
};

void PrintTo(const LoopCase &c, std::ostream *os)
{
	*os << c.name;
}

class EventLoop : public ::testing::TestWithParam<LoopCase> {
protected:
	void TearDown() override
	{
		RunEventLoop = 1;
		Polls.clear();
		Log.clear();
	}
};

// Each poll inside the video lock; after a poll that found nothing, one yield
// outside it, then the next poll at once; after an event, no yield.
TEST_P(EventLoop, YieldsOnceAfterEachEmptyPollOutsideTheVideoLock)
{
	const LoopCase c = GetParam();
	Polls = c.polls;
	StreamCapture out(stdout);
	PollEvents();
	EXPECT_EQ(Log, c.log);
	EXPECT_EQ(RunEventLoop, 0);
	EXPECT_EQ(out.str(), "SDL_QUIT signal received.\n");
}

INSTANTIATE_TEST_SUITE_P(Polls, EventLoop, ::testing::Values(
	// An event queued behind the quit is never read.
	LoopCase{"QuitAtOnce", {SDL_QUIT, SDL_KEYDOWN}, {Poll}},
	LoopCase{"TwoEmptyPollsThenQuit", {NoEvent, NoEvent, SDL_QUIT},
	         {Poll, Yield, Poll, Yield, Poll}},
	// Events that print nothing: the loop polls again at once, without a yield.
	LoopCase{"EventsBetweenEmptyPolls", {SDL_KEYDOWN, NoEvent, SDL_MOUSEBUTTONUP, SDL_QUIT},
	         {Poll, Poll, Yield, Poll, Poll}}
), [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

} // namespace
