// The calling thread's capabilities, through the real libcap, and the holder
// of the capture right with the real libpcap. Each case runs on a thread of
// its own, whose capability sets, bounding set and secure bits are its own,
// starting from the sets a binary with cap_net_raw=p gives, root's, or none.
// Needs root to set up those sets. libcap's cap_init and cap_set_proc can be
// made to fail (wrapped at link time), after a number of calls that pass.
#include "base/capabilities.h"
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/securebits.h>
#include <pcap/pcap.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The libcap call that fails once with errno FailErrno, by name, after
// Passing more calls of it have passed; none when null. Set before the
// holder is asked, read on the holder's thread.
static std::atomic<const char *> Failing{nullptr};
static std::atomic<int> FailErrno{0};
static std::atomic<int> Passing{0};

extern "C" cap_t __real_cap_init();
extern "C" int __real_cap_set_proc(cap_t caps);

static bool Fails(const char *call)
{
	const char *failing = Failing;
	if (failing == nullptr || strcmp(failing, call) != 0)
		return false;
	if (Passing > 0) {
		Passing--;
		return false;
	}
	Failing = nullptr;
	errno = FailErrno;
	return true;
}

extern "C" cap_t __wrap_cap_init()
{
	if (Fails("cap_init"))
		return nullptr;
	return __real_cap_init();
}

extern "C" int __wrap_cap_set_proc(cap_t caps)
{
	if (Fails("cap_set_proc"))
		return -1;
	return __real_cap_set_proc(caps);
}

namespace {

const unsigned long NetRaw = 1ul << CAP_NET_RAW;
const unsigned long ReadSearch = 1ul << CAP_DAC_READ_SEARCH;

struct Sets {
	unsigned long permitted, effective;
};

// One set of the calling thread ("CapPrm:", ...), as the kernel reports it.
unsigned long ThreadSet(const std::string &name)
{
	std::ifstream status("/proc/thread-self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind(name, 0) == 0)
			return std::stoul(line.substr(name.size()), nullptr, 16);
	return ~0ul;
}

Sets ThreadSets()
{
	return {ThreadSet("CapPrm:"), ThreadSet("CapEff:")};
}

// The ids of this process's tasks named name.
std::vector<std::string> TasksNamed(const char *name)
{
	std::vector<std::string> found;
	DIR *tasks = opendir("/proc/self/task");
	for (dirent *task = tasks != nullptr ? readdir(tasks) : nullptr; task != nullptr;
	     task = readdir(tasks)) {
		std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
		std::string line;
		if (task->d_name[0] != '.' && std::getline(comm, line) && line == name)
			found.push_back(task->d_name);
	}
	if (tasks != nullptr)
		closedir(tasks);
	return found;
}

// The sets of the one task named tCaptureRight; all ones when there is not
// exactly one.
Sets HolderSets()
{
	std::vector<std::string> holder = TasksNamed("tCaptureRight");
	if (holder.size() != 1)
		return {~0ul, ~0ul};
	std::ifstream status("/proc/self/task/" + holder[0] + "/status");
	Sets sets = {~0ul, ~0ul};
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("CapPrm:", 0) == 0)
			sets.permitted = std::stoul(line.substr(7), nullptr, 16);
		if (line.rfind("CapEff:", 0) == 0)
			sets.effective = std::stoul(line.substr(7), nullptr, 16);
	}
	return sets;
}

// Whether the holder's task has gone, waited for up to 60 s: it ends right
// after it has answered.
bool HolderGone()
{
	for (int i = 0; i < 6000 && !TasksNamed("tCaptureRight").empty(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	return TasksNamed("tCaptureRight").empty();
}

// Gives the calling thread exactly the sets described by text.
bool Start(const char *text)
{
	cap_t caps = cap_from_text(text);
	bool done = caps != nullptr && cap_set_proc(caps) == 0;
	cap_free(caps);
	return done;
}

struct RightCase {
	const char *name;
	const char *start;  // cap_from_text form
	Sets raised;        // after RaiseCaptureRight
};

void PrintTo(const RightCase &c, std::ostream *os) { *os << c.name; }

class CaptureRight : public ::testing::TestWithParam<RightCase> {};

TEST_P(CaptureRight, RaisedWhenPermittedThenAllDropped)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	const RightCase &c = GetParam();
	bool started = false;
	Sets raised = {}, dropped = {};
	std::thread([&] {
		started = Start(c.start);
		RaiseCaptureRight();
		raised = ThreadSets();
		DropCapabilities();
		dropped = ThreadSets();
	}).join();
	ASSERT_TRUE(started);
	EXPECT_EQ(raised.permitted, c.raised.permitted);
	EXPECT_EQ(raised.effective, c.raised.effective);
	EXPECT_EQ(dropped.permitted, 0ul);
	EXPECT_EQ(dropped.effective, 0ul);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CaptureRight,
    ::testing::Values(RightCase{"PermittedOnly", "cap_net_raw=p", {NetRaw, NetRaw}},
                      RightCase{"None", "=", {0, 0}},
                      // The test thread (root) narrows itself to some other
                      // capability: that one is never made effective, and
                      // the drop clears it too. No file is given any right.
                      RightCase{"OtherPermitted", "cap_net_admin=p", {1ul << CAP_NET_ADMIN, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// The secure bits that root's start sets where it can.
const int Locked = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED
                   | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE
                   | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;

// The sets of a program that the calling thread runs (through the shell, as
// uid 0 here), as the program reads them from its own status.
Sets ProgramSets()
{
	Sets sets = {~0ul, ~0ul};
	FILE *status = popen("grep -E '^Cap(Prm|Eff):' /proc/self/status", "r");
	char line[128];
	while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
		if (strncmp(line, "CapPrm:", 7) == 0)
			sets.permitted = strtoul(line + 7, nullptr, 16);
		if (strncmp(line, "CapEff:", 7) == 0)
			sets.effective = strtoul(line + 7, nullptr, 16);
	}
	if (status != nullptr)
		pclose(status);
	return sets;
}

// Takes CAP_SETPCAP from the calling thread's bounding set and sets, as
// `setpriv --bounding-set=-setpcap` does for a program run by root.
bool WithoutSetpcap()
{
	cap_value_t setpcap[] = {CAP_SETPCAP};
	cap_t caps = cap_get_proc();
	bool done = caps != nullptr && cap_drop_bound(CAP_SETPCAP) == 0
	            && cap_set_flag(caps, CAP_EFFECTIVE, 1, setpcap, CAP_CLEAR) == 0
	            && cap_set_flag(caps, CAP_PERMITTED, 1, setpcap, CAP_CLEAR) == 0
	            && cap_set_proc(caps) == 0;
	cap_free(caps);
	return done;
}

struct StartCase {
	const char *name;
	bool withoutSetpcap;      // root's own sets and bounding set without CAP_SETPCAP
	const char *start;        // cap_from_text form; null: root's own sets
	Sets forStart;            // after KeepStartRights
	unsigned long bounding;   // after KeepStartRights; 0: unchanged
	int bits;                 // the secure bits after KeepStartRights
	bool programGains;        // a program run then has the whole bounding set
	Sets forHolder;           // after KeepCaptureRight, on a thread born then
	Sets forSdl;              // after KeepReadRight
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class StartRights : public ::testing::TestWithParam<StartCase> {};

// Before SDL starts its threads, root keeps the capture right (permitted)
// and the right to read files, narrows the bounding set to them and locks
// the secure bits, so that a program it runs gains nothing; a thread born
// then (the holder) keeps the capture right alone, and the starting thread
// the right to read files alone. A binary with cap_net_raw=p run by a user
// keeps what it has, and so does a root without CAP_SETPCAP, whose bounding
// set and secure bits stay as they were.
TEST_P(StartRights, NarrowedBeforeSdlThenSplitBetweenTheHolderAndSdl)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	const StartCase &c = GetParam();
	bool started = false;
	unsigned long bounding = 0, boundingForStart = 0;
	int bits = -1;
	Sets forStart = {}, forProgram = {}, forHolder = {}, forSdl = {};
	std::thread([&] {
		started = c.withoutSetpcap ? WithoutSetpcap() : c.start == nullptr || Start(c.start);
		bounding = ThreadSet("CapBnd:");
		KeepStartRights();
		forStart = ThreadSets();
		boundingForStart = ThreadSet("CapBnd:");
		bits = prctl(PR_GET_SECUREBITS);
		forProgram = ProgramSets();
		std::thread([&] {
			KeepCaptureRight();
			forHolder = ThreadSets();
		}).join();
		KeepReadRight();
		forSdl = ThreadSets();
	}).join();
	ASSERT_TRUE(started);
	EXPECT_EQ(forStart.permitted, c.forStart.permitted);
	EXPECT_EQ(forStart.effective, c.forStart.effective);
	EXPECT_EQ(boundingForStart, c.bounding != 0 ? c.bounding : bounding);
	EXPECT_EQ(bits, c.bits);
	EXPECT_EQ(forProgram.permitted, c.programGains ? bounding : 0ul);
	EXPECT_EQ(forProgram.effective, c.programGains ? bounding : 0ul);
	EXPECT_EQ(forHolder.permitted, c.forHolder.permitted);
	EXPECT_EQ(forHolder.effective, c.forHolder.effective);
	EXPECT_EQ(forSdl.permitted, c.forSdl.permitted);
	EXPECT_EQ(forSdl.effective, c.forSdl.effective);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartRights,
    ::testing::Values(
        StartCase{"Root", false, nullptr, {NetRaw | ReadSearch, ReadSearch}, NetRaw | ReadSearch,
                  Locked, false, {NetRaw, 0}, {ReadSearch, ReadSearch}},
        // The test runs as uid 0, whose program gets the bounding set back
        // where no secure bit stops it: a user's would not.
        StartCase{"PermittedOnly", false, "cap_net_raw=p", {NetRaw, 0}, 0, 0, true, {NetRaw, 0},
                  {0, 0}},
        // Root as `setpriv --bounding-set=-setpcap` starts it: neither the
        // bounding set nor the secure bits can change, and a program run
        // as uid 0 gets every capability of the bounding set.
        StartCase{"RootWithoutSetpcap", true, nullptr,
                  {NetRaw | ReadSearch, ReadSearch}, 0, 0, true, {NetRaw, 0},
                  {ReadSearch, ReadSearch}}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
	const char *call;
	int error;
	const char *line;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.call; }

class FailedDrop : public ::testing::TestWithParam<FailureCase> {};

// A drop that the system refuses ends the process with its own status and
// one line that says what failed, never silently with the rights kept.
TEST_P(FailedDrop, EndsTheProcessWithItsLine)
{
	const FailureCase &c = GetParam();
	EXPECT_EXIT(
	    {
		    Failing = c.call;
		    FailErrno = c.error;
		    DropCapabilities();
	    },
	    ::testing::ExitedWithCode(CapabilityFailureStatus), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedDrop,
    ::testing::Values(
        FailureCase{"cap_init", ENOMEM,
                    "^Error giving up capabilities: cap_init failed: Cannot allocate memory\n$"},
        FailureCase{"cap_set_proc", EPERM,
                    "^Error giving up capabilities: cap_set_proc failed: "
                    "Operation not permitted\n$"}),
    [](const auto &info) { return std::string(info.param.call); });

// A raise that the system refuses changes nothing: the open then fails with
// libpcap's own message, and the drop after it still works.
TEST(FailedRaise, LeavesTheOpenToFailWithLibpcapsMessage)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	bool started = false;
	Sets raised = {}, dropped = {};
	pcap_t *handle = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	std::thread([&] {
		started = Start("cap_net_raw=p");
		Failing = "cap_set_proc";
		FailErrno = EPERM;
		RaiseCaptureRight();
		Failing = nullptr;
		raised = ThreadSets();
		handle = pcap_open_live("lo", 100, 1, 20, errbuf);
		DropCapabilities();
		dropped = ThreadSets();
	}).join();
	ASSERT_TRUE(started);
	EXPECT_EQ(raised.permitted, NetRaw);
	EXPECT_EQ(raised.effective, 0ul);
	EXPECT_EQ(handle, nullptr);
	if (handle != nullptr)
		pcap_close(handle);
	// libpcap's words differ between its versions.
	EXPECT_EQ(strncmp(errbuf, "lo: ", 4), 0) << errbuf;
	EXPECT_TRUE(strstr(errbuf, "Operation not permitted") != nullptr
	            || strstr(errbuf, "permission") != nullptr)
		<< errbuf;
	EXPECT_EQ(dropped.permitted, 0ul);
}

// libpcap's words for an open refused for want of the right differ between
// its versions.
bool RefusedForTheRight(const char *errbuf)
{
	return strncmp(errbuf, "lo: ", 4) == 0
	       && (strstr(errbuf, "Operation not permitted") != nullptr
	           || strstr(errbuf, "permission") != nullptr);
}

// The holder of the capture right, started by a thread with the sets of a
// binary with cap_net_raw=p that then gives up all it holds, as the main
// thread does: while it waits, the holder keeps the capture right alone,
// permitted only; it opens lo for the asking thread, which holds nothing,
// and its task ends.
TEST(RightHolder, OpensForAThreadThatHoldsNothingThenEnds)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	bool started = false, born = false;
	Sets waiting = {}, asker = {};
	pcap_t *handle = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	std::thread([&] {
		started = Start("cap_net_raw=p");
		born = StartRightHolder();
		DropCapabilities();
		waiting = HolderSets();
		handle = OpenWithCaptureRight("lo", errbuf);
		asker = ThreadSets();
	}).join();
	ASSERT_TRUE(started);
	ASSERT_TRUE(born);
	EXPECT_EQ(waiting.permitted, NetRaw);
	EXPECT_EQ(waiting.effective, 0ul);
	EXPECT_NE(handle, nullptr) << errbuf;
	if (handle != nullptr)
		pcap_close(handle);
	EXPECT_EQ(asker.permitted, 0ul);
	EXPECT_EQ(asker.effective, 0ul);
	EXPECT_TRUE(HolderGone());
}

struct HolderCase {
	const char *name;
	bool givenUp;   // GiveUpCaptureRight before the open
	int passing;    // cap_set_proc calls on the holder that pass before one fails; -1: none fails
};

void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }

class HolderRefuses : public ::testing::TestWithParam<HolderCase> {};

// A holder that has given its right up, or whose raise the system refuses,
// leaves the open to fail with libpcap's message, and its task ends
// holding nothing.
TEST_P(HolderRefuses, TheOpenFailsWithLibpcapsMessage)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	const HolderCase &c = GetParam();
	bool started = false, born = false, gone = false;
	pcap_t *handle = nullptr;
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	std::thread([&] {
		started = Start("cap_net_raw=p");
		born = StartRightHolder();
		DropCapabilities();
		if (c.givenUp) {
			GiveUpCaptureRight();
			gone = HolderGone();
		}
		if (c.passing >= 0) {
			Passing = c.passing;
			FailErrno = EPERM;
			Failing = "cap_set_proc";
		}
		handle = OpenWithCaptureRight("lo", errbuf);
		Failing = nullptr;
	}).join();
	ASSERT_TRUE(started);
	ASSERT_TRUE(born);
	EXPECT_EQ(gone, c.givenUp);
	EXPECT_EQ(handle, nullptr);
	if (handle != nullptr)
		pcap_close(handle);
	EXPECT_TRUE(RefusedForTheRight(errbuf)) << errbuf;
	EXPECT_TRUE(HolderGone());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HolderRefuses,
    ::testing::Values(HolderCase{"GivenUp", true, -1}, HolderCase{"RefusedRaise", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Written by the exit handlers, which only an exit that parked every other
// thread in time runs.
void SayTeardown()
{
	static const char line[] = "teardown\n";
	if (write(2, line, sizeof line - 1) < 0)
		return;
}

// A drop that the system refuses on the holder ends the process as on any
// other thread: with its own status and line, once the thread that waits
// for the holder has parked, so that the exit handlers run.
TEST(RightHolder, FailedDropEndsTheProcessOnceTheAskerHasParked)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the holder needs root's capture right";
	EXPECT_EXIT(
	    {
		    atexit(SayTeardown);
		    StartRightHolder();
		    DropCapabilities();
		    // The raise passes, the drop after the open fails.
		    Passing = 1;
		    FailErrno = EPERM;
		    Failing = "cap_set_proc";
		    char errbuf[PCAP_ERRBUF_SIZE];
		    OpenWithCaptureRight("lo", errbuf);
	    },
	    ::testing::ExitedWithCode(CapabilityFailureStatus),
	    "^Error giving up capabilities: cap_set_proc failed: Operation not permitted\n"
	    "teardown\n$");
}

} // namespace
