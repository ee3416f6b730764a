// A test shim, loaded into the real program with LD_PRELOAD, that runs a
// program from inside SDL_Init, as libdbus runs dbus-launch there when no
// session bus is known: before SDL_Init goes on, it forks, execs the program
// that TARNWICK_SDL_INIT_RUNS names (an absolute path) with
// TARNWICK_SDL_INIT_ARG as its one argument, and waits for it. Without
// TARNWICK_SDL_INIT_RUNS it leaves SDL_Init alone.
#include <SDL/SDL.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int SDL_Init(Uint32 flags)
{
	typedef int (*Init)(Uint32);
	Init real_init = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "SDL_Init"));
	if (real_init == nullptr) {
		fprintf(stderr, "exec_in_sdl_init: no SDL_Init to forward to\n");
		abort();
	}
	const char *program = getenv("TARNWICK_SDL_INIT_RUNS");
	const char *arg = getenv("TARNWICK_SDL_INIT_ARG");
	if (program != nullptr) {
		pid_t child = fork();
		if (child == 0) {
			execl(program, program, arg, (char *)nullptr);
			_exit(127);
		}
		int status;
		while (child > 0 && waitpid(child, &status, 0) < 0)
			continue;
	}
	return real_init(flags);
}
