// The display thread. The port map is 256 by 256 cells of 2 by 2 pixels: a
// key's column is its high byte, its row its low byte, so destination port p
// lies in column p mod 256 and row p div 256. A handed-over key flashes white
// for 20 ms, then stays dark grey; nothing is ever wiped.
#include "display/ui_handler.h"
#include "base/console.h"
#include "base/ending.h"
#include "base/video_lock.h"
#include "store/port_store.h"

#include <sched.h>
#include <sys/prctl.h>

SDL_Surface *Screen = nullptr;

static const Uint32 White = 0x00FFFFFF;
static const Uint32 Grey = 0x00404040;

static void Fill(SDL_Rect *rect, Uint32 colour)
{
	LockVideo();
	SDL_FillRect(Screen, rect, colour);
	UnlockVideo();
}

static void Flip()
{
	LockVideo();
	SDL_Flip(Screen);
	UnlockVideo();
}

// Fills the cell of every key of the batch with one colour, smallest key first.
static void PaintBatch(const PortSet &batch, SDL_Rect *cell, Uint32 colour)
{
	for (PortKey key : batch) {
		cell->x = (Sint16)(2 * (key >> 8));
		cell->y = (Sint16)(2 * (key & 0xFF));
		Fill(cell, colour);
	}
}

int tUIHandler(void *data)
{
	(void)data;
	prctl(PR_SET_NAME, "tUIHandler");
	Say(stdout, "Starting up tUIHandler().\n");

	SDL_Rect cell;
	cell.w = 2;
	cell.h = 2;
	SDL_Rect heart;
	heart.x = 502;
	heart.y = 502;
	heart.w = 10;
	heart.h = 10;
	Uint32 heart_colour = White;
	Uint32 last_tick = SDL_GetTicks();

	while (RunUIHandler == 1) {
		ParkIfEnding();

		// Heartbeat: white, black, white, ... each after more than 30 ms.
		if ((Uint32)(SDL_GetTicks() - last_tick) > 30) {
			Fill(&heart, heart_colour);
			heart_colour ^= 0x00FFFFFF;
			Flip();
			last_tick = SDL_GetTicks();
		}

		// Nothing to draw: the next turn follows at once, but first any other
		// thread that is ready to run may have this processor. The loop never
		// sleeps, so on an idle machine it still keeps one processor busy; on
		// a busy one it no longer holds it against the user's work and the
		// capture thread. A lock that cannot be taken leaves the buffer alone
		// this turn.
		if (SDL_mutexP(BufToReadMutex) != 0) {
			sched_yield();
			continue;
		}
		if (BufToRead->empty()) {
			SDL_mutexV(BufToReadMutex);
			sched_yield();
			continue;
		}

		PaintBatch(*BufToRead, &cell, White);
		Flip();
		SDL_Delay(20);
		PaintBatch(*BufToRead, &cell, Grey);
		BufToRead->clear();
		SDL_mutexV(BufToReadMutex);
		Flip();
		last_tick = SDL_GetTicks();
	}

	Say(stdout, "Shutting down tUIHandler().\n");
	ThreadEnds();
	return 0;
}
