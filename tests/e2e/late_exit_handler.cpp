// A test preload, loaded into the real program with LD_PRELOAD, that acts
// like a library loaded with the video mode which registers an exit handler
// of its own (as the GL driver and LLVM do): SDL_SetVideoMode registers one
// after the program's, so it runs first. That handler marks the start of the
// teardown with the line
//
//   late_exit_handler: exit handlers begin
//
// on standard error and then takes a while, as a real teardown does. Any SDL
// call that another thread enters after the mark would run under a library
// being torn down: the first such call writes one more line,
//
//   late_exit_handler: SDL_Flip entered during the exit handlers
//
// and every call goes on to the real function.
#include <SDL/SDL.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// How long the handler holds the teardown open: long enough for a thread
// that polls or draws without pause to call SDL many times.
static const unsigned TeardownMs = 300;

// Raised by the handler; the thread that runs the exit handlers.
static std::atomic<int> TornDown{0};
static pthread_t Exiting;
static std::atomic<int> Reported{0};

template <typename T> static T Real(const char *name)
{
	T fn = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
	if (fn == nullptr) {
		fprintf(stderr, "late_exit_handler: no %s to forward to\n", name);
		abort();
	}
	return fn;
}

static void Say(const char *what)
{
	char line[128];
	int n = snprintf(line, sizeof line, "late_exit_handler: %s\n", what);
	ssize_t written = write(2, line, (size_t)n);
	(void)written;
}

static void Check(const char *call)
{
	if (TornDown == 0 || pthread_equal(pthread_self(), Exiting) || Reported.exchange(1) != 0)
		return;
	char what[64];
	snprintf(what, sizeof what, "%s entered during the exit handlers", call);
	Say(what);
}

static void Teardown()
{
	Exiting = pthread_self();
	TornDown = 1;
	Say("exit handlers begin");
	usleep(TeardownMs * 1000);
}

extern "C" SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
	static const auto real = Real<SDL_Surface *(*)(int, int, int, Uint32)>("SDL_SetVideoMode");
	SDL_Surface *screen = real(width, height, bpp, flags);
	atexit(Teardown);
	return screen;
}

extern "C" int SDL_Flip(SDL_Surface *screen)
{
	static const auto real = Real<int (*)(SDL_Surface *)>("SDL_Flip");
	Check("SDL_Flip");
	return real(screen);
}

extern "C" int SDL_FillRect(SDL_Surface *dst, SDL_Rect *rect, Uint32 colour)
{
	static const auto real = Real<int (*)(SDL_Surface *, SDL_Rect *, Uint32)>("SDL_FillRect");
	Check("SDL_FillRect");
	return real(dst, rect, colour);
}

extern "C" int SDL_PollEvent(SDL_Event *event)
{
	static const auto real = Real<int (*)(SDL_Event *)>("SDL_PollEvent");
	Check("SDL_PollEvent");
	return real(event);
}

extern "C" Uint32 SDL_GetTicks(void)
{
	static const auto real = Real<Uint32 (*)(void)>("SDL_GetTicks");
	Check("SDL_GetTicks");
	return real();
}

extern "C" void SDL_Delay(Uint32 ms)
{
	static const auto real = Real<void (*)(Uint32)>("SDL_Delay");
	Check("SDL_Delay");
	real(ms);
}

extern "C" int SDL_mutexP(SDL_mutex *mutex)
{
	static const auto real = Real<int (*)(SDL_mutex *)>("SDL_mutexP");
	Check("SDL_mutexP");
	return real(mutex);
}

extern "C" int SDL_mutexV(SDL_mutex *mutex)
{
	static const auto real = Real<int (*)(SDL_mutex *)>("SDL_mutexV");
	Check("SDL_mutexV");
	return real(mutex);
}
