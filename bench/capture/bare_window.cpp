// A bare window for the capture benchmark's memory baseline: the same
// 512x512, 32-bit, double-buffered SDL 1.2 video mode as Tarnwick, flipped
// once so that it is shown, and nothing else. It writes "ready" once the
// window is up and waits for SDL_QUIT (closing the window, or SIGTERM/SIGINT,
// which SDL turns into SDL_QUIT).
#include <SDL/SDL.h>

#include <cstdio>

int main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) == -1) {
		std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
		return 1;
	}
	atexit(SDL_Quit);
	SDL_Surface *screen = SDL_SetVideoMode(512, 512, 32, SDL_HWSURFACE | SDL_DOUBLEBUF);
	if (screen == nullptr) {
		std::fprintf(stderr, "SDL_SetVideoMode failed: %s\n", SDL_GetError());
		return 1;
	}
	SDL_WM_SetCaption("bare window", "bare window");
	SDL_Flip(screen);
	std::printf("ready\n");
	std::fflush(stdout);

	SDL_Event event;
	while (SDL_WaitEvent(&event) == 1)
		if (event.type == SDL_QUIT)
			break;
	return 0;
}
