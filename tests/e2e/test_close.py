"""Closing the window as a window manager does, in a private network namespace.

A window manager closes a window by asking its client: it sends the window a
WM_PROTOCOLS client message holding WM_DELETE_WINDOW, which SDL turns into
SDL_QUIT. x_close_window (--close-tool) sends exactly that, once it has seen
WM_DELETE_WINDOW among the window's WM_PROTOCOLS; the window itself stays,
unlike with `xdotool windowclose`, which destroys it and takes the display
from under the program (the display-lost path, status 1, no stop lines).

Needs root: the file runs itself again inside `unshare -n`, brings the
namespace's loopback up and answers the program's question with lo's
number; frames go in on lo through a raw packet socket. Without root, or
without the close tool, the file reports itself skipped (exit status 77).

    python3 tests/e2e/test_close.py --binary PATH --close-tool PATH
"""

import re
import socket
import unittest

import harness

XVFB = harness.Xvfb()
CLOSE_TOOL = None

# Two keys sent after the probe, with the number of frames of each.
SENT = {0x1234: 2, 0x8001: 1}
PROBE = 0x0A0A


def setUpModule():
    harness.run(["ip", "link", "set", "lo", "up"])
    XVFB.start()


def tearDownModule():
    XVFB.stop()


def frame(key):
    """A 60-byte IPv4 frame whose bytes 36 and 37 hold key; the rest is zero,
    so the kernel drops it without an answer."""
    f = bytearray(60)
    f[12:14] = b"\x08\x00"
    f[36], f[37] = key & 0xFF, key >> 8
    return bytes(f)


def close_window(window):
    """Asks the window to close, as a window manager does; fails unless the
    window takes WM_DELETE_WINDOW."""
    harness.run([CLOSE_TOOL, window], env=XVFB.env())


def answer_lo(program):
    names = program.listing()
    if "lo" not in names:
        program.fail("lo is not listed")
    program.answer("%d\n" % names["lo"])


def bare_tail():
    """Standard output after the quit line of an ordered stop with nothing
    counted: the stop lines and the report's empty lines."""
    return "\n".join(harness.SHUTDOWN_LINES) + "\n" + "\n" * 6


class WindowManagerCloseTest(unittest.TestCase):
    def start(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        return program, harness.find_window(XVFB, program)

    def test_close_while_capturing_stops_in_order_with_the_exact_report(self):
        program, window = self.start()
        answer_lo(program)
        raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        self.addCleanup(raw.close)
        raw.bind(("lo", 0))

        probes = 0

        def probe_shows():
            nonlocal probes
            raw.send(frame(PROBE))
            probes += 1
            return harness.poll(lambda: harness.cell_colours(harness.grab(XVFB, window), PROBE)
                                != {harness.BLACK}, timeout=1.0)
        if not harness.poll(probe_shows):
            program.fail("the probe's cell never lit up: no capture")
        for key, count in SENT.items():
            for _ in range(count):
                raw.send(frame(key))
        # Grey: every key has been painted and both buffers are empty.
        if not harness.poll(lambda: all(
                harness.cell_colours(harness.grab(XVFB, window), k) == {harness.GREY}
                for k in SENT)):
            program.fail("the cells of the keys sent never all turned grey")

        close_window(window)
        status = program.wait()

        self.assertEqual(status, 0, program.describe())
        counts = harness.report_counts(program)
        probe = counts.pop(PROBE, 0)
        if not 1 <= probe <= probes:
            program.fail("the probe counted %d times, sent %d times" % (probe, probes))
        self.assertEqual(counts, SENT, program.describe())
        # The quit line comes right after the frame marks, one per frame.
        m = re.search(r"blocking mode: 0(c*)" + re.escape(harness.QUIT_LINE) + "\n",
                      program.stdout())
        if m is None:
            program.fail("no 'blocking mode: 0' followed by marks and the quit line")
        self.assertEqual(len(m.group(1)), probe + sum(SENT.values()), program.describe())
        self.assertEqual(harness.tail_after_quit(program), bare_tail() + "".join(
            "%d: %d\n" % kv for kv in sorted({**SENT, PROBE: probe}.items())), program.describe())
        self.assertEqual(program.stderr(), "", program.describe())

    def test_close_during_the_question_stops_after_the_answer_with_the_bare_report(self):
        program, window = self.start()
        names = program.listing()
        close_window(window)
        # The quit line comes at once; the capture thread still asks, so
        # nothing has stopped yet.
        program.wait_stdout(harness.QUIT_LINE + "\n")
        program.wait_event_loop_left()
        self.assertNotIn("winpcap_thread stopped.", program.stdout(), program.describe())
        program.answer("%d\n" % names["lo"])
        status = program.wait()

        self.assertEqual(status, 0, program.describe())
        # The capture opens after the answer: its mode, which has no
        # end-of-line, runs on into its stop line.
        self.assertEqual(harness.tail_after_quit(program), "blocking mode: 0" + bare_tail(),
                         program.describe())
        self.assertEqual(program.stderr(), "", program.describe())


def close_tool_missing():
    if not CLOSE_TOOL:
        return "no x_close_window (built with libX11, package libx11-dev)"
    return None


if __name__ == "__main__":
    harness.in_own_network_namespace("live capture needs root")
    CLOSE_TOOL = harness.take_argument("--close-tool")
    harness.main(skip_unless=close_tool_missing)
