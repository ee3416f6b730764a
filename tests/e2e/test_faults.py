"""Faults under the running program, in a private network namespace.

- a capture interface (one end of a veth pair) deleted while it is captured;
- the interface list shrinking, or failing, between the dialogue's listing
  and the capture thread's own (through pcap_shim, preloaded into the
  program);
- the switch to non-blocking mode failing (through pcap_shim): blocking
  reads still count, and stop on an idle interface;
- interfaces that come up or go away while the question waits, which moves
  the numbers of libpcap's listing: the interface captured is the one the
  user chose, or none;
- the process ended from the capture thread, again and again, while the
  other threads run, and once while the display server is stopped, so that
  the other threads cannot stop in time (sdl_quit_mark, preloaded, tells
  whether SDL's teardown ran);
- no display at the start, and the display going away under the program
  (the X server ends, or another client destroys the window).

Needs root: the file runs itself again inside `unshare -n`. Without root, or
without `unshare` or `ip`, it reports itself skipped (exit status 77).

    python3 tests/e2e/test_faults.py --binary PATH --shim PATH-TO-libpcap_shim.so \
        --quit-mark PATH-TO-libsdl_quit_mark.so
"""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

# Set by the entry point from --shim and --quit-mark.
SHIM = None
QUIT_MARK = None

# How often the exits from the capture thread are repeated.
REPEATS = 50

# What sanitizers write when they find something in the program.
SANITIZER_MARKS = ("Sanitizer", "runtime error:")

XVFB = harness.Xvfb()


def setUpModule():
    harness.run(["ip", "link", "set", "lo", "up"])
    XVFB.start()


def tearDownModule():
    XVFB.stop()


# ----------------------------------------------------------------------------
# Helpers


def frame(key):
    """An IPv4 frame of 60 bytes with zeroed addresses and port key `key` in
    bytes 36 and 37. Its IP header has version 0, so the kernel drops it
    without answering and the wire carries only what the test sends."""
    f = bytearray(60)
    f[12:14] = b"\x08\x00"
    f[36], f[37] = key & 0xFF, key >> 8
    return bytes(f)


def sender(ifname):
    raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    raw.bind((ifname, 0))
    return raw


def backtraces(pid):
    """Every thread's stack of a process that hangs, for the failure message."""
    try:
        return harness.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                           timeout=120, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "(no backtrace: %s)" % e


def wait_for_end(program, timeout=harness.DEADLINE):
    """Waits for the process to end by itself. Not ending within the deadline
    counts as a hang: the failure shows every thread's stack."""
    try:
        program.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        program.fail("the program still runs after %d s: a hang. Its threads:\n%s"
                     % (timeout, backtraces(program.pid)))
    return program.wait()


def send_until_painted(xvfb, program, window, raw, probe, sent, between=None):
    """Sends the probe key until its cell shows, which proves the capture
    open (probes sent before that are lost), calls between() if given, then
    sends the frames of sent ({key: times}), and waits until every sent key's
    cell is grey. Gives the number of probes sent."""
    probes = 0

    def probe_shows():
        nonlocal probes
        raw.send(frame(probe))
        probes += 1
        return harness.poll(
            lambda: harness.cell_colours(harness.grab(xvfb, window), probe)
            != {harness.BLACK}, timeout=1.0)
    if not harness.poll(probe_shows):
        program.fail("the probe key's cell never changed: no capture")
    if between is not None:
        between()
    for key, times in sent.items():
        for _ in range(times):
            raw.send(frame(key))
    painted = set(sent) | {probe}
    if not harness.poll(lambda: all(
            harness.cell_colours(harness.grab(xvfb, window), k) == {harness.GREY}
            for k in painted)):
        program.fail("not every sent key's cell turned grey")
    return probes


def expected_counts(program, sent, probe, probes):
    """The count table the report should hold: sent ({key: times}) and the
    probe's reported count, once that is checked to lie from 1 to probes."""
    counted = harness.report_counts(program).get(probe, 0)
    if not 1 <= counted <= probes:
        program.fail("probe counted %d times, sent %d times" % (counted, probes))
    expected = dict(sent)
    expected[probe] = counted
    return expected


def assert_no_sanitizer_report(program):
    err = program.stderr()
    if any(mark in err for mark in SANITIZER_MARKS):
        program.fail("a sanitizer report on stderr")


def assert_display_runs(testcase, xvfb, program, window):
    """The window is still the program's and its heartbeat still changes."""
    testcase.assertEqual(harness.find_window(xvfb, program), window, program.describe())
    states, _ = harness.watch_heartbeat(xvfb, window)
    if not {"white", "black"} <= set(states):
        program.fail("the heartbeat square stopped changing: %r" % states)


def capture_fails_and_program_runs_on(testcase, program, window, prefix):
    """The capture thread ends with one error line starting with `prefix`;
    the window and the display go on, and SIGTERM then stops the program
    with status 0."""
    wait_one_stderr_line(program, prefix)
    assert_no_sanitizer_report(program)
    testcase.assertIsNone(program.proc.poll(), program.describe())
    assert_display_runs(testcase, XVFB, program, window)
    program.terminate()
    testcase.assertEqual(program.wait(), 0, program.describe())


# A capture thread that has ended on its own writes no stop line of its own;
# the main thread's "winpcap_thread stopped." still comes in its place.
STOP_LINES_AFTER_CAPTURE_FAILED = "\n".join(harness.SHUTDOWN_LINES[1:]) + "\n"

# The exit report with both swing buffers empty: blank lines only.
EMPTY_BUFFERS_REPORT = "\n" * 6


def wait_one_stderr_line(program, prefix):
    """Waits for stderr to hold one whole line that starts with prefix and
    goes on with a library text; returns that text."""
    if not program.err.wait_for(lambda s: s.startswith(prefix) and s.endswith("\n"),
                                harness.DEADLINE):
        program.fail("stderr never began with %r" % prefix)
    err = program.stderr()
    if err.count("\n") != 1 or not err[len(prefix):].strip():
        program.fail("expected one line %r followed by the library's text" % prefix)
    return err[len(prefix):-1]


def start_with_shim(mode):
    return harness.Program(env=XVFB.env(),
                           extra_env={"LD_PRELOAD": SHIM, "TARNWICK_SHIM": mode})


def children_of(pid):
    """Processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def alive(pid):
    """Whether pid names a process that is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def link_indexes():
    """{name: ifindex} of the namespace's links, as `ip -o link` gives them
    (a veth end shows as NAME@PEER there)."""
    found = {}
    for line in harness.run(["ip", "-o", "link"]).splitlines():
        m = re.match(r"(\d+): ([^:@]+)", line)
        if m:
            found[m.group(2)] = int(m.group(1))
    return found


def packet_sockets(pid):
    """The interface indexes that the packet sockets of process pid are
    bound to (0: not bound yet), from /proc/net/packet, whose last column is
    the socket's inode."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fds, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    with open("/proc/net/packet") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sorted(int(row[4]) for row in rows if row[8] in inodes)


def make_veth_pair(testcase, a, b, up):
    """A veth pair a, b, without the kernel's own IPv6 chatter; with up,
    both ends up and connected. Deleted again at the test's end."""
    harness.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
    testcase.addCleanup(harness.run, ["ip", "link", "del", a], check=False)
    for name in (a, b):
        knob = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name
        if os.path.exists(knob):
            with open(knob, "w") as f:
                f.write("1\n")
    if up:
        veth_up(a, b)


def veth_up(a, b):
    for name in (a, b):
        harness.run(["ip", "link", "set", name, "up"])
    if not harness.poll(lambda: "LOWER_UP" in harness.run(["ip", "-o", "link", "show", a])):
        raise AssertionError("%s never got its carrier" % a)


# ----------------------------------------------------------------------------


class InterfaceGoneTest(unittest.TestCase):
    """The captured interface is deleted under a running capture."""

    # Counted on tA before it goes: key -> frames sent.
    SENT = {0x2211: 1, 0x4433: 3}
    # Sent until its cell shows, which proves the capture open; probes sent
    # before that are lost, so its count is known only as a range.
    PROBE = 0x0A0A

    def setUp(self):
        harness.run(["ip", "link", "add", "tA", "type", "veth", "peer", "name", "tB"])
        self.addCleanup(harness.run, ["ip", "link", "del", "tB"], check=False)
        for name in ("tA", "tB"):
            # No IPv6 chatter of the kernel's own on the pair.
            knob = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name
            if os.path.exists(knob):
                with open(knob, "w") as f:
                    f.write("1\n")
            harness.run(["ip", "link", "set", name, "up"])

    def test_read_error_leaves_the_program_running_and_shutdown_whole(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        window = harness.find_window(XVFB, program)
        names = program.listing()
        if "tA" not in names:
            program.fail("tA is not listed")
        program.answer("%d\n" % names["tA"])

        raw = sender("tB")
        self.addCleanup(raw.close)
        probes = send_until_painted(XVFB, program, window, raw, self.PROBE, self.SENT)

        harness.run(["ip", "link", "del", "tA"])
        capture_fails_and_program_runs_on(self, program, window, "Error reading the packets: ")
        expected = expected_counts(program, self.SENT, self.PROBE, probes)
        self.assertEqual(
            harness.tail_after_quit(program),
            STOP_LINES_AFTER_CAPTURE_FAILED + EMPTY_BUFFERS_REPORT
            + "".join("%d: %d\n" % kv for kv in sorted(expected.items())),
            program.describe())
        # One mark per counted frame, between the mode value and the quit.
        m = re.search(r"blocking mode: 0(c*)" + re.escape(harness.QUIT_LINE), program.stdout())
        if m is None or len(m.group(1)) != sum(expected.values()):
            program.fail("expected %d marks after 'blocking mode: 0'" % sum(expected.values()))
        self.assertEqual(program.stderr().count("\n"), 1, program.describe())


class ListingShrinksTest(unittest.TestCase):
    def test_chosen_entry_gone_from_second_listing_fails_like_an_open(self):
        program = start_with_shim("drop-second")
        self.addCleanup(program.kill)
        window = harness.find_window(XVFB, program)
        count = len(program.listing())
        if count < 2:
            program.fail("the test needs two interfaces listed")
        # The last entry: the second listing holds only the first.
        program.answer("%d\n" % count)
        capture_fails_and_program_runs_on(self, program, window, "Error opening adapter: ")
        self.assertEqual(harness.tail_after_quit(program),
                         STOP_LINES_AFTER_CAPTURE_FAILED + EMPTY_BUFFERS_REPORT,
                         program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())
        self.assertEqual(program.stderr().count("\n"), 1, program.describe())


class ChosenInterfaceTest(unittest.TestCase):
    """libpcap orders its listing by state: interfaces that are up and
    connected first, loopback after them, those that are down last. A link
    that comes up or goes away while the question waits moves the numbers
    between the dialogue's listing and the capture thread's own."""

    # Frames sent on lo, key -> times, and on the veth pair's ends.
    SENT = {0x2211: 2, 0x4433: 1}
    ON_VETH = {0x6655: 3}
    PROBE = 0x0A0A

    def start(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        return program, harness.find_window(XVFB, program), program.listing()

    def test_veth_up_while_the_question_waits_lo_is_still_captured(self):
        make_veth_pair(self, "tC", "tD", up=False)
        program, window, names = self.start()
        for name in ("lo", "tC", "tD"):
            if name not in names:
                program.fail("%s is not listed" % name)
        # Up and connected now: the pair's ends come before lo in a listing.
        veth_up("tC", "tD")
        program.answer("%d\n" % names["lo"])

        index = link_indexes()
        if not harness.poll(lambda: [i for i in packet_sockets(program.pid) if i != 0]):
            program.fail("no capture socket was bound")
        self.assertEqual(packet_sockets(program.pid), [index["lo"]],
                         "capture socket bound to the wrong interface: lo is %d, tC %d, tD %d"
                         % (index["lo"], index["tC"], index["tD"]) + program.describe())

        lo = sender("lo")
        self.addCleanup(lo.close)
        veth = [sender(name) for name in ("tC", "tD")]
        for raw in veth:
            self.addCleanup(raw.close)

        def frames_on_veth():
            # Sent once the capture is known to read, so that they would be
            # counted if it read the pair.
            for key, times in self.ON_VETH.items():
                for _ in range(times):
                    for raw in veth:
                        raw.send(frame(key))
        probes = send_until_painted(XVFB, program, window, lo, self.PROBE, self.SENT,
                                    between=frames_on_veth)

        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        self.assertEqual(harness.report_counts(program),
                         expected_counts(program, self.SENT, self.PROBE, probes),
                         program.describe())
        self.assertEqual(program.stderr(), "", program.describe())

    def test_chosen_interface_deleted_before_the_answer_is_not_replaced(self):
        make_veth_pair(self, "tC", "tD", up=True)
        program, window, names = self.start()
        for name in ("tC", "tD"):
            if name not in names:
                program.fail("%s is not listed" % name)
        # After the pair has gone, the number names another interface.
        chosen = names["tC"]
        if not [n for n, i in names.items() if i > chosen and n != "tD"]:
            program.fail("the test needs an interface listed after tC")
        harness.run(["ip", "link", "del", "tC"])
        program.answer("%d\n" % chosen)

        line = "Error opening adapter: tC is no longer listed\n"
        if not harness.poll(lambda: program.stderr().endswith("\n")
                            or packet_sockets(program.pid)):
            program.fail("neither an error line nor a capture socket")
        self.assertEqual(packet_sockets(program.pid), [],
                         "a capture socket on interface %r, lo is %d"
                         % (packet_sockets(program.pid), link_indexes()["lo"]) + program.describe())
        self.assertEqual(program.stderr(), line, program.describe())
        assert_no_sanitizer_report(program)
        assert_display_runs(self, XVFB, program, window)
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        self.assertEqual(harness.tail_after_quit(program),
                         STOP_LINES_AFTER_CAPTURE_FAILED + EMPTY_BUFFERS_REPORT,
                         program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())
        self.assertEqual(program.stderr(), line, program.describe())


class BlockingModeTest(unittest.TestCase):
    """pcap_setnonblock fails: the capture reads in blocking mode, where a
    read on an idle interface waits for a frame that never comes."""

    SENT = {0x2211: 2, 0x4433: 1}
    PROBE = 0x0A0A

    def test_blocking_reads_count_and_stop_while_the_interface_is_idle(self):
        program = start_with_shim("fail-nonblock")
        self.addCleanup(program.kill)
        window = harness.find_window(XVFB, program)
        names = program.listing()
        program.answer("%d\n" % names["lo"])
        program.wait_stderr("pcap_setnonblock() call failed.\n")

        raw = sender("lo")
        self.addCleanup(raw.close)
        probes = send_until_painted(XVFB, program, window, raw, self.PROBE, self.SENT)

        # Nothing more arrives on lo: the stop must not wait for a frame.
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        expected = expected_counts(program, self.SENT, self.PROBE, probes)
        self.assertEqual(
            harness.tail_after_quit(program),
            "\n".join(harness.SHUTDOWN_LINES) + "\n" + EMPTY_BUFFERS_REPORT
            + "".join("%d: %d\n" % kv for kv in sorted(expected.items())),
            program.describe())
        self.assertEqual(program.stderr(), "pcap_setnonblock() call failed.\n", program.describe())


class ExitFromCaptureThreadTest(unittest.TestCase):
    """The capture thread ends the process while the main thread polls events
    and the display and swap threads run. Repeated, each time after a random
    short pause, so that the exit meets the other threads at many points."""

    def repeat(self, answers, expected_stderr, extra_env=None):
        rng = random.Random()
        wrong = []
        for run in range(REPEATS):
            answer = answers[run % len(answers)]
            program = harness.Program(env=XVFB.env(), extra_env=extra_env)
            try:
                # Written once the window is open and the display thread runs.
                program.wait_stdout("Starting up tUIHandler().")
                time.sleep(rng.uniform(0.0, 0.2))
                if answer is not None:
                    program.answer(answer)
                program.close_stdin()
                status = wait_for_end(program)
                problems = []
                if status != 1:
                    problems.append("status %r, not 1" % status)
                if program.stderr() != expected_stderr:
                    problems.append("stderr is not %r" % expected_stderr)
                if "blocking mode" in program.stdout():
                    problems.append("an interface was opened")
                if problems:
                    wrong.append("run %d, answer %r: %s%s" % (
                        run + 1, answer, "; ".join(problems), program.describe()))
            finally:
                program.kill()
        if wrong:
            self.fail("%d of %d runs went wrong; the first:\n%s"
                      % (len(wrong), REPEATS, "\n".join(wrong[:3])))

    def test_invalid_answer_ends_with_status_1_and_nothing_on_stderr(self):
        # None: stdin closed without an answer. The last is too large for 32 bits.
        self.repeat(["0\n", "-1\n", "abc\n", None, "99999999999\n"], "")

    def test_failed_second_listing_ends_with_status_1_and_its_message(self):
        self.repeat(["1\n"], "Error in pcap_findalldevs: shim: listing failed\n",
                    extra_env={"LD_PRELOAD": SHIM, "TARNWICK_SHIM": "fail-second"})


class StalledExitTest(unittest.TestCase):
    """The capture thread ends the process while the display server is
    stopped: the display thread waits inside SDL for the server's answer to
    a flip, the main thread for the video lock or for the server too, and
    neither parks in time. SDL's teardown must not run then, since another
    thread is still inside SDL: the process ends with its status at once,
    without it."""

    def test_exit_while_other_threads_are_stuck_in_sdl_skips_sdls_teardown(self):
        cases = [("0\n", "", None),
                 ("1\n", "Error in pcap_findalldevs: shim: listing failed\n", "fail-second")]
        for answer, stderr, shim in cases:
            with self.subTest(answer=answer, shim=shim):
                self.exit_while_stuck(answer, stderr, shim)

    def exit_while_stuck(self, answer, stderr, shim):
        xvfb = harness.Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        extra = {"LD_PRELOAD": QUIT_MARK}
        if shim is not None:
            extra = {"LD_PRELOAD": QUIT_MARK + ":" + SHIM, "TARNWICK_SHIM": shim}
        program = harness.Program(env=xvfb.env(), extra_env=extra)
        self.addCleanup(program.kill)
        harness.find_window(xvfb, program)
        program.listing()

        xvfb.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(xvfb.proc.send_signal, signal.SIGCONT)
        # The event loop never sleeps for long on its own: a main thread
        # asleep this long is stuck on the stopped server.
        program.wait_event_loop_left(settle=0.5)
        program.answer(answer)
        program.close_stdin()
        status = wait_for_end(program)
        xvfb.proc.send_signal(signal.SIGCONT)

        self.assertEqual(status, 1, program.describe())
        # Nothing but the program's own line: no mark of SDL_Quit.
        self.assertEqual(program.stderr(), stderr, program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())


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
                self.assertEqual(wait_for_end(program), 255, program.describe())
                self.assertEqual(program.stdout(), "", program.describe())
                self.assertEqual(program.stderr(), "SDL_Init failed in Tarnwick: %s\n" % text,
                                 program.describe())

    def test_offscreen_driver_chosen_by_the_user_starts_and_stops_normally(self):
        program = harness.Program(env=self.environment(),
                                  extra_env={"SDL_VIDEODRIVER": "offscreen"})
        self.addCleanup(program.kill)
        names = program.listing()
        if "lo" not in names:
            program.fail("lo is not listed")
        program.wait_stdout("Starting up tUIHandler().")
        # SIGTERM reaches the event loop as SDL_QUIT; the capture thread
        # sees its cleared flag once the question is answered.
        program.terminate()
        program.wait_stdout(harness.QUIT_LINE)
        program.answer("%d\n" % names["lo"])
        self.assertEqual(wait_for_end(program), 0, program.describe())
        self.assertTrue(program.stdout().startswith("SDL_SetVideoMode() called successfully.\n"),
                        program.describe())
        self.assertEqual(harness.report_counts(program), {}, program.describe())
        assert_no_sanitizer_report(program)


def unused_display_number():
    """An X display number that no server on this machine has, above those
    that the tests' own servers take (100 to 999)."""
    for n in range(6000, 7000):
        if not (os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n)):
            return n
    raise AssertionError("every X display number is taken")


class DisplayGoneTest(unittest.TestCase):
    """The display goes away under the program: the X server ends, or another
    X client destroys the window. Xlib ends the process from inside a video
    call with status 1; the process must really end, and first write the
    exit report of everything counted."""

    # Counted on lo before the display goes: key -> frames sent.
    SENT = {0x0102: 1, 0x2211: 2, 0xFE01: 3}
    # Sent until its cell shows, which proves the capture open; probes sent
    # before that are lost, so its count is known only as a range.
    PROBE = 0x0B0B

    def test_process_ends_with_status_1_and_its_counts_when_the_x_server_goes(self):
        for capturing in (False, True):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                with self.subTest(capturing=capturing, signal=sig.name):
                    def end_server(xvfb, window, sig=sig):
                        xvfb.proc.send_signal(sig)
                        xvfb.proc.wait(timeout=harness.DEADLINE)
                    self.lose_display(capturing, end_server)

    def test_process_ends_with_status_1_and_its_counts_when_the_window_is_destroyed(self):
        for capturing in (False, True):
            with self.subTest(capturing=capturing):
                self.lose_display(capturing, lambda xvfb, window: harness.run(
                    ["xdotool", "windowclose", window], env=xvfb.env()))

    def lose_display(self, capturing, lose):
        xvfb = harness.Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        program = harness.Program(env=xvfb.env())
        self.addCleanup(program.kill)
        window = harness.find_window(xvfb, program)
        names = program.listing()
        probes = 0
        if capturing:
            probes = self.count_frames_on_lo(xvfb, program, window, names)

        children = children_of(program.pid)
        lose(xvfb, window)

        status = wait_for_end(program)
        if status < 0:
            program.fail("the program died of signal %d" % -status)
        self.assertEqual(status, 1, program.describe())
        assert_no_sanitizer_report(program)
        left = [pid for pid in [program.pid] + children if alive(pid)]
        self.assertEqual(left, [], "still running after the program ended"
                         + program.describe())
        report = harness.report_at_end(program)
        if capturing:
            probe = report["counts"].pop(self.PROBE, 0)
            if not 1 <= probe <= probes:
                program.fail("probe counted %d times, sent %d times" % (probe, probes))
        # Every sent key was painted grey, so both buffers are empty.
        self.assertEqual(report, {"BufToWrite": [], "BufToRead": [],
                                  "counts": self.SENT if capturing else {}},
                         program.describe())

    def count_frames_on_lo(self, xvfb, program, window, names):
        """Captures on lo, sends SENT's frames and waits until every sent
        key's cell is grey; gives the number of probes sent."""
        if "lo" not in names:
            program.fail("lo is not listed")
        program.answer("%d\n" % names["lo"])
        raw = sender("lo")
        self.addCleanup(raw.close)
        return send_until_painted(xvfb, program, window, raw, self.PROBE, self.SENT)


def take_library_argument(option, library):
    """Removes option PATH from the command line and returns PATH made
    absolute; ends the run if it does not name the built library."""
    path = harness.take_argument(option)
    if path is None or not os.path.isfile(path):
        print("%s must name the built %s library" % (option, library), file=sys.stderr)
        sys.exit(1)
    return os.path.abspath(path)


if __name__ == "__main__":
    harness.run_in_private_network(
        "the fault tests capture in a network namespace and need root")
    SHIM = take_library_argument("--shim", "pcap_shim")
    QUIT_MARK = take_library_argument("--quit-mark", "sdl_quit_mark")
    harness.main()
