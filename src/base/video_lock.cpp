#include "base/video_lock.h"

#include <mutex>

static std::mutex VideoLock;
static thread_local bool Inside = false;

void LockVideo()
{
	VideoLock.lock();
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
