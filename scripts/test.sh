#!/bin/sh
# Installs what the tests need on Debian 12, builds Tarnwick with its tests
# and runs every test. The live capture tests need root (they capture in a
# private network namespace of their own); without it they are skipped.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y \
	g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap2-bin \
	libgtest-dev python3 xvfb xauth xdotool imagemagick x11-utils \
	iproute2 util-linux

cmake -S . -B build -DTARNWICK_TESTS=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
