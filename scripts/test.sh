#!/bin/sh
# Installs what the tests need on Debian 12, 13 or testing, builds Tarnwick
# with its tests and runs every test in four builds at once, each in its own
# build folder: a plain build, one under AddressSanitizer with
# UndefinedBehaviorSanitizer, one under ThreadSanitizer, and the fuzzer's.
# Within each, CTest runs its tests side by side. The live capture tests need
# root (they capture in a private network namespace of their own); without it
# they are skipped.
#
# Each suite writes its output to DIR/suite.log; the script prints one line per
# suite, the log of every suite that failed, and a verdict at the end.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/installed.sh

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES="g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap-dev libcap2-bin libx11-dev
	libgtest-dev libxss-dev python3 xvfb xauth xdotool imagemagick x11-utils x11-xserver-utils xsettingsd
	iproute2 util-linux tcpdump clang libclang-rt-dev
	lintian desktop-file-utils appstream dpkg-dev adduser passwd strace sudo"
# apt only when a package is missing; sudo drops variables set in front of
# it, env passes this one on. Where another apt holds the lock, it waits.
if ! installed $PACKAGES; then
	$SUDO apt-get update
	$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y $PACKAGES
fi

CPUS=$(nproc)

# suite DIR CMAKE-OPTION...: configures, builds and runs the tests of one
# build folder, with all output in DIR/suite.log. Its status: 0 if every
# test passed.
suite() {
	dir=$1
	shift
	mkdir -p "$dir"
	{
		cmake -S . -B "$dir" -DTARNWICK_TESTS=ON "$@" &&
			cmake --build "$dir" -j"$CPUS" &&
			ctest --test-dir "$dir" -j"$CPUS" --output-on-failure
	} >"$dir/suite.log" 2>&1 </dev/null
}

# The handling of one captured frame, the reading of the desktop's
# settings and tarnwick-report's reading of the console, each fuzzed for a
# bounded time, two side by side.
fuzz() {
	mkdir -p build-fuzz
	{
		CXX=clang++ cmake -S . -B build-fuzz -DTARNWICK_FUZZ=ON &&
			cmake --build build-fuzz -j"$CPUS" --target take_frame_fuzz desktop_settings_fuzz report_scan_fuzz &&
			ctest --test-dir build-fuzz -j2 --output-on-failure
	} >build-fuzz/suite.log 2>&1 </dev/null
}

BEGAN=$(date +%s)
echo "=== build, build-asan, build-tsan and build-fuzz run at once ($CPUS CPUs);"
echo "=== each writes its output to its folder's suite.log"

suite build &
PLAIN=$!

(
	export ASAN_OPTIONS=detect_leaks=1
	export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp"
	export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
	suite build-asan -DTARNWICK_SANITIZE=address
) &
ASAN=$!

(
	export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/tsan.supp"
	suite build-tsan -DTARNWICK_SANITIZE=thread
) &
TSAN=$!

fuzz &
FUZZ=$!

# result DIR PID: waits for the suite, prints its line and, if it failed, its
# log. Counts the failed suites in FAILED.
FAILED=""
result() {
	if wait "$2"; then
		summary=$(grep -E '^[0-9]+% tests passed' "$1/suite.log" || true)
		skipped=$(grep -c -F '***Skipped' "$1/suite.log" || true)
		echo "=== $1: passed, $summary, $skipped skipped ($(($(date +%s) - BEGAN)) s after the start)"
	else
		FAILED="$FAILED $1"
		echo "=== $1: FAILED ($(($(date +%s) - BEGAN)) s after the start); its log, $1/suite.log:"
		sed "s|^|$1: |" "$1/suite.log"
		echo "=== end of $1/suite.log"
	fi
}

result build "$PLAIN"
result build-asan "$ASAN"
result build-tsan "$TSAN"
result build-fuzz "$FUZZ"

if [ -n "$FAILED" ]; then
	echo "=== FAILED:$FAILED (of build, build-asan, build-tsan, build-fuzz) after $(($(date +%s) - BEGAN)) s"
	exit 1
fi
echo "=== all suites passed in $(($(date +%s) - BEGAN)) s"
