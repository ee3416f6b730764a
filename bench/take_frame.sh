#!/bin/sh
# Builds the frame benchmark in its own build folder and prints its figures:
# the time of TakeFrame for one IPv4 frame and for one skipped frame, on every
# link type the capture reads. Extra arguments go to the benchmark program
# (e.g. --benchmark_repetitions=5).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

for pkg in libbenchmark-dev libsdl1.2-compat-dev libpcap-dev libcap-dev; do
	dpkg -s "$pkg" >/dev/null 2>&1 ||
		{ echo "bench/take_frame.sh needs $pkg: apt-get install $pkg" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target take_frame_bench >/dev/null

echo "machine: $(nproc) processors, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "frames of 60 bytes; an IPv4 frame's key is already in the write buffer"
"$build/bench/take_frame_bench" "$@"
