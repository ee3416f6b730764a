// The holder of the capture right: a thread of the program's own, started
// before SDL starts any, that keeps CAP_NET_RAW permitted while the question
// waits, opens the chosen interface with it and ends.
#include "base/capabilities.h"
#include "base/ending.h"
#include "capture/capture.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/prctl.h>

#include <atomic>

// Where the holder stands: none (not started, or it could not be), starting,
// holding the right and waiting for its one request, asked, or done (every
// capability given up, the thread ending).
enum { NoHolder, Starting, Holding, Asked, Done };
static std::atomic<int> HolderState{NoHolder};

// Posted once, by the one request.
static sem_t Asking;

// The request, written by the requester before it posts Asking: the
// interface to open (null: give up without opening) and where libpcap's
// error text goes. The answer, written by the holder before it is Done.
static const char *AskedName = nullptr;
static char *AskedErrbuf = nullptr;
static pcap_t *Opened = nullptr;

static void *HoldCaptureRight(void *data)
{
	(void)data;
	prctl(PR_SET_NAME, "tCaptureRight");
	KeepCaptureRight();
	HolderState = Holding;
	// While it waits, the holder touches nothing that an exit must wait for.
	ThreadEnds();
	while (sem_wait(&Asking) != 0)
		continue;
	// The requester has counted it again (ThreadBegins) until it is done.
	if (AskedName != nullptr) {
		RaiseCaptureRight();
		Opened = pcap_open_live(AskedName, SnapLength, Promiscuous, ReadTimeoutMs, AskedErrbuf);
	}
	DropCapabilities();
	ThreadEnds();
	HolderState = Done;
	return nullptr;
}

// Waits while the holder stands at state (it starts, or opens the
// interface: a few milliseconds), giving the processor up at each turn and
// parking the calling thread as soon as the process begins to end.
static void WaitWhile(int state)
{
	while (HolderState == state) {
		ParkIfEnding();
		sched_yield();
	}
}

bool StartRightHolder()
{
	sem_init(&Asking, 0, 0);
	HolderState = Starting;
	ThreadBegins();
	pthread_t holder;
	if (pthread_create(&holder, nullptr, HoldCaptureRight, nullptr) != 0) {
		ThreadEnds();
		HolderState = NoHolder;
		return false;
	}
	pthread_detach(holder);
	WaitWhile(Starting);
	return true;
}

// Hands the waiting holder its one request and waits until it is done;
// false when no holder waits.
static bool Ask(const char *name, char *errbuf)
{
	int holding = Holding;
	if (!HolderState.compare_exchange_strong(holding, Asked))
		return false;
	AskedName = name;
	AskedErrbuf = errbuf;
	ThreadBegins();
	sem_post(&Asking);
	WaitWhile(Asked);
	return true;
}

pcap_t *OpenWithCaptureRight(const char *name, char *errbuf)
{
	if (Ask(name, errbuf))
		return Opened;
	RaiseCaptureRight();
	pcap_t *handle = pcap_open_live(name, SnapLength, Promiscuous, ReadTimeoutMs, errbuf);
	DropCapabilities();
	return handle;
}

void GiveUpCaptureRight()
{
	if (!Ask(nullptr, nullptr))
		DropCapabilities();
}
