// The swap thread: hands a filled write buffer over to the display thread by
// exchanging the two buffer pointers. No key is ever copied.
#include "base/console.h"
#include "base/ending.h"
#include "store/port_store.h"

#include <sys/prctl.h>

#include <utility>

// Whether the set behind *buf holds keys, looked at under its lock alone.
// A lock that cannot be taken counts as "cannot tell", which blocks the
// handover for this cycle; the next cycle tries again.
static bool LookHasKeys(SDL_mutex *lock, PortSet *const *buf, bool *has_keys)
{
	if (SDL_mutexP(lock) != 0)
		return false;
	*has_keys = !(*buf)->empty();
	SDL_mutexV(lock);
	return true;
}

bool SwapCycle()
{
	bool write_has_keys = false;
	bool read_has_keys = true;

	if (!LookHasKeys(BufToWriteMutex, &BufToWrite, &write_has_keys) || !write_has_keys)
		return false;
	if (!LookHasKeys(BufToReadMutex, &BufToRead, &read_has_keys) || read_has_keys)
		return false;

	// Between the looks and here the write buffer can only gain keys and the
	// read buffer stays empty, so the counts need no second look.
	if (SDL_mutexP(BufToWriteMutex) != 0)
		return false;
	if (SDL_mutexP(BufToReadMutex) != 0) {
		SDL_mutexV(BufToWriteMutex);
		return false;
	}
	std::swap(BufToWrite, BufToRead);
	SDL_mutexV(BufToReadMutex);
	SDL_mutexV(BufToWriteMutex);
	return true;
}

int tSwingBuffers(void *data)
{
	(void)data;
	prctl(PR_SET_NAME, "tSwingBuffers");
	while (RunSwingBuffers == 1) {
		ParkIfEnding();
		SwapCycle();
		SDL_Delay(300);
		ParkIfEnding();
	}
	Say(stdout, "Shutting down tSwingBuffers().\n");
	ThreadEnds();
	return 0;
}
