#include "base/video_lock.h"

#include <atomic>
#include <mutex>

static std::mutex VideoLock;
static thread_local bool Inside = false;

// Threads between the start of LockVideo and getting the lock.
static std::atomic<int> Waiting{0};

void LockVideo()
{
	Waiting++;
	VideoLock.lock();
	Waiting--;
	Inside = true;
}

void UnlockVideo()
{
	Inside = false;
	VideoLock.unlock();
}

bool InVideoCall()
{
	return Inside;
}

int WaitingForVideo()
{
	return Waiting;
}
