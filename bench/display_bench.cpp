// Times the display thread's turns: the real tUIHandler body, run on this
// thread against a real 512 by 512, 32 bits per pixel surface, and one
// SDL_Flip of that surface alone. The video driver is SDL's choice, or the
// one SDL_VIDEODRIVER names (bench/display.sh runs "dummy", a surface with no
// window, and "x11"); on X11 named there the screen is presented as Tarnwick
// presents it, through SDL's software framebuffer, unless SDL_RENDER_DRIVER
// or SDL_FRAMEBUFFER_ACCELERATION say otherwise, and scaled as Tarnwick scales
// it when SDL12COMPAT_WINDOW_SCALING asks for it, with nearest scaling
// unless SDL12COMPAT_SCALE_METHOD says otherwise. (The desktop's own scale
// is not looked for: bench/display.sh names the scale.)
//
// Two link-time wraps steer the runs and change nothing else: SDL_mutexV
// counts the turns (every turn releases the read lock once) and clears
// RunUIHandler after the chosen number, and SDL_Delay skips the 20 ms wait
// when a benchmark asks for the turn without it. Each timed call of
// tUIHandler also writes its two console lines, into a stream that drops
// them, and reads the clock once before its first turn.
#include "display/ui_handler.h"
#include "store/port_store.h"

#include <benchmark/benchmark.h>
#include <SDL/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <unistd.h>

static bool SkipWait = false;
static long TurnsLeft = 0;

extern "C" {

void __real_SDL_Delay(Uint32 ms);
int __real_SDL_mutexV(SDL_mutex *mutex);

void __wrap_SDL_Delay(Uint32 ms)
{
	if (!SkipWait)
		__real_SDL_Delay(ms);
}

int __wrap_SDL_mutexV(SDL_mutex *mutex)
{
	int result = __real_SDL_mutexV(mutex);
	if (mutex == BufToReadMutex && --TurnsLeft == 0)
		RunUIHandler = 0;
	return result;
}

} // extern "C"

// Swallows the start and stop lines while a benchmark runs: standard output
// goes to /dev/null until the benchmark function returns. The figures are
// written by the benchmark library between runs, after it.
struct QuietConsole {
	int saved;
	QuietConsole()
	{
		fflush(stdout);
		std::cout.flush();
		saved = dup(STDOUT_FILENO);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		close(null);
	}
	~QuietConsole()
	{
		fflush(stdout);
		std::cout.flush();
		dup2(saved, STDOUT_FILENO);
		close(saved);
	}
};

// Runs tUIHandler for exactly this many turns.
static void RunTurns(long turns)
{
	TurnsLeft = turns;
	RunUIHandler = 1;
	tUIHandler(nullptr);
}

// A batch of n keys spread evenly over the key range (all of them at 65,536).
static PortSet Batch(long n)
{
	PortSet batch;
	for (long i = 0; i < n; i++)
		batch.insert((PortKey)(i * 65536 / n));
	return batch;
}

// One drawing turn: white pass, flip, wait (unless skipped), grey pass,
// emptying the batch, flip. Refilling the batch is not timed.
static void BM_DrawingTurn(benchmark::State &state)
{
	QuietConsole quiet;
	const PortSet batch = Batch(state.range(0));
	SkipWait = state.range(1) == 0;
	for (auto _ : state) {
		state.PauseTiming();
		*BufToRead = batch;
		state.ResumeTiming();
		RunTurns(1);
	}
	SkipWait = false;
}
BENCHMARK(BM_DrawingTurn)
	->ArgNames({"keys", "wait"})
	->Args({1, 1})->Args({1000, 1})->Args({65536, 1})
	->Args({1, 0})->Args({1000, 0})->Args({65536, 0})
	->Unit(benchmark::kMicrosecond)
	->UseRealTime();

// Idle turns back to back, heartbeat changes (about every 31 ms) included:
// the rate at which the thread spins while no batch comes.
static void BM_IdleTurns(benchmark::State &state)
{
	QuietConsole quiet;
	const long turns = 100000;
	BufToRead->clear();
	for (auto _ : state)
		RunTurns(turns);
	state.counters["idle_turns"] = benchmark::Counter(
		(double)(state.iterations() * turns), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleTurns)->Unit(benchmark::kMillisecond)->UseRealTime();

// One flip of the whole screen: on a window, the upload and presentation of
// its 512 by 512 pixels.
static void BM_Flip(benchmark::State &state)
{
	for (auto _ : state)
		SDL_Flip(Screen);
}
BENCHMARK(BM_Flip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Whether an OpenGL library is mapped into this process.
static bool GlMapped()
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line))
		if (line.find("/libGL") != std::string::npos)
			return true;
	return false;
}

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	setenv("SDL12COMPAT_SCALE_METHOD", "nearest", 0);
	// As Tarnwick asks, before SDL_Init (SDL 3 sees nothing set later).
	const char *named = getenv("SDL_VIDEODRIVER");
	if (named != nullptr && strcmp(named, "x11") == 0) {
		setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
		setenv("SDL_RENDER_DRIVER", "software", 0);
		if (strcmp(getenv("SDL_FRAMEBUFFER_ACCELERATION"), "0") == 0
		    && strcmp(getenv("SDL_RENDER_DRIVER"), "software") == 0)
			setenv("SDL_VIDEO_GL_DRIVER", "/dev/null", 0);
	}
	if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) {
		fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
		return 1;
	}
	char driver[32] = "?";
	SDL_VideoDriverName(driver, sizeof driver);
	Screen = SDL_SetVideoMode(512, 512, 32, SDL_HWSURFACE | SDL_DOUBLEBUF);
	if (Screen == nullptr || !PrepareStore()) {
		fprintf(stderr, "no screen or no locks: %s\n", SDL_GetError());
		return 1;
	}
	const char *scale = getenv("SDL12COMPAT_WINDOW_SCALING");
	printf("video driver: %s; presented through %s; window scale %s\n", driver,
	       strcmp(driver, "dummy") == 0 ? "nothing (no window)"
	       : GlMapped()                 ? "OpenGL"
	                                    : "the software framebuffer",
	       scale != nullptr ? scale : "1");
	fflush(stdout);

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	DestroyStoreLocks();
	SDL_Quit();
	return 0;
}
