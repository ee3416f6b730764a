// The calling thread's capabilities, through the real libcap. Each case runs
// on a thread of its own, whose capability sets are its own, starting from
// the sets a binary with cap_net_raw=p gives, root's, or none. Needs root to
// set up those sets. libcap's cap_init and cap_set_proc can be made to fail
// (wrapped at link time).
#include "base/capabilities.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

// The libcap call that fails with errno FailErrno, by name; none when null.
static const char *Failing = nullptr;
static int FailErrno = 0;

extern "C" cap_t __real_cap_init();
extern "C" int __real_cap_set_proc(cap_t caps);

extern "C" cap_t __wrap_cap_init()
{
	if (Failing != nullptr && strcmp(Failing, "cap_init") == 0) {
		errno = FailErrno;
		return nullptr;
	}
	return __real_cap_init();
}

extern "C" int __wrap_cap_set_proc(cap_t caps)
{
	if (Failing != nullptr && strcmp(Failing, "cap_set_proc") == 0) {
		errno = FailErrno;
		return -1;
	}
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

struct StartCase {
	const char *name;
	const char *start;        // cap_from_text form; null: root's own sets
	Sets forStart;            // after KeepStartRights
	unsigned long bounding;   // after KeepStartRights; 0: unchanged
	Sets forCapture;          // after KeepCaptureRight
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class StartRights : public ::testing::TestWithParam<StartCase> {};

// Before SDL starts its threads, root keeps the capture right (permitted)
// and the right to read files; the capture thread then gets the capture
// right alone. A binary with cap_net_raw=p run by a user keeps what it has.
TEST_P(StartRights, NarrowedBeforeSdlThenToTheCaptureRight)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a thread's capabilities needs root";
	const StartCase &c = GetParam();
	bool started = false;
	unsigned long bounding = ThreadSet("CapBnd:"), boundingForStart = 0;
	Sets forStart = {}, forCapture = {};
	std::thread([&] {
		started = c.start == nullptr || Start(c.start);
		KeepStartRights();
		forStart = ThreadSets();
		boundingForStart = ThreadSet("CapBnd:");
		KeepCaptureRight();
		forCapture = ThreadSets();
	}).join();
	ASSERT_TRUE(started);
	EXPECT_EQ(forStart.permitted, c.forStart.permitted);
	EXPECT_EQ(forStart.effective, c.forStart.effective);
	EXPECT_EQ(boundingForStart, c.bounding != 0 ? c.bounding : bounding);
	EXPECT_EQ(forCapture.permitted, c.forCapture.permitted);
	EXPECT_EQ(forCapture.effective, c.forCapture.effective);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartRights,
    ::testing::Values(
        StartCase{"Root", nullptr, {NetRaw | ReadSearch, ReadSearch}, NetRaw | ReadSearch,
                  {NetRaw, 0}},
        StartCase{"PermittedOnly", "cap_net_raw=p", {NetRaw, 0}, 0, {NetRaw, 0}}),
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

} // namespace
