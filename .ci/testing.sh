#!/bin/bash
# Runs the README's test command, `sh scripts/test.sh`, on a fresh Debian
# testing, where SDL 2 is sdl2-compat over SDL 3: a minbase chroot made with
# debootstrap from the archive this machine's apt uses, the committed tree
# (HEAD) cloned into it, the command run there as root with no display, no
# standard input and TARNWICK_CI_CHROOT=SUITE in its environment (.ci/run
# does not start another such run where it is set). It exits with the
# command's status.
#
#     bash .ci/testing.sh [--hold] [SUITE]      (as root, from anywhere)
#
# SUITE is testing unless named (unstable or sid work too). With --hold the
# chroot is made at once, but the command starts only once standard input
# has reached its end: .ci/run makes the chroot while its own suites run
# and starts this one after them.
#
# The whole output goes to build-testing/suite.log in the project; this
# prints how long each step took, test.sh's verdict lines and the tests
# that failed. The chroot lives in ${TMPDIR:-/tmp}/tarnwick-testing.XXXXXX;
# on every way out its processes are ended, its mounts undone and the copy
# removed.
set -eu
cd "$(dirname "$0")/.."
project=$(pwd)

hold=0
if [ "${1:-}" = --hold ]; then
	hold=1
	exec 3<&0
	shift
fi
suite=${1:-testing}

say() { echo "testing: $*"; }
[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
if ! command -v debootstrap >/dev/null; then
	say "installing debootstrap"
	# Beside .ci/run's test.sh, which may be installing too: apt waits for
	# the other's lock. Lists read long ago may name a version the archive
	# no longer has.
	export DEBIAN_FRONTEND=noninteractive
	apt_get="apt-get -o DPkg::Lock::Timeout=600 -y -q"
	$apt_get install debootstrap >/dev/null ||
		{ $apt_get update >/dev/null && $apt_get install debootstrap >/dev/null; }
fi

# The archive this machine's apt uses, else Debian's own.
archive=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
archive=${archive:-http://deb.debian.org/debian}

logs=$project/build-testing
mkdir -p "$logs"
log=$logs/suite.log
: >"$log"
root=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-testing.XXXXXX")
# The chroot's / (mktemp makes it 0700): users of the tests must pass it.
chmod 0755 "$root"
child=""

# The processes inside the chroot (debootstrap's, the command's, also those
# that left their parent or their process group), each by its pid.
inside() {
	for p in /proc/[0-9]*; do
		[ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
	done
	return 0
}

cleanup() {
	trap - EXIT HUP INT TERM
	set +e
	[ -z "$child" ] || kill "$child" 2>/dev/null
	# The running step's process group (run, below) and whatever is inside:
	# asked to end, and after five seconds made to.
	for round in 1 2 3 4 5 6 7 8 9 10; do
		group=""
		[ -n "$child" ] && kill -s 0 -- "-$child" 2>/dev/null && group=$child
		pids=$(inside)
		[ -n "$group$pids" ] || break
		sig=TERM
		[ "$round" -lt 6 ] || sig=KILL
		[ -z "$group" ] || kill -s "$sig" -- "-$group" 2>/dev/null
		[ -z "$pids" ] || kill -s "$sig" $pids 2>/dev/null
		sleep 1
	done
	# Every mount below the copy, the deepest first (debootstrap's own too).
	awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r |
		while read -r m; do umount -l "$m" 2>/dev/null || true; done
	# Remove the copy only once nothing is mounted below it.
	if grep -q " $root/" /proc/mounts; then
		say "left $root: still mounted below it" >&2
	else
		rm -rf --one-file-system "$root"
	fi
}
trap cleanup EXIT
trap 'exit 130' HUP INT TERM

# run CMD...: runs CMD in a process group of its own (its pid) and waits, so
# that a signal reaches the trap at once instead of after CMD, and the trap
# ends all that CMD started.
run() {
	setsid "$@" &
	child=$!
	rc=0
	wait "$child" || rc=$?
	child=""
	return "$rc"
}

began=$(date +%s)
commit=$(git rev-parse HEAD)
say "making a $suite chroot from $archive in $root (commit $(git rev-parse --short=12 HEAD))"
# This machine's debootstrap knows testing and unstable; sid's script serves
# every newer release.
script=/usr/share/debootstrap/scripts/$suite
[ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
run debootstrap --variant=minbase "$suite" "$root" "$archive" "$script" >"$logs/debootstrap.log" 2>&1 ||
	{ say "debootstrap failed, see $logs/debootstrap.log" >&2; exit 1; }

cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list"
printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
	"$archive" "$suite" >"$root/etc/apt/sources.list.d/debian.sources"
# A moving release's Release file may carry a date that has passed in the
# archive's copy of it.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99moving-release"
mkdir -p "$root/home/user"
git clone -q --no-checkout "$project" "$root/home/user/project"
git -C "$root/home/user/project" checkout -q --detach "$commit"

mount -t proc proc "$root/proc"
for m in sys dev; do
	mount --rbind "/$m" "$root/$m"
	# Unmounting the copy must not reach this machine's own mounts.
	mount --make-rslave "$root/$m"
done
mount -t tmpfs tmpfs "$root/tmp"
say "chroot made in $(($(date +%s) - began)) s ($(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' "$root/etc/os-release"))"

if [ "$hold" = 1 ]; then
	held=$(date +%s)
	# Standard input, by hand: a command started in the background reads
	# /dev/null unless told otherwise.
	cat <&3 >/dev/null &
	child=$!
	wait "$child"
	child=""
	say "waited $(($(date +%s) - held)) s for the suites beside"
fi

started=$(date +%s)
status=0
run chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 CI=true \
	TARNWICK_CI_CHROOT="$suite" sh -c 'cd /home/user/project && exec sh scripts/test.sh' \
	</dev/null >"$log" 2>&1 || status=$?
# test.sh's verdict lines and, for a suite that failed, CTest's list of the
# tests that failed; where there is no verdict, the log's end.
if grep -q '^=== ' "$log"; then
	grep -E '^=== |^[a-z-]+: The following tests FAILED|^[a-z-]+: [[:space:]]+[0-9]+ - ' "$log" |
		grep -v -E '^=== (end of|each writes)' | sed 's/^/testing: /'
else
	tail -n 20 "$log" | sed 's/^/testing: /'
fi
if [ "$status" -ne 0 ]; then
	say "scripts/test.sh FAILED (status $status) on $suite in $(($(date +%s) - started)) s; its output: $log"
	exit 1
fi
say "scripts/test.sh passed on $suite in $(($(date +%s) - started)) s, $(($(date +%s) - began)) s in all; its output: $log"
