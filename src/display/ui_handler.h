// The display thread: paints each handed-over batch of port keys on the port
// map and blinks the heartbeat square.
#pragma once

#include <SDL/SDL.h>

// The 512 by 512, 32 bits per pixel window surface. Set by the main thread
// before the display thread starts; drawn on only by the display thread,
// each fill and flip inside LockVideo and UnlockVideo.
extern SDL_Surface *Screen;

// The display thread's body: turns while RunUIHandler equals 1. Returns 0.
// Names its thread tUIHandler.
int tUIHandler(void *data);
