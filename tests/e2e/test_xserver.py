"""The tests' own X servers keep to the display numbers that
TARNWICK_TEST_DISPLAYS gives, for a machine that others share: every X
server of the tests, the benchmarks and the tools comes from
tests/support/xserver.py. Needs no root and no run of the program.

    python3 tests/e2e/test_xserver.py --binary PATH
"""

import os
import subprocess
import sys
import unittest

import harness
import xserver
from waiting import DEADLINE

XSERVER = os.path.join(os.path.dirname(os.path.abspath(xserver.__file__)), "xserver.py")


def free_number():
    """A display number of this run's range that no server holds now."""
    for n in reversed(xserver.display_numbers()):
        if not (os.path.exists(xserver.Xvfb._socket(n))
                or os.path.exists(xserver.Xvfb._lock(n))):
            return n
    raise AssertionError("every display number of the range is taken")


def run_on_server(value):
    """xserver.py's command line with TARNWICK_TEST_DISPLAYS=value (None:
    unset), running a shell that prints its DISPLAY."""
    env = dict(os.environ)
    env.pop(xserver.RANGE_VARIABLE, None)
    if value is not None:
        env[xserver.RANGE_VARIABLE] = value
    return subprocess.run([sys.executable, XSERVER, "--", "sh", "-c", 'echo "$DISPLAY"'],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=DEADLINE)


class DisplayRangeTest(unittest.TestCase):
    """TARNWICK_TEST_DISPLAYS (`150-199`, or one number) is the range a
    server's display number comes from, 100 to 999 without it; a value that
    is no such range fails with a message that names the variable."""

    def test_values_read_as_ranges(self):
        for value, numbers in ((None, range(100, 1000)), ("150-199", range(150, 200)),
                               ("150", range(150, 151)), (" 7 - 9 ", range(7, 10))):
            with self.subTest(value=value):
                environ = {} if value is None else {xserver.RANGE_VARIABLE: value}
                self.assertEqual(xserver.display_numbers(environ), numbers)

    def test_server_takes_its_number_from_the_range(self):
        n = free_number()
        done = run_on_server("%d-%d" % (n, n))
        self.assertEqual((done.returncode, done.stdout), (0, ":%d\n" % n), done.stderr)
        # Without the variable: from 100 to 999, unless this run keeps to a
        # range of its own.
        if xserver.RANGE_VARIABLE not in os.environ:
            done = run_on_server(None)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn(int(done.stdout.strip()[1:]), range(100, 1000))

    def test_bad_value_fails_with_a_message_that_names_the_variable(self):
        for value in ("", "150-", "abc", "199-150", "1-99999"):
            with self.subTest(value=value):
                done = run_on_server(value)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertIn(xserver.RANGE_VARIABLE, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)

    def test_range_with_every_number_taken_fails_and_names_it(self):
        # The number of a server that runs: none is left.
        server = xserver.Xvfb()
        server.start()
        self.addCleanup(server.stop)
        done = run_on_server(str(server.number))
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("no free X display number for Xvfb from %d to %d (%s)"
                      % (server.number, server.number, xserver.RANGE_VARIABLE), done.stderr)


if __name__ == "__main__":
    harness.main()
