// The calling thread's capture right, through the real libcap. Each case runs
// on a thread of its own, whose capability sets are its own, starting from
// the sets a binary with cap_net_raw=p gives, or from none. Needs root to set
// up those sets.
#include "base/capabilities.h"

#include <gtest/gtest.h>

#include <sys/capability.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

const unsigned long NetRaw = 1ul << CAP_NET_RAW;

struct Sets {
	unsigned long permitted, effective;
};

// The calling thread's sets, as the kernel reports them.
Sets ThreadSets()
{
	std::ifstream status("/proc/thread-self/status");
	Sets sets = {~0ul, ~0ul};
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("CapPrm:", 0) == 0)
			sets.permitted = std::stoul(line.substr(7), nullptr, 16);
		else if (line.rfind("CapEff:", 0) == 0)
			sets.effective = std::stoul(line.substr(7), nullptr, 16);
	}
	return sets;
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

} // namespace
