// Two exits at once. Each case runs in a death test's child, laid out as the
// program is: an exit handler registered first stands for SDL_Quit and marks
// the teardown on standard error; the ending handler is registered after it
// and again, as once the window is open; the main thread polls, parking at
// its loop top, while two workers end the process one just after the other.
// The first worker's status must stand and the second must not hold it up.
// nanosleep is wrapped at link time: the ending code sleeps (in its guard
// and in its wait for the others) only once a thread has begun the ending,
// so the second worker starts once the first has.
#include "base/ending.h"
#include "base/video_lock.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

static std::atomic<int> Slept{0};

extern "C" int __real_nanosleep(const struct timespec *wait, struct timespec *left);

extern "C" int __wrap_nanosleep(const struct timespec *wait, struct timespec *left)
{
	Slept = 1;
	return __real_nanosleep(wait, left);
}

namespace {

const int FirstStatus = 1;
const int SecondStatus = 2;

void Teardown()
{
	static const char mark[] = "teardown\n";
	ssize_t written = write(2, mark, sizeof mark - 1);
	(void)written;
}

// Never returns: the workers end the process.
void RunTwoExits(void (*second)())
{
	atexit(Teardown);
	InstallEndingHandler(nullptr);
	RenewEndingHandler();
	ThreadBegins();
	std::thread([] { EndProcess(FirstStatus); }).detach();
	ThreadBegins();
	std::thread([second] {
		while (Slept == 0)
			sched_yield();
		second();
	}).detach();
	for (;;) {
		ParkIfEnding();
		sched_yield();
	}
}

class EndingTest : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndingTest, SecondEndProcessParksAtOnceAndTheFirstEndsThroughTheTeardown)
{
	EXPECT_EXIT(RunTwoExits([] { EndProcess(SecondStatus); }),
	            ::testing::ExitedWithCode(FirstStatus), "^teardown\n$");
}

// The second is a library's exit() from inside a video call, as Xlib's on a
// lost display: it parks inside the exit handlers, and the first ends at
// once without the teardown, its output flushed (standard error buffered
// here, so that an end through the guard's _exit would lose the line).
TEST_F(EndingTest, ExitFromALibraryDuringTheEndingParksAndTheFirstEndsWithItsOutput)
{
	EXPECT_EXIT(
		{
			setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
			fputs("pending\n", stderr);
			RunTwoExits([] {
				LockVideo();
				exit(SecondStatus);
			});
		},
		::testing::ExitedWithCode(FirstStatus), "^pending\n$");
}

} // namespace
