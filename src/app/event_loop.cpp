// The main thread's event loop.
#include "app/app.h"
#include "app/ending.h"
#include "app/video_lock.h"
#include "store/port_store.h"

#include <SDL/SDL.h>

#include <cstdio>

void PollEvents()
{
	SDL_Event event;

	while (RunEventLoop == 1) {
		ParkIfEnding();
		LockVideo();
		int got = SDL_PollEvent(&event);
		UnlockVideo();
		if (got != 1)
			continue;

		switch (event.type) {
		case SDL_MOUSEMOTION:
			printf("Mouse moved by %d,%d to (%d,%d).\n",
			       (int)event.motion.xrel, (int)event.motion.yrel,
			       (int)event.motion.x, (int)event.motion.y);
			break;
		case SDL_MOUSEBUTTONDOWN:
			printf("Mouse button %d pressed at (%d,%d).\n",
			       (int)event.button.button,
			       (int)event.button.x, (int)event.button.y);
			break;
		case SDL_QUIT:
			printf("SDL_QUIT signal received.\n");
			RunEventLoop = 0;
			break;
		case SDL_SYSWMEVENT:
			printf("SDL_SYSWMEVENT signal received.\n");
			break;
		case SDL_VIDEOEXPOSE:
			printf("SDL_VIDEOEXPOSE signal received.\n");
			break;
		default:
			break;
		}
	}
}
