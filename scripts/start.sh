#!/bin/sh
# Installs what Tarnwick needs on Debian 12, builds it and starts the viewer.
# Capture needs rights: the binary gets cap_net_raw,cap_net_admin unless this
# runs as root.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y \
	g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap2-bin

cmake -S . -B build
cmake --build build -j"$(nproc)"
[ -z "$SUDO" ] || $SUDO setcap cap_net_raw,cap_net_admin=eip build/tarnwick

# The window icon is read from the working directory.
cd build
exec ./tarnwick
