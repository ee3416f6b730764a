"""The display missing at the start, or going away under the program, with
no capture: needs no root.

- no display to show the window on: the start fails with its line, and a
  driver that the user names (offscreen) is honoured;
- the display going away under a program that waits for its answer: the X
  server ends (SIGTERM, SIGKILL), or another client destroys the window.
  test_faults.py has the same while the program captures (both through
  tests/support/display_loss.py).

    python3 tests/e2e/test_display.py --binary PATH
"""

import os
import shutil
import signal
import tempfile
import time
import unittest

import harness
import netns
import xserver
from display_loss import LosesDisplay, destroy_window, end_server
from scenario import answer_after_quit


class DisplayGoneTest(LosesDisplay, unittest.TestCase):
    """The display goes away (the X server ends, or another client destroys
    the window) under a program that waits for its answer: status 1, nothing
    left running, the empty exit report written first."""

    def test_process_ends_with_status_1_and_an_empty_report_when_the_x_server_goes(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.lose_display(end_server(sig))

    def test_process_ends_with_status_1_and_an_empty_report_when_the_window_is_destroyed(self):
        self.lose_display(destroy_window)

    def test_a_process_stopped_while_it_ends_still_writes_its_report(self):
        # Stopped (SIGSTOP, as a starved process is in effect) while it ends,
        # for longer than the guard against a hung exit allows: once it runs
        # again, it must still write its report, since it has not hung.
        def lose_then_stop(xvfb, window):
            end_server(signal.SIGKILL)(xvfb, window)
            time.sleep(0.3)
            os.kill(self.program.pid, signal.SIGSTOP)
            time.sleep(4)
            os.kill(self.program.pid, signal.SIGCONT)
        self.lose_display(lose_then_stop)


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
        # None: the variable unset. Without any display, and no runtime
        # folder either (ssh without -X, cron, a service), libwayland would
        # write its own complaint first: standard error is the line alone.
        cases = [
            ({}, "no display found, DISPLAY is not set"),
            ({"XDG_RUNTIME_DIR": None}, "no display found, DISPLAY is not set"),
            ({"DISPLAY": ":%d" % xserver.unused_number()},
             "no display found, the display that DISPLAY names cannot be opened"),
        ]
        for extra, text in cases:
            with self.subTest(env=extra):
                env = self.environment()
                env.update(extra)
                env = {k: v for k, v in env.items() if v is not None}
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
        program.wait_stdout("Starting up tUIHandler().")
        # SIGTERM reaches the event loop as SDL_QUIT; the capture thread
        # sees its cleared flag once the question is answered.
        self.assertEqual(answer_after_quit(program, program.terminate), 0, program.describe())
        self.assertTrue(program.stdout().startswith("SDL_SetVideoMode() called successfully.\n"),
                        program.describe())
        self.assertEqual(program.report_counts(), {}, program.describe())
        program.check_no_sanitizer_report()


if __name__ == "__main__":
    harness.main()
