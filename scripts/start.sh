#!/bin/sh
# Installs what Tarnwick needs on Debian 12 or 13, builds it and starts the viewer.
# Capture needs rights: unless this runs as root, build/tarnwick gets
# cap_net_raw in its permitted set and mode 0700, so that only the user who
# ran this script may run it. Packages and capabilities need root: through
# sudo, or, where there is no sudo, by the commands this script names for
# root to run.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap-dev libcap2-bin"

# Whether every package named is installed.
installed() {
	for p in "$@"; do
		[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || return 1
	done
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
	command -v sudo >/dev/null 2>&1 || SUDO=none
fi

if [ "$SUDO" != none ]; then
	$SUDO apt-get update
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $PACKAGES
elif ! installed $PACKAGES; then
	echo "scripts/start.sh: sudo is not installed; as root, run: apt-get install -y $PACKAGES (then run this script again)" >&2
	exit 1
fi

cmake -S . -B build
cmake --build build -j"$(nproc)"
if [ -n "$SUDO" ]; then
	# Whoever may run a binary with the capture right may capture every frame
	# on the machine: this one is for its owner alone. A new build writes a
	# new file, which gets neither the mode nor the capability.
	chmod 0700 build/tarnwick
	echo "scripts/start.sh: build/tarnwick is mode 0700: only $(id -un) may run it and capture"
fi
if [ "$SUDO" = none ]; then
	# The capability stays on build/tarnwick until a build replaces it.
	if ! /sbin/getcap build/tarnwick | grep -q ' cap_net_raw=p$'; then
		echo "scripts/start.sh: sudo is not installed; to capture, as root, run: setcap cap_net_raw=p $(pwd)/build/tarnwick (then run this script again)" >&2
		exit 1
	fi
elif [ -n "$SUDO" ]; then
	$SUDO setcap cap_net_raw=p build/tarnwick
fi

# The window icon is read from the working directory.
cd build
exec ./tarnwick
