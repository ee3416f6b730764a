#!/bin/sh
# Installs what Tarnwick needs on Debian 12, 13 or testing, builds it in
# build-start/ and starts the viewer there. build-start/ is this script's own
# folder: the tests build in build/ and never run the privileged binary made
# here. The build also makes build-start/tarnwick-report, which lists the
# ports of a saved run's exit report (`sh scripts/start.sh | tee run.txt`,
# then `build-start/tarnwick-report run.txt`).
#
# Capture needs rights: unless this runs as root, build-start/tarnwick gets
# cap_net_raw in its permitted set and mode 0700, so that only the user who
# ran this script may run it. Packages, capabilities and the icon need root:
# through sudo, or, where there is no sudo, by the commands this script names
# for root to run.
#
# Outside the clone it installs, and only when they are missing:
# - the Debian packages in PACKAGES below (apt-get);
# - unless this runs as root, the window icon as
#   /usr/local/share/tarnwick/veskal-256.bmp (root's, mode 0644). A binary
#   with the capture right reads its icon only from an installed data folder,
#   never from the caller's working directory. `sudo rm -r
#   /usr/local/share/tarnwick` removes it again.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="g++ cmake make pkg-config libsdl1.2-compat-dev libpcap-dev libcap-dev libcap2-bin libx11-dev"
# The prefix the build is configured for: a privileged start reads its icon
# from its share/tarnwick.
PREFIX=/usr/local
ICON_DIR=$PREFIX/share/tarnwick

. scripts/installed.sh

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
	SUDO=sudo
	command -v sudo >/dev/null 2>&1 || SUDO=none
fi

if installed $PACKAGES; then
	:
elif [ "$SUDO" = none ]; then
	echo "scripts/start.sh: sudo is not installed; as root, run: apt-get install -y $PACKAGES (then run this script again)" >&2
	exit 1
else
	$SUDO apt-get update
	# sudo drops variables set in front of it: env passes this one on.
	$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y $PACKAGES
fi

cmake -S . -B build-start -DCMAKE_INSTALL_PREFIX="$PREFIX"
cmake --build build-start -j"$(nproc)"
if [ -n "$SUDO" ]; then
	# Whoever may run a binary with the capture right may capture every frame
	# on the machine: this one is for its owner alone. A new build writes a
	# new file, which gets neither the mode nor the capability.
	chmod 0700 build-start/tarnwick
	echo "scripts/start.sh: build-start/tarnwick is mode 0700: only $(id -un) may run it and capture"
fi
if [ "$SUDO" = none ]; then
	# The capability stays on build-start/tarnwick until a build replaces it.
	if ! /sbin/getcap build-start/tarnwick | grep -q ' cap_net_raw=p$'; then
		echo "scripts/start.sh: sudo is not installed; to capture, as root, run: setcap cap_net_raw=p $(pwd)/build-start/tarnwick (then run this script again)" >&2
		exit 1
	fi
elif [ -n "$SUDO" ]; then
	$SUDO setcap cap_net_raw=p build-start/tarnwick
fi

# Run by root, the program reads its icon from the working directory, where
# the build put a copy. With the capture right it reads only root's copy.
if [ -n "$SUDO" ] && ! { cmp -s data/veskal-256.bmp "$ICON_DIR/veskal-256.bmp" &&
	[ "$(stat -c '%u %a' "$ICON_DIR/veskal-256.bmp")" = "0 644" ]; }; then
	if [ "$SUDO" = none ]; then
		echo "scripts/start.sh: the window keeps the default icon; to show Tarnwick's, as root, run: install -D -o root -g root -m 0644 $(pwd)/data/veskal-256.bmp $ICON_DIR/veskal-256.bmp"
	else
		# The folder's mode is given, not left to the caller's umask.
		$SUDO install -d -o root -g root -m 0755 "$ICON_DIR"
		$SUDO install -o root -g root -m 0644 data/veskal-256.bmp "$ICON_DIR/veskal-256.bmp"
		echo "scripts/start.sh: installed the window icon as $ICON_DIR/veskal-256.bmp (root's, mode 0644)"
	fi
fi

cd build-start
exec ./tarnwick
