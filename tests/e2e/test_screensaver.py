"""The X server's idle time while the program runs.

Screen savers and lockers go by the X server's idle time, the time since the
last input. SDL's default keeps the display awake: it resets that time when
its video starts and every 30 s after. The program leaves the screen saver
alone, unless the user sets SDL_VIDEO_ALLOW_SCREENSAVER for SDL.

Each case lets the server sit without input for a few seconds, starts the
program, waits for the interface question and reads the idle time again
through x_idle_time (XScreenSaverQueryInfo).

    python3 tests/e2e/test_screensaver.py --binary PATH --idle-tool PATH-TO-x_idle_time
"""

import os
import sys
import time
import unittest

import harness
from console import QUESTION
from processes import run_tool
import xserver
from waiting import DEADLINE, wait_for

XVFB, setUpModule, tearDownModule = xserver.for_file()

# Set by the entry point from --idle-tool; empty when the build had no libXss.
IDLE_TOOL = None

# The idle time the server has reached before the program starts. A reset
# brings it back under the time since the start; one that keeps counting
# stays above what it was. MARGIN leaves room for the clocks' ticks and the
# reader's round trip on a busy machine.
IDLE_BEFORE = 4.0
MARGIN = 1.0


class Reading:
    """One idle time, in seconds, with the monotonic times just before and
    just after it was asked for."""

    def __init__(self):
        self.before = time.monotonic()
        self.idle = int(run_tool([IDLE_TOOL], env=XVFB.env())) / 1000.0
        self.after = time.monotonic()


class ScreenSaverTest(unittest.TestCase):
    """The X server's idle time goes on counting while the window is open,
    unless the user asks SDL to keep the display awake."""

    def run_to_question(self, extra_env=None):
        """Waits until the server has been idle for IDLE_BEFORE, starts the
        program and lets it reach the interface question. Gives the reading
        before the start, the monotonic time of the start and the reading at
        the question."""
        def idle_long_enough():
            reading = Reading()
            return reading if reading.idle >= IDLE_BEFORE else None
        before = wait_for(idle_long_enough, timeout=DEADLINE + IDLE_BEFORE, interval=0.2)
        self.assertIsNotNone(before, "the server never became idle for %.1f s" % IDLE_BEFORE)

        started = time.monotonic()
        program = harness.Program(env=XVFB.env(), extra_env=extra_env)
        self.addCleanup(program.kill)
        program.wait_stdout(QUESTION)
        at_question = Reading()
        print("\n  idle %.3f s before the start, %.3f s at the question, %.3f s after the start"
              % (before.idle, at_question.idle, at_question.after - started))

        program.close_stdin()
        if program.wait() != 1:
            program.fail("closing stdin should end the process with status 1")
        return before, started, at_question, program

    def test_idle_time_keeps_counting(self):
        before, _, at_question, program = self.run_to_question()
        least = before.idle + (at_question.before - before.after) - MARGIN
        self.assertGreaterEqual(
            at_question.idle, least,
            "the idle time was reset: %.3f s at the question, at least %.3f s expected%s"
            % (at_question.idle, least, program.describe()))

    def test_users_setting_gives_sdls_reset_back(self):
        _, started, at_question, program = self.run_to_question(
            {"SDL_VIDEO_ALLOW_SCREENSAVER": "0"})
        most = at_question.after - started + MARGIN
        self.assertLessEqual(
            at_question.idle, most,
            "the idle time was not reset: %.3f s at the question, at most %.3f s expected%s"
            % (at_question.idle, most, program.describe()))


def no_idle_tool():
    if IDLE_TOOL == "":
        return "built without the X screen saver library (libxss-dev), so without x_idle_time"
    return None


if __name__ == "__main__":
    IDLE_TOOL = harness.take_argument("--idle-tool")
    if IDLE_TOOL is None:
        print("--idle-tool must name the built x_idle_time, or be empty", file=sys.stderr)
        sys.exit(1)
    if IDLE_TOOL and not os.access(IDLE_TOOL, os.X_OK):
        print("not an executable: %s" % IDLE_TOOL, file=sys.stderr)
        sys.exit(1)
    harness.main(skip_reason=no_idle_tool)
