"""An X server of a test's own: Xvfb on a display number nobody uses.

Used by tests/e2e/harness.py and tests/e2e/test_*.py (one server per file,
or per case where the case takes the server away), by the install tests
(tests/install/test_*.py; test_callers_files.py's CookieXvfb is one with
-auth), and by tools/port_map_picture.py.
"""

import os
import random
import subprocess

from processes import run_tool, stop
from waiting import wait_for


class Xvfb:
    """Xvfb on a display number of its own, taken under the X lock file.

    Not with -displayfd: that turns the lock file off, and a server in a
    network namespace of its own sees none of the other servers' abstract
    sockets, so two such servers took display :0 at once, the second one
    replacing the first one's socket file in /tmp/.X11-unix. The number is
    chosen at random from 100 to 999 instead; a server that finds the lock
    taken ends at once and the next number is tried. -noreset: by default
    the server resets whenever its last client leaves, between two runs of
    the program, and puts the pointer back in the middle of the screen."""

    def __init__(self, screen="800x600x24", options=(), park_pointer=True):
        self.screen = screen
        self.options = list(options)
        self.park_pointer = park_pointer
        self.proc = None
        self.number = None

    @property
    def display(self):
        return ":%d" % self.number

    def env(self):
        """The test's environment with this display, and with no SDL variable,
        so that the program takes the path a user's environment gives it."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("SDL_")}
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def start(self):
        candidates = list(range(100, 1000))
        random.shuffle(candidates)
        for n in candidates:
            if os.path.exists(self._socket(n)) or os.path.exists(self._lock(n)):
                continue
            proc = subprocess.Popen(
                ["Xvfb", ":%d" % n, "-screen", "0", self.screen, "-nolisten", "tcp",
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
                return
            stop(proc, grace=0)
        raise AssertionError("no free X display number for Xvfb")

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
