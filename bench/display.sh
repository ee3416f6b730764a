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

for pkg in libbenchmark-dev libsdl1.2-compat-dev libpcap-dev libcap-dev xvfb; do
	dpkg -s "$pkg" >/dev/null 2>&1 ||
		{ echo "bench/display.sh needs $pkg: apt-get install $pkg" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target display_bench >/dev/null

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "wait:1 = the real turn with its SDL_Delay(20); wait:0 = the same turn with the wait skipped"

# Every SDL and sdl12-compat variable of the caller's environment is left out.
clean() {
	env $(env | sed -n 's/^\(SDL[A-Za-z0-9_]*\)=.*/-u \1/p') "$@"
}

echo
echo "=== SDL_VIDEODRIVER=dummy: a 512x512x32 surface, no window"
clean SDL_VIDEODRIVER=dummy "$build/bench/display_bench" "$@"

# An X server of our own; -displayfd writes the display number it took.
fifo=$(mktemp -u)
mkfifo "$fifo"
# A laptop's HiDPI screen, on which the window at scale 2 fits.
Xvfb -displayfd 3 -screen 0 2880x1800x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r number <"$fifo"

echo
echo "=== X11 window on Xvfb :$number, SDL_VIDEODRIVER=x11 (Tarnwick's path: the software framebuffer)"
clean DISPLAY=":$number" SDL_VIDEODRIVER=x11 "$build/bench/display_bench" "$@"
echo
echo "=== X11 window on Xvfb :$number at scale 2, SDL_VIDEODRIVER=x11 SDL12COMPAT_WINDOW_SCALING=2 (the software framebuffer, nearest scaling)"
clean DISPLAY=":$number" SDL_VIDEODRIVER=x11 SDL12COMPAT_WINDOW_SCALING=2 "$build/bench/display_bench" "$@"
echo
echo "=== X11 window on Xvfb :$number, SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl (the OpenGL path)"
clean DISPLAY=":$number" SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=opengl "$build/bench/display_bench" "$@"
