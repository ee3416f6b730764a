"""Starts that fail after SDL has started, in a private network namespace.

sdl_fail (--shim), preloaded into the program, makes SDL_SetVideoMode give
no surface, or the Nth SDL_CreateThread create no thread. Each way the
program writes its message with SDL's error text to stderr, stops the
workers it has already started in the order of a normal stop (each with its
stop lines), writes no report and ends with status 0.

Needs root: the file runs itself again in a network namespace of its own
with lo up; a capture thread that has started asks its
question, and is answered with lo's number, so that it opens the capture
and then stops as it would after a close. Without root, or without the
shim, the file reports itself skipped (exit status 77).

    python3 tests/e2e/test_start_failures.py --binary PATH --shim PATH
"""

import unittest

import harness
import xserver
from console import QUESTION, SHUTDOWN_LINES, parse_listing

XVFB, setUpModule, tearDownModule = xserver.for_file()
SHIM = None

VIDEO_MODE_SET = "SDL_SetVideoMode() called successfully."
CAPTURE_START = "Starting up tPacketNabber()."
DISPLAY_START = "Starting up tUIHandler()."


class StartFailureTest(unittest.TestCase):
    """No video mode, or a worker thread that cannot be created: the line
    with SDL's text, the workers already started stopped in order, no
    report, status 0."""

    # What fails (TARNWICK_SDL_FAIL), the whole of stderr, and the workers
    # started before it: none of them, or the capture thread, or the capture
    # and the display threads, whose stop lines are the first two or four of
    # a normal stop. None: not even the window.
    CASES = [
        ("video-mode", "SDL_SetVideoMode failed in Tarnwick: sdl_fail: no video mode\n", None),
        ("thread-1", "Unable to create winpcap_thread: sdl_fail: no thread 1\n", 0),
        ("thread-2", "Unable to create graphics_thread: sdl_fail: no thread 2\n", 1),
        ("thread-3", "swingbuffer_thread creation failed.sdl_fail: no thread 3\n", 2),
    ]

    def run_case(self, mode, started):
        """Runs the program with mode failing; answers the question with lo
        once the started workers have said so. Gives the program, its exit
        status and its standard output up to the answer."""
        env = dict(XVFB.env(), LD_PRELOAD=SHIM, TARNWICK_SDL_FAIL=mode)
        program = harness.Program(env=env)
        self.addCleanup(program.kill)
        head = ""
        if started:
            names = program.listing()
            if started == 2:
                program.wait_stdout(DISPLAY_START + "\n")
            # Nothing else writes until the answer: the main thread waits
            # for the capture thread, and the display thread has started.
            head = program.stdout()
            program.answer("%d\n" % names["lo"])
        return program, program.wait(), head

    def test_failed_start_stops_the_started_workers_and_ends_with_status_0(self):
        for mode, stderr, started in self.CASES:
            with self.subTest(mode=mode):
                program, status, head = self.run_case(mode, started)
                out = program.stdout()
                self.assertEqual(status, 0, program.describe())
                self.assertEqual(program.stderr(), stderr, program.describe())
                if started is None:
                    self.assertEqual(out, "", program.describe())
                elif started == 0:
                    self.assertEqual(out, VIDEO_MODE_SET + "\n", program.describe())
                else:
                    lines = head.split("\n")[:-1]
                    self.assertEqual(lines.count(DISPLAY_START), started - 1, program.describe())
                    lines = [line for line in lines if line != DISPLAY_START]
                    self.assertEqual(lines[:2], [VIDEO_MODE_SET, CAPTURE_START], program.describe())
                    self.assertIsNotNone(parse_listing(head), program.describe())
                    self.assertEqual(lines[-1] + "\n", QUESTION, program.describe())
                    # The capture opens after the answer: its mode, which
                    # has no end-of-line, runs on into its stop line. No quit
                    # line, no report.
                    stop = SHUTDOWN_LINES[:2 * started]
                    self.assertEqual(out[len(head):], "blocking mode: 0" + "\n".join(stop) + "\n",
                                     program.describe())


def shim_missing():
    return None if SHIM else "no sdl_fail shim given"


if __name__ == "__main__":
    harness.run_in_private_network("live capture needs root")
    SHIM = harness.take_argument("--shim")
    harness.main(skip_reason=shim_missing)
