"""The display going away under the program: the X server ends (SIGTERM,
SIGKILL) or another client destroys the window, and Xlib ends the process
from inside a video call with status 1. LosesDisplay is the check, mixed
into the test classes of tests/e2e/test_display.py (no capture) and
tests/e2e/test_faults.py (while capturing); it runs the program through
harness.Program, so the e2e folder must be on sys.path, as it is for every
e2e file.
"""

import harness
import procfs
import xserver
from processes import run_tool
from scenario import PROBE, expected_counts
from waiting import DEADLINE
from window import find_window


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
    no child behind, and first write the exit report of everything counted."""

    # The key sent until its cell lights up, when the program captures.
    PROBE = PROBE

    def lose_display(self, lose, capture=None):
        """Runs the program on an X server of its own up to the question,
        calls capture(xvfb, program, window) if given, which gives the
        counts the report must hold without the probe's and the number of
        probes sent, then lose(xvfb, window); checks the end."""
        xvfb = xserver.Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        program = harness.Program(env=xvfb.env())
        self.addCleanup(program.kill)
        # For a way of losing the display that also acts on the program.
        self.program = program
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
            # Whatever the X library says on stderr, then at most the
            # kernel's drops line, whose frames the table then lacks.
            sent = expected_counts(program, sent, probes, counts=report["counts"], before=None,
                                   key=self.PROBE)
        # Every sent key was painted grey, so both buffers are empty.
        self.assertEqual(report, {"BufToWrite": [], "BufToRead": [], "counts": sent},
                         program.describe())
