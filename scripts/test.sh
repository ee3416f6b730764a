#!/bin/sh
# Installs what the tests need on Debian 12, builds Tarnwick with its tests
# and runs every test: first in a plain build, then under AddressSanitizer
# with UndefinedBehaviorSanitizer, then under ThreadSanitizer, each in its own
# build folder. The live capture tests need root (they capture in a private
# network namespace of their own); without it they are skipped.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y \
	g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap2-bin \
	libgtest-dev python3 xvfb xauth xdotool imagemagick x11-utils \
	iproute2 util-linux

suite() {
	dir=$1
	shift
	echo "=== $dir"
	cmake -S . -B "$dir" -DTARNWICK_TESTS=ON "$@"
	cmake --build "$dir" -j"$(nproc)"
	ctest --test-dir "$dir" --output-on-failure
}

suite build

ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	suite build-asan -DTARNWICK_SANITIZE=address

TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/tsan.supp" \
	suite build-tsan -DTARNWICK_SANITIZE=thread

echo "=== all suites passed"
