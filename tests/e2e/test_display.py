"""The display missing at the start, or going away under the program, with
no capture: needs no root.

- no display to show the window on: the start fails with its line, and a
  driver that the user names (offscreen) is honoured;
- the display going away under a program that waits for its answer: the X
  server ends (SIGTERM, SIGKILL), or another client destroys the window.
  test_faults.py has the same while the program captures.

    python3 tests/e2e/test_display.py --binary PATH
"""

import os
import shutil
import signal
import tempfile
import unittest

import harness
import netns
import procfs
from console import QUIT_LINE
from processes import run_tool
from scenario import PROBE, probe_count
from waiting import DEADLINE
from window import find_window
from xserver import Xvfb


def end_server(sig):
    """A way to lose the display: the X server ended by signal sig."""
    def lose(xvfb, window):
        xvfb.proc.send_signal(sig)
        xvfb.proc.wait(timeout=DEADLINE)
    return lose


def destroy_window(xvfb, window):
    """A way to lose the display: another client destroys the window (the
    X connection's end for the program, not a window manager's close)."""
    run_tool(["xdotool", "windowclose", window], env=xvfb.env())


class LosesDisplay:
    """The display goes away under the program: Xlib ends the process from
    inside a video call with status 1; the process must really end, leave
    no child behind, and first write the exit report of everything counted.
    Mixed into the test classes here and in test_faults.py."""

    # The key sent until its cell lights up, when the program captures.
    PROBE = PROBE

    def lose_display(self, lose, capture=None):
        """Runs the program on an X server of its own up to the question,
        calls capture(xvfb, program, window) if given, which gives the
        counts the report must hold without the probe's and the number of
        probes sent, then lose(xvfb, window); checks the end."""
        xvfb = Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        program = harness.Program(env=xvfb.env())
        self.addCleanup(program.kill)
        window = find_window(xvfb, program)
        program.listing()
        sent, probes = capture(xvfb, program, window) if capture else ({}, 0)

        children = procfs.children_of(program.pid)
        lose(xvfb, window)

        status = program.wait()
        if status < 0:
            program.fail("the program died of signal %d" % -status)
        self.assertEqual(status, 1, program.describe())
        program.check_no_sanitizer_report()
        left = [pid for pid in [program.pid] + children if procfs.alive(pid)]
        self.assertEqual(left, [], "still running after the program ended"
                         + program.describe())
        report = program.report_at_end()
        if capture:
            probe_count(program, report["counts"], probes, self.PROBE)
            del report["counts"][self.PROBE]
        # Every sent key was painted grey, so both buffers are empty.
        self.assertEqual(report, {"BufToWrite": [], "BufToRead": [], "counts": sent},
                         program.describe())


class DisplayGoneTest(LosesDisplay, unittest.TestCase):
    def test_process_ends_with_status_1_and_an_empty_report_when_the_x_server_goes(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.lose_display(end_server(sig))

    def test_process_ends_with_status_1_and_an_empty_report_when_the_window_is_destroyed(self):
        self.lose_display(destroy_window)


def unused_display_number():
    """An X display number that no server on this machine has, above those
    that the tests' own servers take (100 to 999)."""
    for n in range(6000, 7000):
        if not (os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n)):
            return n
    raise AssertionError("every X display number is taken")


class NoDisplayTest(unittest.TestCase):
    """No display to show the window on: SDL2 would fall back to its
    offscreen driver and run with no window anywhere, so the start fails;
    a driver that the user names is honoured."""

    def environment(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SDL_VIDEODRIVER"):
            env.pop(name, None)
        # A runtime folder of its own, as a login session has: an inherited
        # one might hold a live Wayland socket, and without one libwayland
        # writes its own complaint to stderr.
        runtime = tempfile.mkdtemp(prefix="tarnwick-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        env["XDG_RUNTIME_DIR"] = runtime
        return env

    def test_start_fails_without_a_display(self):
        cases = [
            ({}, "no display found, DISPLAY is not set"),
            ({"DISPLAY": ":%d" % unused_display_number()},
             "no display found, the display that DISPLAY names cannot be opened"),
        ]
        for extra, text in cases:
            with self.subTest(env=extra):
                env = self.environment()
                env.update(extra)
                program = harness.Program(env=env)
                self.addCleanup(program.kill)
                self.assertEqual(program.wait(), 255, program.describe())
                self.assertEqual(program.stdout(), "", program.describe())
                self.assertEqual(program.stderr(), "SDL_Init failed in Tarnwick: %s\n" % text,
                                 program.describe())

    def test_offscreen_driver_chosen_by_the_user_starts_and_stops_normally(self):
        # The answer opens lo: as root in a network namespace of its own,
        # where lo carries nothing; without root the open is refused. Either
        # way nothing is counted.
        prefix = netns.prefix() if netns.unavailable() is None else ()
        program = harness.Program(env=self.environment(), prefix=prefix,
                                  extra_env={"SDL_VIDEODRIVER": "offscreen"})
        self.addCleanup(program.kill)
        names = program.listing()
        if "lo" not in names:
            program.fail("lo is not listed")
        program.wait_stdout("Starting up tUIHandler().")
        # SIGTERM reaches the event loop as SDL_QUIT; the capture thread
        # sees its cleared flag once the question is answered.
        program.terminate()
        program.wait_stdout(QUIT_LINE)
        program.answer("%d\n" % names["lo"])
        self.assertEqual(program.wait(), 0, program.describe())
        self.assertTrue(program.stdout().startswith("SDL_SetVideoMode() called successfully.\n"),
                        program.describe())
        self.assertEqual(program.report_counts(), {}, program.describe())
        program.check_no_sanitizer_report()


if __name__ == "__main__":
    harness.main()
