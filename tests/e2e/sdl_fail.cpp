// A test shim, loaded into the real program with LD_PRELOAD, that makes one
// step of the program's start go wrong on request. TARNWICK_SDL_FAIL in the
// environment says which:
//
//   video-mode  SDL_SetVideoMode gives no surface, with the SDL error
//               "sdl_fail: no video mode"
//   thread-N    the Nth call of SDL_CreateThread (counted from 1) creates no
//               thread, with the SDL error "sdl_fail: no thread N"; the other
//               calls create theirs
//
// Anything else, or no TARNWICK_SDL_FAIL at all, leaves SDL alone. SDL's own
// threads are created inside SDL2 and are not counted.
#include <SDL/SDL.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static std::atomic<int> Threads{0};

template <typename T> static T Real(const char *name)
{
	T fn = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
	if (fn == nullptr) {
		fprintf(stderr, "sdl_fail: no %s to forward to\n", name);
		abort();
	}
	return fn;
}

static const char *Mode()
{
	const char *mode = getenv("TARNWICK_SDL_FAIL");
	return mode != nullptr ? mode : "";
}

// The error text that SDL_GetError then gives.
static void SetError(const char *text)
{
	typedef void (*SetErrorFn)(const char *, ...);
	static const SetErrorFn real_set_error = Real<SetErrorFn>("SDL_SetError");
	real_set_error("%s", text);
}

extern "C" SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
	typedef SDL_Surface *(*SetVideoMode)(int, int, int, Uint32);
	static const SetVideoMode real_set_video_mode = Real<SetVideoMode>("SDL_SetVideoMode");

	if (strcmp(Mode(), "video-mode") == 0) {
		SetError("sdl_fail: no video mode");
		return nullptr;
	}
	return real_set_video_mode(width, height, bpp, flags);
}

extern "C" SDL_Thread *SDL_CreateThread(int (*fn)(void *), void *data)
{
	typedef SDL_Thread *(*CreateThread)(int (*)(void *), void *);
	static const CreateThread real_create_thread = Real<CreateThread>("SDL_CreateThread");

	int call = ++Threads;
	char failing[32];
	snprintf(failing, sizeof failing, "thread-%d", call);
	if (strcmp(Mode(), failing) == 0) {
		char text[64];
		snprintf(text, sizeof text, "sdl_fail: no thread %d", call);
		SetError(text);
		return nullptr;
	}
	return real_create_thread(fn, data);
}
