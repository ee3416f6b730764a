// The display thread, run on the test thread against a scripted clock.
//
// The SDL calls of tUIHandler and its sched_yield are replaced at link time
// (--wrap): the clock hands out readings from a script, and every fill, flip,
// wait, yield and use of BufToReadMutex is written to an event log, each
// marked " [R]" when it happens while the read lock is held (a yield also
// " [V]" inside the video lock). Fills also go to a real 512 by 512,
// 32 bits per pixel surface from SDL's dummy video driver, and flips to the
// real SDL_Flip, so a test can read the picture back. Each time the body
// takes the read lock, the set behind BufToRead receives the next batch of
// the turn script, as a handover by the swap thread would have left it; the
// run stops once the last scripted turn has begun.
#include "base/video_lock.h"
#include "display/ui_handler.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"
#include <SDL/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const Uint32 White = 0x00FFFFFF;
const Uint32 Grey = 0x00404040;
const Uint32 Black = 0x00000000;

std::deque<Uint32> Clock;      // readings still to hand out
Uint32 LastReading = 0;        // handed out again once the script runs dry
std::deque<PortSet> Turns;     // the batch found at each turn's lock
bool StopInWait = false;       // clear the flag in SDL_Delay, not at the last lock
int LockFailures = 0;          // so many lock attempts fail before one succeeds
bool ReadLocked = false;
std::vector<std::string> Log;

void Record(const std::string &event)
{
	Log.push_back(ReadLocked ? event + " [R]" : event);
}

std::string Fill(int x, int y, int w, int h, Uint32 colour)
{
	char text[64];
	snprintf(text, sizeof text, "fill %d %d %d %d 0x%08X", x, y, w, h, (unsigned)colour);
	return text;
}

std::string Held(const std::string &event)
{
	return event + " [R]";
}

std::string Ticks(Uint32 reading)
{
	return "ticks " + std::to_string(reading);
}

const std::string Lock = "lockR";
const std::string Unlock = "unlockR, 0 keys left";
const std::string Flip = "flip";
const std::string Yield = "yield";
const std::string Start = "Starting up tUIHandler().\n";
const std::string Stop = "Shutting down tUIHandler().\n";

} // namespace

extern "C" {

int __wrap_sched_yield(void)
{
	Record(InVideoCall() ? Yield + " [V]" : Yield);
	return 0;
}

int __real_SDL_FillRect(SDL_Surface *dst, SDL_Rect *rect, Uint32 colour);
int __real_SDL_Flip(SDL_Surface *screen);
int __real_SDL_mutexP(SDL_mutex *mutex);
int __real_SDL_mutexV(SDL_mutex *mutex);

Uint32 __wrap_SDL_GetTicks(void)
{
	if (!Clock.empty()) {
		LastReading = Clock.front();
		Clock.pop_front();
	}
	Record(Ticks(LastReading));
	return LastReading;
}

int __wrap_SDL_FillRect(SDL_Surface *dst, SDL_Rect *rect, Uint32 colour)
{
	if (dst != Screen || rect == nullptr)
		Record("fill of something other than a rectangle of Screen");
	else
		Record(Fill(rect->x, rect->y, rect->w, rect->h, colour));
	return __real_SDL_FillRect(dst, rect, colour);
}

int __wrap_SDL_Flip(SDL_Surface *screen)
{
	Record(screen == Screen ? Flip : "flip of something other than Screen");
	return __real_SDL_Flip(screen);
}

void __wrap_SDL_Delay(Uint32 ms)
{
	Record("delay " + std::to_string(ms));
	if (StopInWait)
		RunUIHandler = 0;
}

int __wrap_SDL_mutexP(SDL_mutex *mutex)
{
	if (mutex != BufToReadMutex)
		return __real_SDL_mutexP(mutex);
	if (LockFailures > 0) {
		LockFailures--;
		Record("lockR failed");
		return -1;
	}
	int result = __real_SDL_mutexP(mutex);
	Record(Lock);
	ReadLocked = true;
	if (Turns.empty()) {
		// A turn beyond the script: the log shows it, and the run ends.
		Record("turn beyond the script");
		RunUIHandler = 0;
		return result;
	}
	BufToRead->insert(Turns.front().begin(), Turns.front().end());
	Turns.pop_front();
	if (Turns.empty() && !StopInWait)
		RunUIHandler = 0;
	return result;
}

int __wrap_SDL_mutexV(SDL_mutex *mutex)
{
	if (mutex != BufToReadMutex)
		return __real_SDL_mutexV(mutex);
	ReadLocked = false;
	Record("unlockR, " + std::to_string(BufToRead->size()) + " keys left");
	return __real_SDL_mutexV(mutex);
}

} // extern "C"

namespace {

// One real window surface for the whole program, as the main thread makes it.
class DummyScreen : public ::testing::Environment {
public:
	void SetUp() override
	{
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER), 0) << SDL_GetError();
		Screen = SDL_SetVideoMode(512, 512, 32, SDL_HWSURFACE | SDL_DOUBLEBUF);
		ASSERT_NE(Screen, nullptr) << SDL_GetError();
		ASSERT_EQ(Screen->format->BitsPerPixel, 32);
	}
	void TearDown() override
	{
		Screen = nullptr;
		SDL_Quit();
	}
};

::testing::Environment *const TheScreen = ::testing::AddGlobalTestEnvironment(new DummyScreen);

class DisplayThread : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(Screen, nullptr);
		ASSERT_TRUE(PrepareStore());
		__real_SDL_FillRect(Screen, nullptr, Black);
		Clock.clear();
		LastReading = 0;
		Turns.clear();
		StopInWait = false;
		LockFailures = 0;
		ReadLocked = false;
		Log.clear();
	}

	void TearDown() override
	{
		DestroyStoreLocks();
		RunUIHandler = 1;
		PortSetA.clear();
		PortSetB.clear();
	}

	// Runs the display thread's body to its end on this thread.
	std::vector<std::string> Run(std::deque<Uint32> clock, std::deque<PortSet> turns)
	{
		Clock = clock;
		Turns = turns;
		EXPECT_EQ(tUIHandler(nullptr), 0);
		return Log;
	}

	// Every pixel of Screen against the colour that expected(x, y) names.
	void ExpectPicture(const std::function<Uint32(int, int)> &expected)
	{
		if (SDL_MUSTLOCK(Screen)) {
			ASSERT_EQ(SDL_LockSurface(Screen), 0);
		}
		int wrong = 0;
		std::string first;
		for (int y = 0; y < 512; y++) {
			const Uint32 *row = (const Uint32 *)((const Uint8 *)Screen->pixels + y * Screen->pitch);
			for (int x = 0; x < 512; x++) {
				Uint32 got = row[x] & 0x00FFFFFF;
				if (got != expected(x, y) && wrong++ == 0) {
					char text[96];
					snprintf(text, sizeof text, "(%d,%d) is 0x%06X, not 0x%06X",
					         x, y, (unsigned)got, (unsigned)expected(x, y));
					first = text;
				}
			}
		}
		if (SDL_MUSTLOCK(Screen))
			SDL_UnlockSurface(Screen);
		EXPECT_EQ(wrong, 0) << "wrong pixels, the first: " << first;
	}

	StreamCapture out{stdout};
};

bool Inside(int x, int y, int left, int top, int side)
{
	return x >= left && x < left + side && y >= top && y < top + side;
}

// A batch of one key: its cell flashes white under the lock for the 20 ms
// wait, turns grey, the batch is emptied before the lock is released, and
// the grey is shown by a flip after the release. Nothing else is drawn.
struct CellCase {
	PortKey key;
	int x, y;
};

void PrintTo(const CellCase &c, std::ostream *os)
{
	char text[48];
	snprintf(text, sizeof text, "key 0x%04X at (%d,%d)", (unsigned)c.key, c.x, c.y);
	*os << text;
}

class DisplayCell : public DisplayThread, public ::testing::WithParamInterface<CellCase> {};

TEST_P(DisplayCell, OneKeyBatchFlashesItsCellThenLeavesItGrey)
{
	const CellCase c = GetParam();
	std::vector<std::string> expected = {
		Ticks(1000), Ticks(1000), Lock,
		Held(Fill(c.x, c.y, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(c.x, c.y, 2, 2, Grey)), Unlock, Flip, Ticks(1020),
	};
	EXPECT_EQ(Run({1000, 1000, 1020}, {{c.key}}), expected);
	ExpectPicture([&](int x, int y) { return Inside(x, y, c.x, c.y, 2) ? Grey : Black; });
}

INSTANTIATE_TEST_SUITE_P(Keys, DisplayCell, ::testing::Values(
	CellCase{0x0000, 0, 0},      // frame bytes 36 and 37 both 0
	CellCase{0x0001, 0, 2},      // the low byte picks the row
	CellCase{0x0100, 2, 0},      // the high byte picks the column
	CellCase{0x5000, 160, 0},    // destination port 80
	CellCase{0xFFFF, 510, 510}   // bottom right, inside the heartbeat square
), [](const ::testing::TestParamInfo<CellCase> &info) {
	char name[16];
	snprintf(name, sizeof name, "Key%04X", (unsigned)info.param.key);
	return std::string(name);
});

TEST_F(DisplayThread, BatchIsOneWhitePassOneFlipOneWaitOneGreyPassInKeyOrder)
{
	// A heartbeat change first, then a batch whose largest key lies inside the
	// heartbeat square: that cell, filled last, shows grey in the white square.
	std::vector<std::string> expected = {
		Ticks(0), Ticks(31), Fill(502, 502, 10, 10, White), Flip, Ticks(32), Lock,
		Held(Fill(0, 0, 2, 2, White)), Held(Fill(2, 0, 2, 2, White)), Held(Fill(510, 510, 2, 2, White)),
		Held(Flip), Held("delay 20"),
		Held(Fill(0, 0, 2, 2, Grey)), Held(Fill(2, 0, 2, 2, Grey)), Held(Fill(510, 510, 2, 2, Grey)),
		Unlock, Flip, Ticks(60),
	};
	EXPECT_EQ(Run({0, 31, 32, 60}, {{0xFFFF, 0x0100, 0x0000}}), expected);
	ExpectPicture([](int x, int y) {
		if (Inside(x, y, 0, 0, 2) || Inside(x, y, 2, 0, 2) || Inside(x, y, 510, 510, 2))
			return Grey;
		return Inside(x, y, 502, 502, 10) ? White : Black;
	});
}

TEST_F(DisplayThread, SameKeyInTwoBatchesFlashesTwice)
{
	// The second turn begins 30 ms after the first one ended and 70 ms after
	// the start: the drawing turn has put the heartbeat off.
	std::vector<std::string> turn_at_10 = {
		Ticks(10), Lock, Held(Fill(0, 2, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(0, 2, 2, 2, Grey)), Unlock, Flip, Ticks(40),
	};
	std::vector<std::string> expected = {Ticks(0)};
	expected.insert(expected.end(), turn_at_10.begin(), turn_at_10.end());
	expected.insert(expected.end(), {
		Ticks(70), Lock, Held(Fill(0, 2, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(0, 2, 2, 2, Grey)), Unlock, Flip, Ticks(100),
	});
	EXPECT_EQ(Run({0, 10, 40, 70, 100}, {{0x0001}, {0x0001}}), expected);
	ExpectPicture([](int x, int y) { return Inside(x, y, 0, 2, 2) ? Grey : Black; });
}

TEST_F(DisplayThread, IdleTurnOnlyTakesTheLockAndKeepsTheHeartbeatTiming)
{
	// Idle at 20 ms: nothing drawn, waited for or read again. At 31 ms the
	// heartbeat changes, counted from the start, not from the idle turn.
	std::vector<std::string> expected = {
		Ticks(1000), Ticks(1020), Lock, Unlock, Yield,
		Ticks(1031), Fill(502, 502, 10, 10, White), Flip, Ticks(1032), Lock, Unlock, Yield,
	};
	EXPECT_EQ(Run({1000, 1020, 1031, 1032}, {{}, {}}), expected);
}

TEST_F(DisplayThread, OnlyAnIdleTurnGivesTheProcessorAwayAndNeverUnderALock)
{
	// A drawing turn, then a turn that finds nothing: the idle one yields
	// once, after it has released the read lock, and outside the video lock;
	// the drawing turn never yields, not even during its wait.
	std::vector<std::string> expected = {
		Ticks(0), Ticks(0), Lock, Held(Fill(160, 0, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(160, 0, 2, 2, Grey)), Unlock, Flip, Ticks(20),
		Ticks(20), Lock, Unlock, Yield,
	};
	EXPECT_EQ(Run({0, 0, 20, 20}, {{0x5000}, {}}), expected);
}

TEST_F(DisplayThread, FailedLockLeavesTheBatchForTheNextTurn)
{
	BufToRead->insert(0x0100);
	LockFailures = 1;
	std::vector<std::string> expected = {
		Ticks(0), Ticks(0), "lockR failed", Yield,
		Ticks(0), Lock, Held(Fill(2, 0, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(2, 0, 2, 2, Grey)), Unlock, Flip, Ticks(20),
	};
	EXPECT_EQ(Run({0, 0, 0, 20}, {{}}), expected);
}

// The heartbeat changes when more than 30 ms, as an unsigned 32-bit
// difference, have passed since the last tick.
struct BeatCase {
	Uint32 last_tick, reading;
	bool changes;
};

void PrintTo(const BeatCase &c, std::ostream *os)
{
	*os << "last tick " << c.last_tick << ", reading " << c.reading;
}

class DisplayHeartbeat : public DisplayThread, public ::testing::WithParamInterface<BeatCase> {};

TEST_P(DisplayHeartbeat, ChangesOnlyAfterMoreThan30Ms)
{
	const BeatCase c = GetParam();
	std::vector<std::string> expected = {Ticks(c.last_tick), Ticks(c.reading)};
	if (c.changes)
		expected.insert(expected.end(), {Fill(502, 502, 10, 10, White), Flip, Ticks(c.reading + 1)});
	expected.insert(expected.end(), {Lock, Unlock, Yield});
	EXPECT_EQ(Run({c.last_tick, c.reading, c.reading + 1}, {{}}), expected);
}

INSTANTIATE_TEST_SUITE_P(Differences, DisplayHeartbeat, ::testing::Values(
	BeatCase{1000, 1030, false},
	BeatCase{1000, 1031, true},
	BeatCase{0xFFFFFFFAu, 24, false},   // across the wrap: 30 ms
	BeatCase{0xFFFFFFFAu, 25, true}     // across the wrap: 31 ms
), [](const ::testing::TestParamInfo<BeatCase> &info) {
	return "From" + std::to_string(info.param.last_tick) + "To" + std::to_string(info.param.reading);
});

TEST_F(DisplayThread, HeartbeatAlternatesAndCountsFromTheReadingAfterTheFlip)
{
	// The change at 31 ms is flipped and then the clock reads 40: at 70 no
	// change yet (30 ms), at 71 the second change, black.
	std::vector<std::string> expected = {
		Ticks(0),
		Ticks(31), Fill(502, 502, 10, 10, White), Flip, Ticks(40), Lock, Unlock, Yield,
		Ticks(70), Lock, Unlock, Yield,
		Ticks(71), Fill(502, 502, 10, 10, Black), Flip, Ticks(72), Lock, Unlock, Yield,
	};
	EXPECT_EQ(Run({0, 31, 40, 70, 71, 72}, {{}, {}, {}}), expected);
}

TEST_F(DisplayThread, StopDuringTheWaitCompletesTheTurn)
{
	StopInWait = true;
	std::vector<std::string> expected = {
		Ticks(0), Ticks(0), Lock, Held(Fill(160, 0, 2, 2, White)), Held(Flip), Held("delay 20"),
		Held(Fill(160, 0, 2, 2, Grey)), Unlock, Flip, Ticks(25),
	};
	EXPECT_EQ(Run({0, 0, 25}, {{0x5000}, {0x0001}}), expected);
	EXPECT_EQ(out.str(), Start + Stop);
	EXPECT_TRUE(BufToRead->empty());
}

class DisplayNotRunning : public DisplayThread, public ::testing::WithParamInterface<int32_t> {};

TEST_P(DisplayNotRunning, FlagOtherThanOneAtStartOnlyWritesBothLines)
{
	RunUIHandler = GetParam();
	BufToRead->insert(0x5000);
	for (const std::string &event : Run({1000}, {}))
		EXPECT_EQ(event.rfind("ticks ", 0), 0u) << "not a clock reading: " << event;
	EXPECT_EQ(out.str(), Start + Stop);
	EXPECT_EQ(BufToRead->size(), 1u);
	ExpectPicture([](int, int) { return Black; });
}

INSTANTIATE_TEST_SUITE_P(Flags, DisplayNotRunning, ::testing::Values(0, 2, -1),
	[](const ::testing::TestParamInfo<int32_t> &info) {
		return info.param < 0 ? "Minus" + std::to_string(-info.param) : std::to_string(info.param);
	});

} // namespace
