#!/bin/sh
# Builds the display benchmark in its own build folder and prints its figures:
# the time of one drawing turn of the display thread with 1, 1,000 and 65,536
# keys, with and without the turn's 20 ms wait, the time of one flip of the
# 512x512 screen, and the rate of idle turns. It runs them on SDL's dummy
# driver, then in a real window on an Xvfb of its own: presented as Tarnwick
# presents it (SDL's software framebuffer), on the same path at scale 2 (the
# window of a desktop at scale 2, 1024x1024, nearest scaling), and on the
# OpenGL path that a user gets back with SDL_RENDER_DRIVER=opengl.
# Extra arguments go to the benchmark program (e.g. --benchmark_repetitions=3).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

# The runs happen on an X server of the script's own: tests/support/xserver.py
# starts it, runs this script again (with --on-xvfb first) with DISPLAY set to
# it and every SDL and sdl12-compat variable of the caller's environment left
# out, then stops the server.
if [ "${1-}" != --on-xvfb ]; then
	for pkg in libbenchmark-dev libsdl1.2-compat-dev libpcap-dev libcap-dev xvfb python3; do
		dpkg -s "$pkg" >/dev/null 2>&1 ||
			{ echo "bench/display.sh needs $pkg: apt-get install $pkg" >&2; exit 1; }
	done

	cmake -S "$root" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
	cmake --build "$build" -j"$(nproc)" --target display_bench >/dev/null

	# A laptop's HiDPI screen, on which the window at scale 2 fits.
	exec python3 "$root/tests/support/xserver.py" --screen 2880x1800x24 -- \
		sh "$root/bench/display.sh" --on-xvfb "$@"
fi
shift

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "wait:1 = the real turn with its SDL_Delay(20); wait:0 = the same turn with the wait skipped"

echo
echo "=== SDL_VIDEODRIVER=dummy: a 512x512x32 surface, no window"
SDL_VIDEODRIVER=dummy "$build/bench/display_bench" "$@"

echo
echo "=== X11 window on Xvfb $DISPLAY, SDL_VIDEODRIVER=x11 (Tarnwick's path: the software framebuffer)"
SDL_VIDEODRIVER=x11 "$build/bench/display_bench" "$@"
echo
echo "=== X11 window on Xvfb $DISPLAY at scale 2, SDL_VIDEODRIVER=x11 SDL12COMPAT_WINDOW_SCALING=2 (the software framebuffer, nearest scaling)"
SDL_VIDEODRIVER=x11 SDL12COMPAT_WINDOW_SCALING=2 "$build/bench/display_bench" "$@"
echo
echo "=== X11 window on Xvfb $DISPLAY, SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl (the OpenGL path)"
SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl "$build/bench/display_bench" "$@"
