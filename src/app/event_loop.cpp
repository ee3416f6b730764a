// The main thread's event loop.
#include "app/app.h"
#include "base/console.h"
#include "base/ending.h"
#include "base/video_lock.h"
#include "store/port_store.h"

#include <SDL/SDL.h>

#include <sched.h>

void PollEvents()
{
	SDL_Event event;

	while (RunEventLoop == 1) {
		ParkIfEnding();
		LockVideo();
		int got = SDL_PollEvent(&event);
		UnlockVideo();
		// No event: poll again at once, but first let any other thread that
		// is ready to run have this processor. The loop never sleeps, so on
		// an idle machine it still polls without pause; on a busy one it no
		// longer holds the processor against the user's work and the other
		// threads of this program.
		if (got != 1) {
			sched_yield();
			continue;
		}

		switch (event.type) {
		case SDL_MOUSEMOTION:
			Say(stdout, "Mouse moved by %d,%d to (%d,%d).\n",
			    (int)event.motion.xrel, (int)event.motion.yrel,
			    (int)event.motion.x, (int)event.motion.y);
			break;
		case SDL_MOUSEBUTTONDOWN:
			Say(stdout, "Mouse button %d pressed at (%d,%d).\n",
			    (int)event.button.button,
			    (int)event.button.x, (int)event.button.y);
			break;
		case SDL_QUIT:
			Say(stdout, "SDL_QUIT signal received.\n");
			RunEventLoop = 0;
			break;
		case SDL_SYSWMEVENT:
			Say(stdout, "SDL_SYSWMEVENT signal received.\n");
			break;
		case SDL_VIDEOEXPOSE:
			Say(stdout, "SDL_VIDEOEXPOSE signal received.\n");
			break;
		default:
			break;
		}
	}
}
