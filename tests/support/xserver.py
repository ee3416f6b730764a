"""An X server of a test's own: Xvfb on a display number nobody uses, and
the one X server of a whole test file (for_file). Every X server that the
tests, the benchmarks and the tools start comes from here.

The numbers come from 100 to 999, or from the range that the environment
variable TARNWICK_TEST_DISPLAYS gives (`150-199`, or one number `150`), for
a machine that others share or where the tests must keep to given numbers.
A number is taken while its socket or lock file is in /tmp, or while an
abstract socket "@/tmp/.X11-unix/X<n>" is open in this network namespace:
a chroot has a /tmp of its own but shares the host's abstract sockets, and
X clients try the abstract one first. When every number of the range is
taken, a server waits for one to come free (NUMBER_WAIT at most).

As a command, it runs another command on an X server of its own:

    python3 tests/support/xserver.py [--screen 2880x1800x24] [--wait S] -- CMD ARGS...

starts an Xvfb, runs CMD with DISPLAY set to it and no SDL or sdl12-compat
variable in its environment, stops the server and exits with CMD's status.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time

from processes import run_tool, stop
from waiting import wait_for

# The range of display numbers the servers may take, "FIRST-LAST" or "N".
RANGE_VARIABLE = "TARNWICK_TEST_DISPLAYS"
DEFAULT_NUMBERS = range(100, 1000)
# How long a server waits for a number of its range to come free, when all
# are taken: other entries of the suite hold them for a test file's run each.
# Generous: the wait counts in the ctest entry's own timeout, which is longer.
NUMBER_WAIT = 600.0


def display_numbers(environ=os.environ):
    """The display numbers a server may take: TARNWICK_TEST_DISPLAYS's
    range, both ends included, or 100 to 999 without it. A value that is no
    such range raises ValueError, which says what is wrong."""
    value = environ.get(RANGE_VARIABLE)
    if value is None:
        return DEFAULT_NUMBERS
    m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", value)
    if m is None:
        raise ValueError("%s=%r is not a range of X display numbers such as 150-199"
                         % (RANGE_VARIABLE, value))
    first = int(m.group(1))
    last = int(m.group(2)) if m.group(2) is not None else first
    if first > last or last > 65535 - 6000:
        raise ValueError("%s=%r: the range must run upwards and end at %d at most"
                         % (RANGE_VARIABLE, value, 65535 - 6000))
    return range(first, last + 1)


def abstract_displays(table="/proc/net/unix"):
    """The display numbers n with an abstract socket "@/tmp/.X11-unix/X<n>"
    in this network namespace, as a set (an X server listens there, and
    clients try it before the socket file)."""
    numbers = set()
    try:
        with open(table) as f:
            for line in f:
                m = re.search(r" @/tmp/\.X11-unix/X(\d+)$", line.rstrip("\n"))
                if m:
                    numbers.add(int(m.group(1)))
    except OSError:
        pass
    return numbers


def taken(n, abstract):
    """Whether display number n is in use: its socket or lock file in /tmp,
    or its abstract socket (abstract: abstract_displays())."""
    return n in abstract or os.path.exists(Xvfb._socket(n)) or os.path.exists(Xvfb._lock(n))


def unused_number():
    """A display number that no server on this machine has and that the
    tests' own servers never take (outside their range): for a run that must
    find no display there."""
    ours, abstract = display_numbers(), abstract_displays()
    for n in range(6000, 7000):
        if n not in ours and not taken(n, abstract):
            return n
    raise AssertionError("every X display number from 6000 to 6999 is taken")


class Xvfb:
    """Xvfb on a display number of its own, taken under the X lock file.

    Not with -displayfd: that turns the lock file off, and a server in a
    network namespace of its own sees none of the other servers' abstract
    sockets, so two such servers took display :0 at once, the second one
    replacing the first one's socket file in /tmp/.X11-unix. The number is
    chosen at random instead; a server that finds the lock
    taken ends at once and the next number is tried. -noreset: by default
    the server resets whenever its last client leaves, between two runs of
    the program, puts the pointer back in the middle of the screen and drops
    the resources a test set.

    The number comes from display_numbers(): 100 to 999, or the range of
    TARNWICK_TEST_DISPLAYS. A number that taken() finds in use is not tried.
    When none is left, start() waits for one to come free, up to `wait`
    seconds (NUMBER_WAIT by default; 0 tries each number once), and says so
    once on standard error.

    prefix comes in front of the server's command and must exec it in the
    end (netns.prefix(): a network namespace of its own), so that proc.pid
    is the server's. With tcp the server also listens on TCP, which only a
    server in a network namespace of its own should do."""

    def __init__(self, screen="800x600x24", options=(), park_pointer=True, prefix=(),
                 tcp=False):
        self.screen = screen
        self.options = list(options)
        self.park_pointer = park_pointer
        self.prefix = list(prefix)
        self.tcp = tcp
        self.proc = None
        self.number = None

    @property
    def display(self):
        return ":%d" % self.number

    def env(self):
        """The test's environment with this display, and with no variable of
        SDL's or sdl12-compat's, so that the program takes the path a user's
        environment gives it."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("SDL_", "SDL12COMPAT_"))}
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def start(self, wait=NUMBER_WAIT):
        numbers = display_numbers()
        where = "from %d to %d%s" % (
            min(numbers), max(numbers),
            " (%s)" % RANGE_VARIABLE if RANGE_VARIABLE in os.environ else "")
        end = time.monotonic() + wait
        said = False
        while not self._start_on_a_free_number(numbers):
            if time.monotonic() >= end:
                raise AssertionError("no free X display number for Xvfb %s%s" % (
                    where, " after %.0f s" % wait if wait > 0 else ""))
            if not said:
                print("xserver.py: every X display number %s is taken: waiting up to "
                      "%.0f s for one to come free" % (where, wait), file=sys.stderr, flush=True)
                said = True
            time.sleep(random.uniform(0.1, 0.5))

    def _start_on_a_free_number(self, numbers):
        """Tries the free numbers in random order; True once a server runs."""
        candidates = list(numbers)
        random.shuffle(candidates)
        abstract = abstract_displays()
        for n in candidates:
            if taken(n, abstract):
                continue
            proc = subprocess.Popen(
                self.prefix + ["Xvfb", ":%d" % n, "-screen", "0", self.screen,
                               "-listen" if self.tcp else "-nolisten", "tcp",
                               "-noreset"] + self.options,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            # Ready once its socket is there and the lock names it; ended at
            # once when another server took the number first.
            if wait_for(lambda: proc.poll() is not None or self._owns(n, proc.pid)) \
                    and proc.poll() is None:
                self.proc, self.number = proc, n
                if self.park_pointer:
                    # Pointer out of the window's way, so that the program
                    # sees no mouse event unless a test makes one.
                    run_tool(["xdotool", "mousemove", "--sync", "0", "0"], env=self.env())
                return True
            stop(proc, grace=0)
        return False

    @staticmethod
    def _socket(n):
        return "/tmp/.X11-unix/X%d" % n

    @staticmethod
    def _lock(n):
        return "/tmp/.X%d-lock" % n

    def _owns(self, n, pid):
        """Whether server pid holds display n: its socket is there and the
        lock file names it."""
        if not os.path.exists(self._socket(n)):
            return False
        try:
            with open(self._lock(n)) as lock:
                return int(lock.read().strip() or 0) == pid
        except (OSError, ValueError):
            return False

    def stop(self):
        """Ends the server (it may have ended already) and removes what a
        killed one leaves behind, while the lock names it."""
        if self.proc is None:
            return
        stop(self.proc)
        try:
            with open(self._lock(self.number)) as lock:
                ours = int(lock.read().strip() or 0) == self.proc.pid
        except (OSError, ValueError):
            ours = False
        if ours:
            for path in (self._socket(self.number), self._lock(self.number)):
                try:
                    os.unlink(path)
                except OSError:
                    pass
        self.proc = None


def module_fixture(*servers):
    """setUpModule and tearDownModule for a test file whose tests share the
    servers: all started before its first test, all stopped after its last.
    Bind them in the file: setUpModule, tearDownModule = module_fixture(A, B)."""
    def set_up():
        for server in servers:
            server.start()

    def tear_down():
        for server in servers:
            server.stop()
    return set_up, tear_down


def for_file(**options):
    """The one X server of a test file (options as Xvfb's), with the file's
    setUpModule and tearDownModule:

        XVFB, setUpModule, tearDownModule = xserver.for_file()
    """
    server = Xvfb(**options)
    return (server,) + module_fixture(server)


def main(argv):
    ap = argparse.ArgumentParser(
        description="Runs a command on an Xvfb of its own, with DISPLAY set to it and no "
                    "SDL or sdl12-compat variable; exits with the command's status.")
    ap.add_argument("--screen", default="800x600x24", help="the screen, WIDTHxHEIGHTxDEPTH")
    ap.add_argument("--wait", type=float, default=NUMBER_WAIT,
                    help="seconds to wait for a free display number when all are taken "
                         "(default %(default).0f; 0: try each once)")
    ap.add_argument("command", nargs="+", help="the command and its arguments, after --")
    args = ap.parse_args(argv)
    xvfb = Xvfb(screen=args.screen, park_pointer=False)
    try:
        xvfb.start(wait=args.wait)
    except ValueError as e:
        print("xserver.py: %s" % e, file=sys.stderr)
        return 2
    except AssertionError as e:
        print("xserver.py: %s" % e, file=sys.stderr)
        return 1
    try:
        status = subprocess.run(args.command, env=xvfb.env()).returncode
    except OSError as e:
        print("xserver.py: %s: %s" % (args.command[0], e.strerror), file=sys.stderr)
        status = 127  # as a shell says that a command cannot be run
    finally:
        xvfb.stop()
    # Ended by a signal: the shell's way of saying so.
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
