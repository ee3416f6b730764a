// A test preload, loaded into the real program with LD_PRELOAD, that shows
// whether the process went into SDL's teardown: SDL_Quit, the program's last
// exit handler, writes the line "sdl_quit_mark: SDL_Quit entered" to
// standard error before it does its work.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

extern "C" void SDL_Quit(void)
{
	typedef void (*Quit)(void);
	static const Quit real_quit = reinterpret_cast<Quit>(dlsym(RTLD_NEXT, "SDL_Quit"));

	static const char line[] = "sdl_quit_mark: SDL_Quit entered\n";
	ssize_t written = write(2, line, sizeof line - 1);
	(void)written;
	if (real_quit == nullptr)
		abort();
	real_quit();
}
