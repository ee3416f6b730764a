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
  other threads run, or from inside libpcap (pcap_shim's exit-in-read), and
  once while the display server is stopped, so that the other threads cannot
  stop in time (sdl_quit_mark, preloaded, tells whether SDL's teardown ran),
  and under an exit handler that a library loaded with the video mode
  registers (late_exit_handler, preloaded, tells whether another thread
  called SDL while it ran);
- the display going away under the program while it captures (the X server
  ends, or another client destroys the window; display_loss.py), also while
  the reader of standard output leaves it unread. test_display.py
  has the same without a capture, and the start without a display; it needs
  no root.

Needs root: the file runs itself again inside `unshare -n`. Without root, or
without `unshare` or `ip`, it reports itself skipped (exit status 77).

    python3 tests/e2e/test_faults.py --binary PATH --shim PATH-TO-libpcap_shim.so \
        --quit-mark PATH-TO-libsdl_quit_mark.so \
        --late-exit-handler PATH-TO-liblate_exit_handler.so
"""

import os
import random
import re
import signal
import time
import unittest

import harness
import procfs
import xserver
from console import QUIT_LINE, SHUTDOWN_LINES
from display_loss import LosesDisplay, destroy_window, end_server
from frames import frame, raw_socket
from processes import run_tool
from scenario import (answer_with, expected_counts, expected_tail, lit, send_and_paint,
                      start_answered, wait_grey)
from waiting import wait_for
from window import find_window, watch_heartbeat

# Set by the entry point from --shim, --quit-mark and --late-exit-handler.
SHIM = None
QUIT_MARK = None
LATE_EXIT_HANDLER = None

# How often the exits from the capture thread are repeated.
REPEATS = 50

XVFB, setUpModule, tearDownModule = xserver.for_file()


# ----------------------------------------------------------------------------
# Helpers


def send_on(raw):
    """send(key) for scenario.send_and_paint: one frame of key on raw."""
    return lambda key: raw.send(frame(key))


def assert_display_runs(testcase, xvfb, program, window):
    """The window is still the program's and its heartbeat still changes."""
    testcase.assertEqual(find_window(xvfb, program), window, program.describe())
    states, _ = watch_heartbeat(xvfb, window)
    if not {"white", "black"} <= set(states):
        program.fail("the heartbeat square stopped changing: %r" % states)


def capture_fails_and_program_runs_on(testcase, program, window, prefix):
    """The capture thread ends with one error line starting with `prefix`;
    the window and the display go on, and SIGTERM then stops the program
    with status 0."""
    wait_one_stderr_line(program, prefix)
    program.check_no_sanitizer_report()
    testcase.assertIsNone(program.proc.poll(), program.describe())
    assert_display_runs(testcase, XVFB, program, window)
    program.terminate()
    testcase.assertEqual(program.wait(), 0, program.describe())


# A capture thread that has ended on its own writes no stop line of its own;
# the main thread's "winpcap_thread stopped." still comes in its place.
STOP_LINES_AFTER_CAPTURE_FAILED = SHUTDOWN_LINES[1:]


def wait_one_stderr_line(program, prefix):
    """Waits for stderr to hold one whole line that starts with prefix and
    goes on with a library text; returns that text."""
    if not program.err.wait_for(lambda s: s.startswith(prefix) and s.endswith("\n")):
        program.fail("stderr never began with %r" % prefix)
    err = program.stderr()
    if err.count("\n") != 1 or not err[len(prefix):].strip():
        program.fail("expected one line %r followed by the library's text" % prefix)
    return err[len(prefix):-1]


def shim_env(mode):
    """The variables that preload pcap_shim in the given mode."""
    return {"LD_PRELOAD": SHIM, "TARNWICK_SHIM": mode}


def start_with_shim(mode):
    return harness.Program(env=XVFB.env(), extra_env=shim_env(mode))


def link_indexes():
    """{name: ifindex} of the namespace's links, as `ip -o link` gives them
    (a veth end shows as NAME@PEER there)."""
    found = {}
    for line in run_tool(["ip", "-o", "link"]).splitlines():
        m = re.match(r"(\d+): ([^:@]+)", line)
        if m:
            found[m.group(2)] = int(m.group(1))
    return found


def make_veth_pair(testcase, a, b, up):
    """A veth pair a, b, without the kernel's own IPv6 chatter; with up,
    both ends up and connected. Deleted again at the test's end."""
    run_tool(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
    testcase.addCleanup(run_tool, ["ip", "link", "del", a], check=False)
    for name in (a, b):
        knob = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name
        if os.path.exists(knob):
            with open(knob, "w") as f:
                f.write("1\n")
    if up:
        veth_up(a, b)


def veth_up(a, b):
    for name in (a, b):
        run_tool(["ip", "link", "set", name, "up"])
    if not wait_for(lambda: "LOWER_UP" in run_tool(["ip", "-o", "link", "show", a])):
        raise AssertionError("%s never got its carrier" % a)


# ----------------------------------------------------------------------------


class InterfaceGoneTest(unittest.TestCase):
    """The captured interface is deleted under a running capture: one line
    of the read error, the window and the display go on, the frames before
    it are counted, and the ordered stop follows."""

    # Counted on tA before it goes: key -> frames sent.
    SENT = {0x2211: 1, 0x4433: 3}
    def setUp(self):
        make_veth_pair(self, "tA", "tB", up=True)

    def test_read_error_leaves_the_program_running_and_shutdown_whole(self):
        program, window = start_answered(self, XVFB, "tA")
        raw = raw_socket("tB")
        self.addCleanup(raw.close)
        probes = send_and_paint(program, XVFB, window, send_on(raw), self.SENT)

        run_tool(["ip", "link", "del", "tA"])
        capture_fails_and_program_runs_on(self, program, window, "Error reading the packets: ")
        expected = expected_counts(program, self.SENT, probes, before=program.stderr())
        self.assertEqual(program.tail_after_quit(),
                         expected_tail(expected, STOP_LINES_AFTER_CAPTURE_FAILED),
                         program.describe())
        # One mark per counted frame, between the mode value and the quit.
        m = re.search(r"blocking mode: 0(c*)" + re.escape(QUIT_LINE), program.stdout())
        if m is None or len(m.group(1)) != sum(expected.values()):
            program.fail("expected %d marks after 'blocking mode: 0'" % sum(expected.values()))
        self.assertEqual(program.stderr().count("\n"), 1, program.describe())


class ListingShrinksTest(unittest.TestCase):
    """The chosen entry is missing from the capture thread's own listing: it
    fails as an open does, and the program runs on."""

    def test_chosen_entry_gone_from_second_listing_fails_like_an_open(self):
        program = start_with_shim("drop-second")
        self.addCleanup(program.kill)
        window = find_window(XVFB, program)
        count = len(program.listing())
        if count < 2:
            program.fail("the test needs two interfaces listed")
        # The last entry: the second listing holds only the first.
        program.answer("%d\n" % count)
        capture_fails_and_program_runs_on(self, program, window, "Error opening adapter: ")
        self.assertEqual(program.tail_after_quit(), expected_tail({}, STOP_LINES_AFTER_CAPTURE_FAILED),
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

    def start(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        return program, find_window(XVFB, program), program.listing()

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
        if not wait_for(lambda: [i for i in procfs.packet_sockets(program.pid) if i != 0]):
            program.fail("no capture socket was bound")
        self.assertEqual(procfs.packet_sockets(program.pid), [index["lo"]],
                         "capture socket bound to the wrong interface: lo is %d, tC %d, tD %d"
                         % (index["lo"], index["tC"], index["tD"]) + program.describe())

        lo = raw_socket("lo")
        self.addCleanup(lo.close)
        veth = [raw_socket(name) for name in ("tC", "tD")]
        for raw in veth:
            self.addCleanup(raw.close)

        def frames_on_veth():
            # Sent once the capture is known to read, so that they would be
            # counted if it read the pair.
            for key, times in self.ON_VETH.items():
                for _ in range(times):
                    for raw in veth:
                        raw.send(frame(key))
        probes = send_and_paint(program, XVFB, window, send_on(lo), self.SENT,
                                between=frames_on_veth)

        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        # Standard error: nothing, or the kernel's drops line (checked there).
        self.assertEqual(program.report_counts(), expected_counts(program, self.SENT, probes),
                         program.describe())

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
        run_tool(["ip", "link", "del", "tC"])
        program.answer("%d\n" % chosen)

        line = "Error opening adapter: tC is no longer listed\n"
        if not wait_for(lambda: program.stderr().endswith("\n")
                        or procfs.packet_sockets(program.pid)):
            program.fail("neither an error line nor a capture socket")
        self.assertEqual(procfs.packet_sockets(program.pid), [],
                         "a capture socket on interface %r, lo is %d"
                         % (procfs.packet_sockets(program.pid), link_indexes()["lo"])
                         + program.describe())
        self.assertEqual(program.stderr(), line, program.describe())
        program.check_no_sanitizer_report()
        assert_display_runs(self, XVFB, program, window)
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        self.assertEqual(program.tail_after_quit(), expected_tail({}, STOP_LINES_AFTER_CAPTURE_FAILED),
                         program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())
        self.assertEqual(program.stderr(), line, program.describe())


class BlockingModeTest(unittest.TestCase):
    """pcap_setnonblock fails: the capture reads in blocking mode, where a
    read on an idle interface waits for a frame that never comes."""

    SENT = {0x2211: 2, 0x4433: 1}

    def test_blocking_reads_count_and_stop_while_the_interface_is_idle(self):
        program, window = start_answered(self, XVFB, extra_env=shim_env("fail-nonblock"))
        program.wait_stderr("pcap_setnonblock() call failed.\n")

        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        probes = send_and_paint(program, XVFB, window, send_on(raw), self.SENT)

        # Nothing more arrives on lo: the stop must not wait for a frame.
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        # Standard error: the line, then at most the kernel's drops line.
        expected = expected_counts(program, self.SENT, probes,
                                   before="pcap_setnonblock() call failed.\n")
        self.assertEqual(program.tail_after_quit(), expected_tail(expected), program.describe())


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
                status = program.wait()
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


class ExitUnderLateExitHandlerTest(unittest.TestCase):
    """A library loaded with the video mode (the GL driver, LLVM) registers
    exit handlers of its own, which run before any that the program
    registered at its start, and tears its part down there. An exit from the
    capture thread, or one from inside a library while the workers run
    (libpcap's, through pcap_shim), must have parked the other threads before
    any such handler runs: late_exit_handler, preloaded, registers one, holds
    it open for a while and reports an SDL call that another thread makes
    meanwhile."""

    BEGIN = "late_exit_handler: exit handlers begin\n"

    def test_no_sdl_call_from_another_thread_once_the_exit_handlers_run(self):
        # None: stdin closed without an answer.
        for answer in ("0\n", None):
            with self.subTest(answer=answer):
                program = harness.Program(env=XVFB.env(),
                                          extra_env={"LD_PRELOAD": LATE_EXIT_HANDLER})
                self.addCleanup(program.kill)
                program.wait_stdout("Starting up tUIHandler().")
                if answer is not None:
                    program.answer(answer)
                program.close_stdin()
                self.assertEqual(program.wait(), 1, program.describe())
                self.assertEqual(program.stderr(), self.BEGIN, program.describe())

    def test_no_sdl_call_from_another_thread_after_an_exit_from_inside_libpcap(self):
        # The first read of the capture calls exit(3), outside any video
        # call, while the main thread polls and the display and swap threads
        # run.
        program, _ = start_answered(self, XVFB, extra_env={
            "LD_PRELOAD": LATE_EXIT_HANDLER + ":" + SHIM, "TARNWICK_SHIM": "exit-in-read"})
        self.assertEqual(program.wait(), 3, program.describe())
        self.assertEqual(program.stderr(), self.BEGIN, program.describe())


class StalledExitTest(unittest.TestCase):
    """The capture thread ends the process, or libpcap does from inside a
    read, while the display server is stopped: the display thread waits
    inside SDL for the server's answer to a flip, the main thread for the
    video lock or for the server too, and neither parks in time. SDL's
    teardown must not run then, since another thread is still inside SDL:
    the process ends with its status at once, without it, its output
    flushed."""

    def test_exit_while_other_threads_are_stuck_in_sdl_skips_sdls_teardown(self):
        # The answer ("lo": lo's number), stderr, pcap_shim's mode, the
        # status, and whether the capture opened ("blocking mode: 0").
        cases = [("0\n", "", None, 1, False),
                 ("1\n", "Error in pcap_findalldevs: shim: listing failed\n", "fail-second", 1,
                  False),
                 ("lo", "", "exit-in-read", 3, True)]
        for answer, stderr, shim, status, opened in cases:
            with self.subTest(answer=answer, shim=shim):
                self.exit_while_stuck(answer, stderr, shim, status, opened)

    def exit_while_stuck(self, answer, stderr, shim, expected_status, opened):
        xvfb = xserver.Xvfb()
        xvfb.start()
        self.addCleanup(xvfb.stop)
        extra = {"LD_PRELOAD": QUIT_MARK}
        if shim is not None:
            extra = {"LD_PRELOAD": QUIT_MARK + ":" + SHIM, "TARNWICK_SHIM": shim}
        program = harness.Program(env=xvfb.env(), extra_env=extra)
        self.addCleanup(program.kill)
        find_window(xvfb, program)
        names = program.listing()
        if answer == "lo":
            answer = "%d\n" % names["lo"]

        xvfb.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(xvfb.proc.send_signal, signal.SIGCONT)
        # The event loop never sleeps for long on its own: a main thread
        # asleep this long is stuck on the stopped server.
        program.wait_event_loop_left(settle=0.5)
        program.answer(answer)
        if not opened:
            program.close_stdin()
        status = program.wait()
        xvfb.proc.send_signal(signal.SIGCONT)

        self.assertEqual(status, expected_status, program.describe())
        # Nothing but the program's own line: no mark of SDL_Quit.
        self.assertEqual(program.stderr(), stderr, program.describe())
        # The mode value has no end-of-line: only the flush shows it.
        self.assertEqual("blocking mode: 0" in program.stdout(), opened, program.describe())


class DisplayGoneWhileCapturingTest(LosesDisplay, unittest.TestCase):
    """The display goes away while the program captures on lo: the exit
    report must count every frame sent before it went, and be whole also
    when the reader of standard output leaves it unread for a while."""

    # Counted on lo before the display goes: key -> frames sent.
    SENT = {0x0102: 1, 0x2211: 2, 0xFE01: 3}
    PROBE = 0x0B0B

    def test_process_ends_with_status_1_and_its_counts_when_the_x_server_goes(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                self.lose_display(end_server(sig), self.count_frames_on_lo)

    def test_process_ends_with_status_1_and_its_counts_when_the_window_is_destroyed(self):
        self.lose_display(destroy_window, self.count_frames_on_lo)

    def test_whole_report_once_a_reader_that_stopped_reading_reads_on(self):
        # Standard output is a pipe whose reader stops reading as the X
        # server goes, for longer than the guard against a hung exit allows,
        # and the report of MANY keys is far larger than the pipe holds: a
        # process blocked in writing to its reader has not hung.
        def lose_unread(xvfb, window):
            self.program.out.pause()
            end_server(signal.SIGKILL)(xvfb, window)
            time.sleep(self.UNREAD_SECONDS)
            self.program.out.resume()
        self.lose_display(lose_unread, self.count_many_keys)

    # The keys counted once each before the reader stops, how many at a time
    # are sent before the capture is known to have read them, and how long
    # the reader leaves the pipe unread (longer than the guard's 3 s).
    MANY = 40000
    BATCH = 2000
    UNREAD_SECONDS = 5

    def count_frames_on_lo(self, xvfb, program, window):
        """Captures on lo, sends SENT's frames and waits until every sent
        key's cell is grey; gives the counts the report must hold, the
        probe's aside, and the number of probes sent."""
        answer_with(program, "lo")
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        return self.SENT, send_and_paint(program, xvfb, window, send_on(raw), self.SENT,
                                         probe=self.PROBE)

    def count_many_keys(self, xvfb, program, window):
        """As count_frames_on_lo, with one frame of each of MANY keys, sent
        BATCH at a time: the next batch once the last key of this one has
        lit up (frames are read in order), so that the capture's ring never
        overflows."""
        answer_with(program, "lo")
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        keys = [k for k in range(1, self.MANY + 2) if k != self.PROBE][:self.MANY]
        sent = dict.fromkeys(keys, 1)

        def send_batches():
            for at in range(0, len(keys), self.BATCH):
                batch = keys[at:at + self.BATCH]
                for key in batch:
                    raw.send(frame(key))
                if not wait_for(lambda: lit(xvfb, window, batch[-1])):
                    program.fail("the cell of key 0x%04X never lit up" % batch[-1])
        probes = send_and_paint(program, xvfb, window, send_on(raw), {}, between=send_batches,
                                probe=self.PROBE)
        wait_grey(program, xvfb, window, set(keys))
        return sent, probes



if __name__ == "__main__":
    harness.run_in_private_network(
        "the fault tests capture in a network namespace and need root")
    SHIM = harness.take_library_argument("--shim", "pcap_shim")
    QUIT_MARK = harness.take_library_argument("--quit-mark", "sdl_quit_mark")
    LATE_EXIT_HANDLER = harness.take_library_argument("--late-exit-handler", "late_exit_handler")
    harness.main()
