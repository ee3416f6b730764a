#!/bin/sh
# Builds the display benchmark in its own build folder and prints its figures:
# the time of one drawing turn of the display thread with 1, 1,000 and 65,536
# keys, with and without the turn's 20 ms wait, and the rate of idle turns.
# Extra arguments go to the benchmark program (e.g. --benchmark_repetitions=3).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

for pkg in libbenchmark-dev libsdl1.2-compat-dev libpcap-dev; do
	dpkg -s "$pkg" >/dev/null 2>&1 ||
		{ echo "bench/display.sh needs $pkg: apt-get install $pkg" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target display_bench >/dev/null

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "surface: 512x512x32 from SDL's dummy video driver"
echo "wait:1 = the real turn with its SDL_Delay(20); wait:0 = the same turn with the wait skipped"
"$build/bench/display_bench" "$@"
