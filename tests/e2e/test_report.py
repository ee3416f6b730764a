"""tarnwick-report, the command, on what the program wrote on standard output.

A committed fixture, tests/data/report/lo-run.txt, is the standard output of
a real run on lo made by the program itself (frames to known ports, one
mouse move among them, SIGTERM, the report); the command must list its
ports in the right order, also from standard input, with CR LF line ends
or a line of 150,000 frame marks, and refuse or warn on bad inputs. As
root, the file runs itself again in a private network namespace (as the
live tests do) and also checks the list of a run made then: an ordered
stop and a lost display (no stop lines before the report), and a system
without a services database (/dev/null mounted over /etc/services in a
mount namespace of its own). Without root those classes report themselves
skipped.

    python3 tests/e2e/test_report.py --binary build/tarnwick --report build/tarnwick-report

With --write-fixture PATH, the ordered-stop run also writes its standard
output to PATH: how lo-run.txt was made.
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

import harness
import netns
import xserver
from frames import frame, raw_socket
from keys import key_of_port, port_of_key
from processes import run_tool
from scenario import PROBE, expected_counts, send_and_paint, start_answered
from waiting import DEADLINE
from window import find_window

# Set in the file's entry point from --report and --write-fixture.
REPORT = None
WRITE_FIXTURE = None

XVFB, setUpModule, tearDownModule = xserver.for_file()

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "report",
                       "lo-run.txt")

# The frames of the fixture's run, {port: frames}: busiest first 80, then 53
# and 443 alike (in the order of the ports), 20480 (port 80's key with its
# bytes the other way round), 22, 5353; the probe (port 2570) 1 to 3 times.
PORTS_SENT = {80: 9, 443: 6, 53: 6, 20480: 4, 22: 2, 5353: 1}
# The fixture's list, (port, frames), busiest first.
FIXTURE_LIST = [(80, 9), (53, 6), (443, 6), (20480, 4), (22, 2), (2570, 1), (5353, 1)]

INSIDE = os.environ.get(netns.INSIDE) == "1"
NEEDS_NAMESPACE = "needs root and a network namespace of its own (run as root)"


def run_report(args, stdin=None):
    """Runs tarnwick-report with args; gives (status, stdout, stderr)."""
    p = subprocess.run([REPORT] + list(args), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=DEADLINE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def read_fixture():
    with open(FIXTURE, "rb") as f:
        return f.read()


def service_of(port):
    """What the services database calls port, as tarnwick-report shows it."""
    def name(proto):
        try:
            return socket.getservbyport(port, proto)
        except OSError:
            return ""
    tcp, udp = name("tcp"), name("udp")
    if tcp == udp:
        return tcp
    if not udp:
        return "tcp/" + tcp
    if not tcp:
        return "udp/" + udp
    return "tcp/%s udp/%s" % (tcp, udp)


def parse_list(testcase, out):
    """tarnwick-report's output: (frames, ports, [(port, service, frames)])
    from its totals line, its heading and its rows."""
    lines = out.splitlines()
    m = re.fullmatch(r"(\d+) frames? to (\d+) ports?(?:, the (\d+) busiest:|:|\.)", lines[0])
    testcase.assertIsNotNone(m, "no totals line: %r" % out)
    rows = []
    if len(lines) > 1:
        testcase.assertIn(lines[1].split(), (["port", "service", "frames"], ["port", "frames"]),
                          out)
        for line in lines[2:]:
            fields = line.split()
            rows.append((int(fields[0]), " ".join(fields[1:-1]), int(fields[-1])))
    return int(m.group(1)), int(m.group(2)), rows


def expected_rows(ports):
    """The rows for [(port, frames)], busiest first, with the names of this
    system's services database."""
    return [(port, service_of(port), frames) for port, frames in ports]


def ranked(counts):
    """The report's table {key: count} as [(port, frames)], busiest first,
    ports with as many frames in ascending order."""
    return sorted(((port_of_key(k), n) for k, n in counts.items()), key=lambda pn: (-pn[1], pn[0]))


class FixtureListTest(unittest.TestCase):
    """The committed run on lo: the totals, then its ports busiest first
    (equal frames in the order of the ports), each with the name of the
    services database and its frames; the same from standard input, with
    CR LF line ends and with a line of 150,000 frame marks; -n and -a
    choose how many are listed."""

    def check_list(self, result, listed, shown_line):
        status, out, err = result
        self.assertEqual((status, err), (0, ""), out)
        frames, ports, rows = parse_list(self, out)
        self.assertEqual((frames, ports), (sum(n for _, n in FIXTURE_LIST), len(FIXTURE_LIST)))
        self.assertTrue(out.splitlines()[0].endswith(shown_line), out)
        self.assertEqual(rows, expected_rows(FIXTURE_LIST[:listed]), out)

    def test_ports_busiest_first(self):
        self.check_list(run_report([FIXTURE]), 7, "7 ports:")

    def test_from_standard_input(self):
        self.check_list(run_report([], stdin=read_fixture()), 7, "7 ports:")
        self.check_list(run_report(["-"], stdin=read_fixture()), 7, "7 ports:")

    def test_crlf_and_a_huge_line_of_marks_change_nothing(self):
        text = read_fixture()
        self.assertIn(b"blocking mode: 0c", text)
        for variant in (text.replace(b"\n", b"\r\n"),
                        text.replace(b"blocking mode: 0", b"blocking mode: 0" + b"c" * 150000)):
            with tempfile.NamedTemporaryFile() as f:
                f.write(variant)
                f.flush()
                self.check_list(run_report([f.name]), 7, "7 ports:")

    def test_how_many_are_listed(self):
        self.check_list(run_report(["-n", "3", FIXTURE]), 3, "7 ports, the 3 busiest:")
        self.check_list(run_report(["-n", "0", FIXTURE]), 0, "7 ports.")
        self.check_list(run_report(["-n", "3", "-a", FIXTURE]), 7, "7 ports:")
        self.check_list(run_report(["-a", "-n", "100", FIXTURE]), 7, "7 ports:")

    def test_usage(self):
        status, out, err = run_report(["-h"])
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("usage: tarnwick-report"), out)
        for args in (["-n", "x", FIXTURE], ["-n", "-1", FIXTURE], ["-z", FIXTURE],
                     [FIXTURE, FIXTURE]):
            status, out, err = run_report(args)
            self.assertEqual((status, out), (3, ""), args)
            self.assertTrue(err.startswith("tarnwick-report: ") or err.startswith("usage:")
                            or "invalid option" in err, (args, err))


class BadInputTest(unittest.TestCase):
    """Inputs that are not a whole report: an empty file, a run without a
    report, a file that cannot be read (none, a folder) are refused with
    one line on standard error and their own status; a last line cut short
    is left out and said on standard error, and the rest is listed."""

    def run_on(self, content):
        with tempfile.NamedTemporaryFile() as f:
            f.write(content)
            f.flush()
            return run_report([f.name])

    def test_table(self):
        text = read_fixture()
        before_report = text[:text.index(b"SDL_QUIT signal received.\n")]
        last = text.rstrip(b"\n").rsplit(b"\n", 1)[1]
        self.assertRegex(last.decode(), r"^\d+: \d+$")
        _, _, whole = parse_list(self, run_report([FIXTURE])[1])
        with tempfile.TemporaryDirectory() as folder:
            cases = [
                # name, file name or content, status, whether a list comes,
                # the line on standard error
                ("empty", b"", 1, False, r"\S+ is empty: no exit report in it"),
                ("no report", before_report, 1, False, r"no exit report of Tarnwick in \S+"),
                ("no such file", os.path.join(folder, "none.txt"), 2, False,
                 r"cannot read \S+none\.txt: No such file or directory"),
                ("a folder", folder, 2, False, r"cannot read \S+: Is a directory"),
                ("cut last line", text[:-1], 0, True,
                 r"the last line of \S+ is cut short \(%d bytes without an end of line\): "
                 r"left out" % len(last)),
            ]
            for name, given, status, listed, pattern in cases:
                with self.subTest(name):
                    if isinstance(given, bytes):
                        got_status, out, err = self.run_on(given)
                    else:
                        got_status, out, err = run_report([given])
                    self.assertEqual(got_status, status, (out, err))
                    self.assertRegex(err, r"\Atarnwick-report: " + pattern + r"\n\Z")
                    self.assertEqual(bool(out), listed, out)
                    if listed:
                        # Every port but the cut line's.
                        cut_port = port_of_key(int(last.split(b":")[0]))
                        _, _, rows = parse_list(self, out)
                        self.assertEqual(rows, [r for r in whole if r[0] != cut_port])


@unittest.skipUnless(INSIDE, NEEDS_NAMESPACE)
class NoServicesDatabaseTest(unittest.TestCase):
    """Without a services database (/dev/null over /etc/services) the list
    has no service column and nothing is said on standard error."""

    def test_no_names_no_error(self):
        # A mount namespace of its own needs its mounts made private first,
        # which fails in a chroot whose / is no mount point (as in a fresh
        # Debian made by debootstrap): there the bind mount would reach the
        # machine's own /etc/services.
        private = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=DEADLINE)
        if private.returncode != 0:
            self.skipTest("no mount namespace with private mounts here: %s"
                          % private.stderr.decode().strip())
        prefix = ["unshare", "-m", "sh", "-c",
                  'mount --bind /dev/null /etc/services && exec "$@"', "sh"]
        p = subprocess.run(prefix + [REPORT, FIXTURE], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=DEADLINE)
        out, err = p.stdout.decode(), p.stderr.decode()
        self.assertEqual((p.returncode, err), (0, ""), out)
        lines = out.splitlines()
        self.assertEqual(lines[1].split(), ["port", "frames"], out)
        self.assertEqual([tuple(map(int, line.split())) for line in lines[2:]], FIXTURE_LIST, out)


def send_ports(raw, sent):
    """Frames to ports: {port: frames}."""
    def send(key):
        raw.send(frame(key))
    return send, {key_of_port(p): n for p, n in sent.items()}


@unittest.skipUnless(INSIDE, NEEDS_NAMESPACE)
class LiveRunListTest(unittest.TestCase):
    """A run on lo made now, frames to known ports: after SIGTERM (stop lines,
    then the report) and after a lost display (the report alone), the list
    holds every port the report counts, busiest first, with the frames
    sent."""

    def list_of(self, stdout):
        with tempfile.NamedTemporaryFile() as f:
            f.write(stdout.encode())
            f.flush()
            status, out, err = run_report(["-a", f.name])
        self.assertEqual((status, err), (0, ""), out)
        return parse_list(self, out)

    def test_ordered_stop(self):
        program, window = start_answered(self, XVFB)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        send, sent = send_ports(raw, PORTS_SENT)
        # One mouse move amid the frames: an event line among the marks.
        probes = send_and_paint(program, XVFB, window, send, sent, between=lambda: run_tool(
            ["xdotool", "mousemove", "--window", window, "30", "40"], env=XVFB.env()))
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        counts = expected_counts(program, sent, probes)
        if WRITE_FIXTURE:
            with open(WRITE_FIXTURE, "w") as f:
                f.write(program.stdout())
        frames, ports, rows = self.list_of(program.stdout())
        self.assertEqual((frames, ports), (sum(counts.values()), len(counts)))
        self.assertEqual(rows, expected_rows(ranked(counts)), program.describe())
        self.assertEqual([r[0] for r in rows[:3]], [80, 53, 443])

    def test_lost_display(self):
        xvfb = xserver.Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        program, window = start_answered(self, xvfb)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        send, sent = send_ports(raw, PORTS_SENT)
        probes = send_and_paint(program, xvfb, window, send, sent)
        xvfb.proc.send_signal(signal.SIGKILL)
        xvfb.proc.wait(timeout=DEADLINE)
        self.assertEqual(program.wait(), 1, program.describe())
        self.assertNotIn("swingbuffer_thread stopped.", program.stdout())
        report = program.report_at_end()
        counts = expected_counts(program, sent, probes, counts=report["counts"], before=None)
        frames, ports, rows = self.list_of(program.stdout())
        self.assertEqual((frames, ports), (sum(counts.values()), len(counts)))
        self.assertEqual(rows, expected_rows(ranked(counts)), program.describe())


def skip_reason():
    if REPORT is None or not os.access(REPORT, os.X_OK):
        return "no --report PATH to tarnwick-report"
    return None


if __name__ == "__main__":
    # As root, the whole file runs again in a network namespace of its own,
    # where the classes that capture run too.
    if not INSIDE and netns.unavailable() is None:
        netns.rerun_inside()
    REPORT = harness.take_argument("--report")
    WRITE_FIXTURE = harness.take_argument("--write-fixture")
    harness.main(skip_reason)
