// The port activity store: the swap cycle and its locks, the swap thread's
// run and stop, the port set order, the frame counters and the set-up.
//
// SDL_mutexP, SDL_mutexV and SDL_Delay are replaced at link time. The locks
// still lock (through the real calls); every take, release and wait is written
// to a trace, a chosen take can be made to fail, and a wait returns at once
// after running a hook that stands in for the other threads.
#include "app/app.h"
#include "capture/capture.h"
#include "store/port_store.h"

#include <gtest/gtest.h>

#include "console_capture.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One entry per call: "P W" / "V W" for BufToWriteMutex, "P R" / "V R" for
// BufToReadMutex, "P! W" for a take made to fail, "D 300" for a wait.
std::vector<std::string> Trace;
// BufToWrite as it was at each trace entry.
std::vector<PortSet *> WriteAt;
// 1-based number of the SDL_mutexP call to fail; 0: none.
int FailTake = 0;
int Takes = 0;
// Which locks are held right now, and whether a release ever came without a
// matching take.
bool HeldW = false, HeldR = false, StrayRelease = false;
std::function<void()> OnDelay;

const char *LockName(SDL_mutex *m)
{
	if (m == BufToWriteMutex)
		return "W";
	if (m == BufToReadMutex)
		return "R";
	return "?";
}

void Record(const std::string &what)
{
	Trace.push_back(what);
	WriteAt.push_back(BufToWrite);
}

} // namespace

extern "C" {
int __real_SDL_mutexP(SDL_mutex *m);
int __real_SDL_mutexV(SDL_mutex *m);

int __wrap_SDL_mutexP(SDL_mutex *m)
{
	if (++Takes == FailTake) {
		Record(std::string("P! ") + LockName(m));
		return -1;
	}
	Record(std::string("P ") + LockName(m));
	int r = __real_SDL_mutexP(m);
	(m == BufToWriteMutex ? HeldW : HeldR) = true;
	return r;
}

int __wrap_SDL_mutexV(SDL_mutex *m)
{
	Record(std::string("V ") + LockName(m));
	bool &held = (m == BufToWriteMutex ? HeldW : HeldR);
	if (!held)
		StrayRelease = true;
	held = false;
	return __real_SDL_mutexV(m);
}

void __wrap_SDL_Delay(Uint32 ms)
{
	Record("D " + std::to_string(ms));
	if (OnDelay)
		OnDelay();
}
}

namespace {

typedef std::vector<std::string> Steps;

// A look at the write buffer, a look at the read buffer, and an exchange.
const Steps LookW = {"P W", "V W"};
const Steps LookR = {"P R", "V R"};
const Steps Exchange = {"P W", "P R", "V R", "V W"};

Steps Join(std::initializer_list<Steps> parts)
{
	Steps all;
	for (const Steps &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

std::vector<PortKey> Keys(const PortSet &s)
{
	return std::vector<PortKey>(s.begin(), s.end());
}

class StoreTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(PrepareStore());
		PortSetA.clear();
		PortSetB.clear();
		RunEventLoop = 1;
		RunPacketNabber = 1;
		RunUIHandler = 1;
		RunSwingBuffers = 1;
		Trace.clear();
		WriteAt.clear();
		FailTake = 0;
		Takes = 0;
		HeldW = HeldR = StrayRelease = false;
		OnDelay = nullptr;
	}

	void TearDown() override
	{
		OnDelay = nullptr;
		DestroyStoreLocks();
		PortSetA.clear();
		PortSetB.clear();
		RunSwingBuffers = 1;
	}

	StreamCapture out_{stdout};
};

// The test names carry "store" so that the store's tests can be picked out
// by name.
using store = StoreTest;

// ---- one swap cycle ----------------------------------------------------

struct CycleCase {
	const char *name;
	std::vector<PortKey> write_keys;
	std::vector<PortKey> read_keys;
	bool handover;
	Steps trace;
};

void PrintTo(const CycleCase &c, std::ostream *os)
{
	*os << c.name;
}

class SwapCycleTest : public StoreTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(SwapCycleTest, HandsOverOnlyAFilledWriteBufferToAnEmptyReadBuffer)
{
	const CycleCase &c = GetParam();
	PortSetA.insert(c.write_keys.begin(), c.write_keys.end());
	PortSetB.insert(c.read_keys.begin(), c.read_keys.end());
	// The node that holds the smallest key: after a handover the read
	// buffer must still hold this very node, not a copy of the key.
	const PortKey *first = PortSetA.empty() ? nullptr : &*PortSetA.begin();

	EXPECT_EQ(SwapCycle(), c.handover);

	EXPECT_EQ(Trace, c.trace);
	EXPECT_FALSE(HeldW || HeldR);
	// Nothing is added, removed or moved between the two sets.
	EXPECT_EQ(Keys(PortSetA), c.write_keys);
	EXPECT_EQ(Keys(PortSetB), c.read_keys);
	if (c.handover) {
		EXPECT_EQ(BufToRead, &PortSetA);
		EXPECT_EQ(BufToWrite, &PortSetB);
		EXPECT_EQ(&*BufToRead->begin(), first);
	} else {
		EXPECT_EQ(BufToWrite, &PortSetA);
		EXPECT_EQ(BufToRead, &PortSetB);
	}
}

INSTANTIATE_TEST_SUITE_P(store, SwapCycleTest,
	::testing::Values(
		CycleCase{"BothEmpty", {}, {}, false, LookW},
		CycleCase{"WriteFilledReadEmpty", {3, 80, 0xFFFF}, {}, true,
			Join({LookW, LookR, Exchange})},
		CycleCase{"ReadNotYetEmptied", {80}, {80, 443}, false, Join({LookW, LookR})},
		CycleCase{"WriteEmptyReadFull", {}, {443}, false, LookW}),
	[](const ::testing::TestParamInfo<CycleCase> &info) { return std::string(info.param.name); });

TEST_F(store, HandoverExchangesThePointersWhileHoldingBothLocks)
{
	PortSetA.insert(80);

	ASSERT_TRUE(SwapCycle());

	// Each look holds its lock alone; the exchange takes the write lock, then
	// the read lock, and releases them in the reverse order.
	ASSERT_EQ(Trace, Join({LookW, LookR, Exchange}));
	// The write pointer is unchanged up to and including the second take of
	// the exchange, and already exchanged when the first lock is released.
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(WriteAt[i], &PortSetA) << "at step " << i << " (" << Trace[i] << ")";
	EXPECT_EQ(WriteAt[6], &PortSetB);
	EXPECT_EQ(WriteAt[7], &PortSetB);
}

// A lock that cannot be taken stops the cycle: no exchange, and every lock
// that was taken is released again.
class FailedTakeTest : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedTakeTest, LeavesThePointersAndReleasesWhatWasTaken)
{
	PortSetA.insert(80);
	FailTake = GetParam();

	EXPECT_FALSE(SwapCycle());

	EXPECT_EQ(BufToWrite, &PortSetA);
	EXPECT_EQ(BufToRead, &PortSetB);
	EXPECT_EQ(Keys(PortSetA), std::vector<PortKey>{80});
	EXPECT_TRUE(PortSetB.empty());
	EXPECT_FALSE(HeldW || HeldR) << ::testing::PrintToString(Trace);
	EXPECT_FALSE(StrayRelease) << ::testing::PrintToString(Trace);
}

// Takes 1 and 2 are the looks, 3 and 4 the two takes of the exchange.
INSTANTIATE_TEST_SUITE_P(store, FailedTakeTest, ::testing::Values(1, 2, 3, 4));

// ---- the swap thread ----------------------------------------------------

class NotRunningTest : public StoreTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NotRunningTest, ThreadStopsAtOnceWithoutACycle)
{
	RunSwingBuffers = GetParam();
	PortSetA.insert(80);
	// Should a cycle run all the same, it ends the thread at its wait
	// instead of looping for good.
	OnDelay = [] { RunSwingBuffers = 0; };

	EXPECT_EQ(tSwingBuffers(nullptr), 0);

	EXPECT_EQ(out_.str(), "Shutting down tSwingBuffers().\n");
	EXPECT_TRUE(Trace.empty()) << ::testing::PrintToString(Trace);
	EXPECT_EQ(BufToWrite, &PortSetA);
}

INSTANTIATE_TEST_SUITE_P(store, NotRunningTest, ::testing::Values(0, 2, -1));

// The flag is cleared during the n-th wait. Meanwhile the display thread
// empties the read buffer and the capture thread adds a key at every wait, so
// every cycle that runs hands over.
class StopDuringWaitTest : public StoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringWaitTest, ThreadEndsAfterThatWait)
{
	const int stop_at = GetParam();
	int waits = 0;
	PortSetA.insert(1);
	OnDelay = [&] {
		BufToRead->clear();
		BufToWrite->insert(PortKey(100 + waits));
		if (++waits == stop_at)
			RunSwingBuffers = 0;
	};

	EXPECT_EQ(tSwingBuffers(nullptr), 0);

	// The first cycle starts without a wait; every cycle ends with one.
	const Steps cycle = Join({LookW, LookR, Exchange, {"D 300"}});
	Steps expected;
	for (int i = 0; i < stop_at; i++)
		expected = Join({expected, cycle});
	EXPECT_EQ(Trace, expected);
	EXPECT_EQ(out_.str(), "Shutting down tSwingBuffers().\n");
	// An odd number of handovers leaves the pointers exchanged.
	EXPECT_EQ(BufToWrite, stop_at % 2 ? &PortSetB : &PortSetA);
}

INSTANTIATE_TEST_SUITE_P(store, StopDuringWaitTest, ::testing::Values(1, 2));

// ---- port sets, counters, set-up ----------------------------------------

TEST_F(store, PortSetVisitsKeysInUnsignedOrder)
{
	for (PortKey k : {0x0001, 0x8000, 0xFFFF, 0x0000})
		PortSetA.insert(k);

	EXPECT_EQ(Keys(PortSetA), (std::vector<PortKey>{0x0000, 0x0001, 0x8000, 0xFFFF}));
}

TEST_F(store, PortSetHoldsAllKeysOnce)
{
	for (uint32_t k = 0; k <= 0xFFFF; k++)
		PortSetA.insert(PortKey(k));
	PortSetA.insert(0x5000);

	EXPECT_EQ(PortSetA.size(), 65536u);
}

TEST_F(store, CountPast32BitsIsReportedWhole)
{
	// A 38-byte IPv4 frame whose port key is 0x1234 (byte 36 low, 37 high).
	u_char frame[38] = {};
	frame[12] = 0x08;
	frame[13] = 0x00;
	frame[36] = 0x34;
	frame[37] = 0x12;
	struct pcap_pkthdr header = {};
	header.caplen = header.len = sizeof frame;
	PortHits[0x1234] = 4294967294u; // 2^32 - 2

	for (int i = 0; i < 3; i++)
		TakeFrame(*FrameFormatOf(DLT_EN10MB), &header, frame);
	PrintExitReport();

	// Three frame marks, the key in the write buffer, and its count, 2^32 + 1.
	EXPECT_EQ(out_.str(), "ccc\n\n"
	                      "BufToWrite Size: 1\nContents of BufToWrite: \n4660 \n\n"
	                      "\n\n"
	                      "4660: 4294967297\n");
}

TEST_F(store, PrepareStoreResetsCountersPointersAndLocks)
{
	DestroyStoreLocks();
	PortHits[0] = 5;
	PortHits[0x5000] = 1;
	PortHits[65535] = 4294967295u;
	BufToWrite = &PortSetB;
	BufToRead = &PortSetA;

	ASSERT_TRUE(PrepareStore());

	EXPECT_TRUE(std::all_of(std::begin(PortHits), std::end(PortHits), [](uint64_t n) { return n == 0; }));
	EXPECT_EQ(BufToWrite, &PortSetA);
	EXPECT_EQ(BufToRead, &PortSetB);
	ASSERT_NE(BufToWriteMutex, nullptr);
	ASSERT_NE(BufToReadMutex, nullptr);
	EXPECT_NE(BufToWriteMutex, BufToReadMutex);
	// Both locks work, and can be held together.
	EXPECT_EQ(SDL_mutexP(BufToWriteMutex), 0);
	EXPECT_EQ(SDL_mutexP(BufToReadMutex), 0);
	EXPECT_EQ(SDL_mutexV(BufToReadMutex), 0);
	EXPECT_EQ(SDL_mutexV(BufToWriteMutex), 0);
}

} // namespace
