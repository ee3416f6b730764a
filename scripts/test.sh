#!/bin/sh
# Installs what the tests need on Debian 12 or 13, builds Tarnwick with its tests
# and runs every test: first in a plain build, then under AddressSanitizer
# with UndefinedBehaviorSanitizer, then under ThreadSanitizer, each in its own
# build folder. The live capture tests need root (they capture in a private
# network namespace of their own); without it they are skipped.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES="g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap-dev libcap2-bin
	libgtest-dev libxss-dev python3 xvfb xauth xdotool imagemagick x11-utils
	iproute2 util-linux tcpdump clang libclang-rt-dev
	lintian desktop-file-utils appstream dpkg-dev adduser passwd strace sudo"
# apt only when a package is missing (a package whose triggers are still to
# run is usable); sudo drops variables set in front of it, env passes this
# one on.
if dpkg-query -W -f='${db:Status-Status}\n' $PACKAGES 2>&1 |
	grep -qvxE 'installed|triggers-pending|triggers-awaited'; then
	$SUDO apt-get update
	$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y $PACKAGES
fi

suite() {
	dir=$1
	shift
	echo "=== $dir"
	cmake -S . -B "$dir" -DTARNWICK_TESTS=ON "$@"
	cmake --build "$dir" -j"$(nproc)"
	ctest --test-dir "$dir" --output-on-failure
}

suite build

ASAN_OPTIONS=detect_leaks=1 \
LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	suite build-asan -DTARNWICK_SANITIZE=address

TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/tsan.supp" \
	suite build-tsan -DTARNWICK_SANITIZE=thread

# The handling of one captured frame, fuzzed for a bounded time.
echo "=== build-fuzz"
CXX=clang++ cmake -S . -B build-fuzz -DTARNWICK_FUZZ=ON
cmake --build build-fuzz -j"$(nproc)" --target take_frame_fuzz
ctest --test-dir build-fuzz --output-on-failure

echo "=== all suites passed"
