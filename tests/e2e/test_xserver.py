"""The tests' own X servers keep to the display numbers that
TARNWICK_TEST_DISPLAYS gives, for a machine that others share: every X
server of the tests, the benchmarks and the tools comes from
tests/support/xserver.py. Needs no root and no run of the program.

    python3 tests/e2e/test_xserver.py --binary PATH
"""

import os
import random
import socket
import subprocess
import sys
import unittest

import harness
import xserver
from console import Reader
from processes import stop
from waiting import DEADLINE, wait_for

XSERVER = os.path.join(os.path.dirname(os.path.abspath(xserver.__file__)), "xserver.py")
NO_FREE = "no free X display number for Xvfb from %d to %d (%s)"


def free_number():
    """A display number of this run's range that no server holds now, at
    random: another run of this test beside this one looks at the same
    range. Waits for one as a server does, while the suite's other entries
    hold them all."""
    def free():
        abstract = xserver.abstract_displays()
        return [n for n in xserver.display_numbers() if not xserver.taken(n, abstract)]
    numbers = wait_for(free, timeout=xserver.NUMBER_WAIT, interval=0.2)
    if not numbers:
        raise AssertionError("every display number of the range stays taken")
    return random.choice(numbers)


def server_command(value, wait=None):
    """xserver.py's command line, running a shell that prints its DISPLAY,
    and its environment with TARNWICK_TEST_DISPLAYS=value (None: unset)."""
    env = dict(os.environ)
    env.pop(xserver.RANGE_VARIABLE, None)
    if value is not None:
        env[xserver.RANGE_VARIABLE] = value
    wait = [] if wait is None else ["--wait", str(wait)]
    return [sys.executable, XSERVER] + wait + ["--", "sh", "-c", 'echo "$DISPLAY"'], env


def run_on_server(value, wait=None):
    argv, env = server_command(value, wait)
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=xserver.NUMBER_WAIT + DEADLINE)


class DisplayRangeTest(unittest.TestCase):
    """TARNWICK_TEST_DISPLAYS (`150-199`, or one number) is the range a
    server's display number comes from, 100 to 999 without it; a value that
    is no such range fails with a message that names the variable. When
    every number of the range is taken, a server waits for one to come free,
    and fails naming the range when none does. A number whose abstract
    socket is open (a server of the host, seen from a chroot) is taken."""

    def test_values_read_as_ranges(self):
        for value, numbers in ((None, range(100, 1000)), ("150-199", range(150, 200)),
                               ("150", range(150, 151)), (" 7 - 9 ", range(7, 10))):
            with self.subTest(value=value):
                environ = {} if value is None else {xserver.RANGE_VARIABLE: value}
                self.assertEqual(xserver.display_numbers(environ), numbers)

    def test_server_takes_its_number_from_the_range(self):
        # Another run on this machine may take the free number between the
        # look and the start: then another one.
        for _ in range(10):
            n = free_number()
            done = run_on_server("%d-%d" % (n, n), wait=0)
            if "no free X display number" not in done.stderr:
                break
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

    def held_server(self):
        server = xserver.Xvfb()
        server.start()
        self.addCleanup(server.stop)
        return server

    @staticmethod
    def end(process, *readers):
        stop(process, grace=0)
        for reader in readers:
            reader.join(DEADLINE)
            reader.pipe.close()

    def test_server_waits_for_a_taken_range_to_come_free(self):
        # A range of one number, which a running server holds: the second
        # server says that it waits, and takes the number once it is free.
        server = self.held_server()
        n = server.number
        argv, env = server_command(str(n))
        waiting = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = Reader(waiting.stdout), Reader(waiting.stderr)
        self.addCleanup(self.end, waiting, out, err)
        said = "every X display number from %d to %d (%s) is taken" % (
            n, n, xserver.RANGE_VARIABLE)
        self.assertTrue(err.wait_for(lambda text: said in text), err.text())
        self.assertIsNone(waiting.poll(), err.text())
        server.stop()
        self.assertEqual(waiting.wait(timeout=xserver.NUMBER_WAIT + DEADLINE), 0, err.text())
        for reader in (out, err):
            reader.join(DEADLINE)
        self.assertEqual(out.text(), ":%d\n" % n, err.text())
        self.assertEqual(err.text().count("\n"), 1, err.text())

    def test_range_that_stays_taken_fails_after_the_wait_and_names_it(self):
        server = self.held_server()
        done = run_on_server(str(server.number), wait=1)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertIn(NO_FREE % (server.number, server.number, xserver.RANGE_VARIABLE),
                      done.stderr)
        self.assertEqual(done.stderr.count("\n"), 2, done.stderr)

    def hold_abstract_socket(self, numbers):
        """Opens the abstract X socket of a display number for the test, as
        a server outside this chroot would: the first of numbers() that
        nobody has taken meanwhile. Gives the number."""
        for _ in range(10):
            n = numbers()
            held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                held.bind("\0/tmp/.X11-unix/X%d" % n)
            except OSError:
                held.close()
                continue
            held.listen(1)
            self.addCleanup(held.close)
            return n
        raise AssertionError("no abstract X socket could be opened")

    def test_number_with_an_abstract_socket_is_taken(self):
        # Neither a socket file nor a lock file: only the abstract socket
        # says that the number is in use.
        n = self.hold_abstract_socket(xserver.unused_number)
        self.assertNotEqual(xserver.unused_number(), n)
        n = self.hold_abstract_socket(free_number)
        done = run_on_server(str(n), wait=0)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertIn(NO_FREE % (n, n, xserver.RANGE_VARIABLE), done.stderr)


if __name__ == "__main__":
    harness.main()
