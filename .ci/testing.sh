#!/bin/bash
# Runs the README's test command, `sh scripts/test.sh`, on a fresh Debian
# testing, where SDL 2 is sdl2-compat over SDL 3: a minbase chroot made with
# debootstrap from the archive this machine's apt uses, the working tree
# copied into it (as the suites here test it: HEAD with the changes not yet
# committed, and the new files that git does not ignore), the command run
# there as root with no display, no standard input and
# TARNWICK_CI_CHROOT=SUITE in its environment (.ci/run does not start
# another such run where it is set), and this one's TARNWICK_TEST_DISPLAYS:
# the chroot shares this machine's network namespace, and so the X
# servers' abstract sockets, with every server here. It exits with the
# command's status.
#
#     bash .ci/testing.sh [--hold] [SUITE]      (as root, from anywhere)
#
# SUITE is testing unless named (unstable or sid work too). With --hold the
# chroot is made at once, but the command starts only on the byte g read
# from standard input: .ci/run makes the chroot while its own suites run
# and writes the byte after them. Standard input's end without it ends
# this run with no suite.
#
# The whole output goes to build-testing/suite.log in the project; this
# prints how long each step took, test.sh's verdict lines and the tests
# that failed. The chroot lives in ${TMPDIR:-/tmp}/tarnwick-testing.XXXXXX;
# on every way out its processes are ended and the copy removed. Each step
# that mounts (debootstrap, the command's run) runs in a mount namespace of
# its own (unshare): its mounts are never seen here, and the kernel undoes
# them when the step's last process ends, even where this script is killed.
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
	# The steps' mounts are in namespaces of their own (below): none is
	# seen here. Remove the copy only where that holds.
	if grep -q " $root/" /proc/mounts; then
		say "left $root: still mounted below it" >&2
	else
		rm -rf --one-file-system "$root"
	fi
}
trap cleanup EXIT
trap 'exit 130' HUP INT TERM

# run CMD...: runs CMD in a process group of its own (its pid; job control,
# set -m) and waits, so that a signal reaches the trap at once instead of
# after CMD, and the trap ends all that CMD started. The group stays in this
# script's session, with this script as its parent, as .ci/run's own
# suites do.
run() {
	set -m
	"$@" </dev/null &
	child=$!
	set +m
	rc=0
	wait "$child" || rc=$?
	child=""
	return "$rc"
}

# The working tree's files that git would commit (tracked, or new and not
# ignored), NUL-terminated, without those deleted or inside a build folder
# (named build*, or holding a CMakeCache.txt, as a `cmake -B b` folder):
# the suites write into those while the copy is made.
tree_files() {
	git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
		[ -f "$f" ] || [ -L "$f" ] || continue
		case $f in */*) d=${f%/*} ;; *) d=. ;; esac
		while [ "$d" != . ]; do
			case ${d##*/} in build*) continue 2 ;; esac
			[ ! -e "$d/CMakeCache.txt" ] || continue 2
			case $d in */*) d=${d%/*} ;; *) d=. ;; esac
		done
		printf '%s\0' "$f"
	done
}

began=$(date +%s)
commit=$(git rev-parse HEAD)
say "making a $suite chroot from $archive in $root (the working tree, at commit $(git rev-parse --short=12 HEAD))"
# This machine's debootstrap knows testing and unstable; sid's script serves
# every newer release.
script=/usr/share/debootstrap/scripts/$suite
[ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
run unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$root" "$archive" "$script" >"$logs/debootstrap.log" 2>&1 ||
	{ say "debootstrap failed, see $logs/debootstrap.log" >&2; exit 1; }

cp /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list"
printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
	"$archive" "$suite" >"$root/etc/apt/sources.list.d/debian.sources"
# A moving release's Release file may carry a date that has passed in the
# archive's copy of it.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99moving-release"
# The working tree over a clone of HEAD, so that git there sees the same
# changes as here.
copy=$root/home/user/project
mkdir -p "$root/home/user"
git clone -q --no-checkout "$project" "$copy"
git -C "$copy" checkout -q --detach "$commit"
tree_files | tar -cf - --null --no-recursion -T - | tar -xf - --no-same-owner -C "$copy"
git ls-files -z --deleted | (cd "$copy" && xargs -0 -r rm -f --)
say "chroot made in $(($(date +%s) - began)) s ($(sed -n 's/^PRETTY_NAME="\(.*\)"$/\1/p' "$root/etc/os-release"))"

if [ "$hold" = 1 ]; then
	held=$(date +%s)
	# The go, read in the background and waited for, so that a signal
	# reaches the trap at once; standard input by hand: a command started in
	# the background reads /dev/null unless told otherwise.
	head -c 1 <&3 >"$root/go" &
	child=$!
	wait "$child"
	child=""
	exec 3<&-
	if [ "$(cat "$root/go")" != g ]; then
		say "standard input ended without the go (the run beside ended): no suite" >&2
		exit 1
	fi
	rm -f "$root/go"
	say "waited $(($(date +%s) - held)) s for the suites beside"
fi

# The X display numbers that the suites here keep to.
displays=${TARNWICK_TEST_DISPLAYS+TARNWICK_TEST_DISPLAYS=$TARNWICK_TEST_DISPLAYS}

started=$(date +%s)
status=0
# The chroot's mounts, made in the command's own mount namespace, which
# shares no mount event with this machine's: they go with its last process.
run unshare --mount --propagation private sh -c 'root=$1
	shift
	mount -t proc proc "$root/proc" &&
		mount --rbind /sys "$root/sys" &&
		mount --rbind /dev "$root/dev" &&
		mount -t tmpfs tmpfs "$root/tmp" &&
		exec chroot "$root" "$@"' sh "$root" \
	/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 CI=true \
	TARNWICK_CI_CHROOT="$suite" ${displays:+"$displays"} \
	sh -c 'cd /home/user/project && exec sh scripts/test.sh' \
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
