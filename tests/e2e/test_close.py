"""Closing the window as a window manager does, and a hang-up (SIGHUP), in a
private network namespace.

A window manager closes a window by asking its client: it sends the window a
WM_PROTOCOLS client message holding WM_DELETE_WINDOW, which SDL turns into
SDL_QUIT. x_close_window (--close-tool) sends exactly that, once it has seen
WM_DELETE_WINDOW among the window's WM_PROTOCOLS; the window itself stays,
unlike with `xdotool windowclose`, which destroys it and takes the display
from under the program (the display-lost path, status 1, no stop lines).

Needs root: the file runs itself again in a network namespace of its own
with lo up, and answers the program's question with lo's number; frames go
in on lo through a raw packet socket. Without root, or without the close
tool, the file reports itself skipped (exit status 77).

    python3 tests/e2e/test_close.py --binary PATH --close-tool PATH
"""

import os
import re
import shutil
import signal
import tempfile
import unittest

import harness
import procfs
import xserver
from console import QUIT_LINE
from frames import frame, raw_socket
from processes import run_tool
from scenario import (answer_after_quit, expected_counts, expected_tail, send_and_paint,
                      start_answered)
from window import find_window

XVFB, setUpModule, tearDownModule = xserver.for_file()
CLOSE_TOOL = None

# Two keys sent after the probe, with the number of frames of each.
SENT = {0x1234: 2, 0x8001: 1}


def close_window(window):
    """Asks the window to close, as a window manager does; fails unless the
    window takes WM_DELETE_WINDOW."""
    run_tool([CLOSE_TOOL, window], env=XVFB.env())


class WindowManagerCloseTest(unittest.TestCase):
    """The window closed as a window manager does, while the program
    captures and while the question still waits: the ordered stop."""

    def test_close_while_capturing_stops_in_order_with_the_exact_report(self):
        program, window = start_answered(self, XVFB)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        # Grey: every key has been painted and both buffers are empty.
        probes = send_and_paint(program, XVFB, window, lambda k: raw.send(frame(k)), SENT)

        close_window(window)
        status = program.wait()

        self.assertEqual(status, 0, program.describe())
        counts = expected_counts(program, SENT, probes)
        # The quit line comes right after the frame marks, one per frame.
        m = re.search(r"blocking mode: 0(c*)" + re.escape(QUIT_LINE) + "\n", program.stdout())
        if m is None:
            program.fail("no 'blocking mode: 0' followed by marks and the quit line")
        self.assertEqual(len(m.group(1)), sum(counts.values()), program.describe())
        self.assertEqual(program.tail_after_quit(), expected_tail(counts), program.describe())

    def test_close_during_the_question_stops_after_the_answer_with_the_bare_report(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        window = find_window(XVFB, program)
        status = answer_after_quit(program, lambda: close_window(window))

        self.assertEqual(status, 0, program.describe())
        # The capture opens after the answer: its mode, which has no
        # end-of-line, runs on into its stop line.
        self.assertEqual(program.tail_after_quit(), "blocking mode: 0" + expected_tail({}),
                         program.describe())
        self.assertEqual(program.stderr(), "", program.describe())


class HangUpTest(unittest.TestCase):
    """A hang-up (SIGHUP, as when the terminal closes) stops the program as
    SIGTERM does, in order and with the exact report, here with standard
    output in a file as in `tarnwick > run.txt`; a hang-up ignored from the
    start (nohup) stays ignored."""

    def test_hang_up_while_capturing_stops_in_order_with_the_exact_report(self):
        folder = tempfile.mkdtemp(prefix="tarnwick-hup-")
        self.addCleanup(shutil.rmtree, folder, True)
        program, window = start_answered(self, XVFB, stdout_file=os.path.join(folder, "run.txt"))
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        probes = send_and_paint(program, XVFB, window, lambda k: raw.send(frame(k)), SENT)

        os.kill(program.pid, signal.SIGHUP)
        status = program.wait()

        self.assertEqual(status, 0, program.describe())
        counts = expected_counts(program, SENT, probes)
        self.assertEqual(program.tail_after_quit(), expected_tail(counts), program.describe())

    def test_hang_up_ignored_from_the_start_stays_ignored(self):
        program = harness.Program(env=XVFB.env(), prefix=["nohup"])
        self.addCleanup(program.kill)
        # The window is open, long after SDL has started.
        find_window(XVFB, program)
        ignored = int(procfs.status_fields(program.pid)["SigIgn"], 16)
        self.assertTrue(ignored & (1 << (signal.SIGHUP - 1)),
                        "SIGHUP is no longer ignored" + program.describe())
        program.close_stdin()
        self.assertEqual(program.wait(), 1, program.describe())


def close_tool_missing():
    if not CLOSE_TOOL:
        return "no x_close_window (built with libX11, package libx11-dev)"
    return None


if __name__ == "__main__":
    harness.run_in_private_network("live capture needs root")
    CLOSE_TOOL = harness.take_argument("--close-tool")
    harness.main(skip_reason=close_tool_missing)
