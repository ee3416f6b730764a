// The shared objects of the port activity store, and their set-up and release.
#include "store/port_store.h"

#include <cstring>

// Holds the state the worker threads share: both buffer pointers and both locks are null until
// PrepareStore has run, so no worker may start before it.
PortSet PortSetA;
PortSet PortSetB;
PortSet *BufToWrite = nullptr;
PortSet *BufToRead = nullptr;
SDL_mutex *BufToWriteMutex = nullptr;
SDL_mutex *BufToReadMutex = nullptr;
uint64_t PortHits[65536];

std::atomic<int32_t> RunEventLoop{1};
std::atomic<int32_t> RunPacketNabber{1};
std::atomic<int32_t> RunUIHandler{1};
std::atomic<int32_t> RunSwingBuffers{1};

bool PrepareStore()
{
	memset(PortHits, 0, sizeof PortHits);
	// Only the pointers are reset; keys already in either set would stay.
	BufToWrite = &PortSetA;
	BufToRead = &PortSetB;
	BufToWriteMutex = SDL_CreateMutex();
	BufToReadMutex = SDL_CreateMutex();
	// Both creations are tried even if the first fails, so false can still leave one lock for
	// DestroyStoreLocks to release.
	return BufToWriteMutex != nullptr && BufToReadMutex != nullptr;
}

void DestroyStoreLocks()
{
	SDL_DestroyMutex(BufToReadMutex);
	BufToReadMutex = nullptr;
	SDL_DestroyMutex(BufToWriteMutex);
	BufToWriteMutex = nullptr;
}
