"""Live capture by the real program, in a private network namespace.

Needs root: the file runs itself again inside `unshare -n`, brings the
namespace's loopback up and answers the program's question with lo's number.
Frames go in on lo through a raw packet socket, and as UDP datagrams to
127.0.0.1; nothing leaves the namespace. One scenario overflows the
program's capture ring while the program is stopped, and checks that every
frame sent is counted or said to be dropped. Without root, or without `unshare`,
the file reports itself skipped (exit status 77).

    python3 tests/e2e/test_live.py --binary PATH
"""

import os
import re
import signal
import socket
import threading
import time
import unittest

import harness
import netns
import procfs
import xserver
from console import QUIT_LINE, SHUTDOWN_LINES
from frames import ARP, IPV6, frame, raw_socket
from keys import cell_of_key, key_of_bytes as key, key_of_port
from processes import run_tool
from scenario import (PROBE, answer_after_quit, answer_with, count_problem, expected_counts,
                      expected_tail, grey_image, send_until_lit, start_answered, stderr_drops,
                      wait_grey, without_probe)
from waiting import DEADLINE, wait_for
from window import BLACK, GREY, HEART_SIZE, HEART_X, HEART_Y, WHITE, cell_colours, \
    changed_cells, find_window, grab, heartbeat_state, watch_heartbeat

XVFB, setUpModule, tearDownModule = xserver.for_file()


def probe_until_lit(program, raw, window, k=PROBE):
    """Sends frames of key k on raw until its cell lights up; gives how many."""
    return send_until_lit(program, lambda: raw.send(frame(k)), [(XVFB, window)], k)


# ----------------------------------------------------------------------------


class LiveCaptureTest(unittest.TestCase):
    """One run: frames of every kind go in on lo. Every IPv4 frame's key
    shows grey, nothing else leaves black, the heartbeat is whole and
    changes; after SIGTERM every frame is marked once, the stop is in order
    and the report counts every key.

    The window is read back while the program runs, then the console output
    is checked."""

    # The probe (scenario.PROBE) is sent until its cell shows, which proves
    # the capture open.

    # Counted IPv4 frames: key -> (frames sent, frame length).
    IPV4_FRAMES = [
        (key(0x00, 0x00), 60),   # cell (0,0)
        (key(0x01, 0x00), 60),   # cell (0,2): byte 36 is the row
        (key(0x00, 0x01), 60),   # cell (2,0): byte 37 is the column
        (key(0x34, 0x12), 60),   # the same key three times
        (key(0x34, 0x12), 60),
        (key(0x34, 0x12), 60),
        (key(0x07, 0x09), 38),   # shortest frame that holds bytes 36 and 37
        (key(0xFF, 0x80), 60),   # keys from 0x8000 up sort after smaller ones
    ]
    UDP_PORT = 80                # two datagrams: key 0x5000
    UDP_FRAMES = 2
    # Sent last and once: when its cell is grey, every earlier frame's key has
    # been painted and both buffers are empty.
    LAST = key(0x80, 0xFF)

    # Frames that are not counted, with the key their bytes 36 and 37 hold.
    SKIPPED = [
        frame(key(0x22, 0x22), ARP),
        frame(key(0x33, 0x33), IPV6),
        frame(key(0x44, 0x44), tagged=True),
        frame(key(0x55, 0x00), length=37),   # byte 37 not captured
    ]
    # Cells that must stay black: the skipped frames' keys, and every sent
    # key with its two bytes exchanged (the map's byte order).
    NEVER_SENT = [0x2222, 0x3333, 0x4444, 0x0055,
                  0x0002, 0x0200, 0x3412, 0x0709, 0x0050]

    @classmethod
    def setUpClass(cls):
        cls.program = harness.Program(env=XVFB.env())
        try:
            cls.run_scenario()
        finally:
            cls.program.kill()

    @classmethod
    def run_scenario(cls):
        program = cls.program
        cls.window = window = find_window(XVFB, program)
        answer_with(program, "lo")

        raw = raw_socket("lo")
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", cls.UDP_PORT))  # else ICMP answers go on lo too
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            cls.probes = probe_until_lit(program, raw, window)
            cls.expected = {}
            for k, length in cls.IPV4_FRAMES:
                raw.send(frame(k, length=length))
                cls.expected[k] = cls.expected.get(k, 0) + 1
            for f in cls.SKIPPED:
                raw.send(f)
            for _ in range(cls.UDP_FRAMES):
                sender.sendto(b"x", ("127.0.0.1", cls.UDP_PORT))
                receiver.recv(16)
            cls.expected[key_of_port(cls.UDP_PORT)] = cls.UDP_FRAMES
            raw.send(frame(cls.LAST))
            cls.expected[cls.LAST] = 1
        finally:
            raw.close()
            sender.close()
            receiver.close()

        cls.grey_image = grey_image(XVFB, window, set(cls.expected) | {PROBE})
        cls.last_image = cls.grey_image or grab(XVFB, window)
        cls.heartbeat = watch_heartbeat(XVFB, window)

        program.terminate()
        cls.status = program.wait()

    def cell_report(self, keys):
        return "\n".join("key 0x%04X cell %r: %r" % (
            k, cell_of_key(k), sorted(cell_colours(self.last_image, k)))
            for k in sorted(keys))

    def expected_counts(self):
        """The expected table: see scenario.expected_counts."""
        return expected_counts(self.program, self.expected, self.probes)

    def test_cell_of_every_sent_key_turns_dark_grey(self):
        self.assertIsNotNone(self.grey_image, "not every sent key's cell turned grey:\n"
                             + self.cell_report(set(self.expected) | {PROBE}))

    def test_cells_of_keys_never_sent_stay_black(self):
        wrong = [k for k in self.NEVER_SENT
                 if cell_colours(self.last_image, k) != {BLACK}]
        self.assertEqual(wrong, [], "\n" + self.cell_report(wrong))

    def test_nothing_but_the_painted_cells_and_the_heartbeat_leaves_black(self):
        # The whole picture: every pixel outside the cells of the sent keys
        # and outside the heartbeat square is black as the window opened.
        painted = set()
        for k in set(self.expected) | {PROBE}:
            x, y = cell_of_key(k)
            painted |= {(x + dx, y + dy) for dx in (0, 1) for dy in (0, 1)}
        image = self.last_image
        stray = [(x, y, image.pixel(x, y)) for y in range(image.height)
                 for x in range(image.width)
                 if (x, y) not in painted
                 and not (x >= HEART_X and y >= HEART_Y)
                 and image.pixel(x, y) != BLACK]
        self.assertEqual(stray[:10], [], "%d pixels not black" % len(stray))

    def test_heartbeat_square_is_wholly_white_or_black_and_changes(self):
        states, white_images = self.heartbeat
        self.assertEqual([s for s in states if s not in ("white", "black")], [],
                         "square partly painted: %r" % states)
        self.assertTrue({"white", "black"} <= set(states),
                        "the square never changed: %r" % states)
        # Exactly 10 by 10: the row and the column just outside stay black.
        for image in white_images:
            outside = (image.colours(HEART_X - 1, HEART_Y, 1, HEART_SIZE)
                       | image.colours(HEART_X, HEART_Y - 1, HEART_SIZE, 1))
            self.assertEqual(outside, {BLACK})

    def test_every_ipv4_frame_is_marked_once_after_the_blocking_mode(self):
        out = self.program.stdout()
        m = re.search(r"blocking mode: 0(c*)" + re.escape(QUIT_LINE), out)
        if m is None:
            self.program.fail("no 'blocking mode: 0' followed by marks and the quit line")
        self.assertEqual(len(m.group(1)), sum(self.expected_counts().values()),
                         self.program.describe())

    def test_shutdown_in_order_then_report_counts_every_key(self):
        self.assertEqual(self.status, 0, self.program.describe())
        # Standard error: nothing, or the kernel's drops line (checked there).
        self.assertEqual(self.program.tail_after_quit(), expected_tail(self.expected_counts()),
                         self.program.describe())


class HeartbeatCellsTest(unittest.TestCase):
    """Frames to the 25 keys whose cells lie under the heartbeat square (both
    bytes 0xFB to 0xFF), round after round: each cell flashes and shows its
    grey trace. Every picture of the square holds only white, black and
    grey, one colour in each cell; once the frames stop, the next heartbeat
    covers the traces and the square is wholly white or wholly black again,
    and goes on changing. The report counts every frame."""

    KEYS = [key(low, high) for high in range(0xFB, 0x100) for low in range(0xFB, 0x100)]
    LAST = key(0x0D, 0x0D)   # outside the square; sent last: painted, all read
    # A round every 10 ms: each drawing turn postpones the heartbeat, so the
    # traces stay until the next batch's flash instead of 31 ms at most,
    # long enough for a picture to catch them.
    PAUSE = 0.01

    def test_cells_under_the_heartbeat_flash_and_the_square_is_whole_again(self):
        program, window = start_answered(self, XVFB)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        probes = probe_until_lit(program, raw, window)

        rounds, stop = [0], threading.Event()

        def send_rounds():
            while not stop.is_set():
                for k in self.KEYS:
                    raw.send(frame(k))
                rounds[0] += 1
                time.sleep(self.PAUSE)
        sender = threading.Thread(target=send_rounds, daemon=True)
        sender.start()
        traced, pictures = set(), 0

        def all_traced():
            nonlocal pictures
            cells = {k: cell_colours(grab(XVFB, window), k) for k in self.KEYS}
            pictures += 1
            wrong = {"0x%04X" % k: sorted(c) for k, c in cells.items()
                     if len(c) != 1 or not c <= {WHITE, BLACK, GREY}}
            if wrong:
                return wrong
            traced.update(k for k, c in cells.items() if c == {GREY})
            return traced == set(self.KEYS)
        try:
            # Each picture takes a while on a busy machine: a long limit.
            seen = wait_for(all_traced, timeout=3 * DEADLINE, interval=0)
        finally:
            stop.set()
            sender.join()
        if seen is not True:
            program.fail("cells under the heartbeat square: %s" % (
                "not one colour each, or not white, black or grey: %r" % seen if seen else
                "no grey trace in %d pictures in %s" % (pictures, ", ".join(
                    "0x%04X" % k for k in sorted(set(self.KEYS) - traced)))))
        # Sent again while its cell stays black: the kernel may drop frames
        # of the flood on a busy machine, and this one too.
        lasts = probe_until_lit(program, raw, window, self.LAST)
        wait_grey(program, XVFB, window, [self.LAST])

        # The next heartbeat covers the last traces: one colour again.
        if not wait_for(lambda: heartbeat_state(grab(XVFB, window)) in ("white", "black")):
            program.fail("the heartbeat square never became one colour again: %s"
                         % heartbeat_state(grab(XVFB, window)))
        states, _ = watch_heartbeat(XVFB, window)
        self.assertEqual([s for s in states if s not in ("white", "black")], [],
                         "square partly painted: %r" % states)
        self.assertTrue({"white", "black"} <= set(states), "the square never changed: %r" % states)

        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        sent = dict.fromkeys(self.KEYS, rounds[0])
        sent[self.LAST] = lasts
        self.assertEqual(program.tail_after_quit(),
                         expected_tail(expected_counts(program, sent, probes)),
                         program.describe())


class OneKeyTest(unittest.TestCase):
    """Frames of one key, 0x0102, and no probe: its cell, column 1 and row 2,
    flashes white, then stays grey, and no other cell changes (the heartbeat
    square aside). The report counts the frames that the capture saw."""

    KEY = key(0x02, 0x01)   # byte 36 0x02 (the row), byte 37 0x01 (the column)

    def test_cell_flashes_white_then_grey_and_no_other_cell_changes(self):
        program, window = start_answered(self, XVFB)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)
        before = grab(XVFB, window)
        self.assertEqual(cell_colours(before, self.KEY), {BLACK})
        sent = 0

        def white_now():
            image = grab(XVFB, window)
            others = changed_cells(before, image) - {self.KEY}
            if others:
                program.fail("cells of keys never sent changed: %s"
                             % ", ".join("0x%04X" % k for k in sorted(others)))
            return cell_colours(image, self.KEY) == {WHITE}

        def one_frame_seen_white():
            # One frame, then pictures for a second: a batch is handed over
            # within 300 ms and flashes for 20 ms, which a picture may miss
            # (and the first frames come before the capture is open).
            nonlocal sent
            raw.send(frame(self.KEY))
            sent += 1
            return wait_for(white_now, timeout=1.0, interval=0)
        if not wait_for(one_frame_seen_white, timeout=3 * DEADLINE, interval=0):
            program.fail("the cell of key 0x%04X never showed white after %d frames"
                         % (self.KEY, sent))
        after = wait_grey(program, XVFB, window, [self.KEY])
        self.assertEqual(changed_cells(before, after), {self.KEY})

        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())
        # Counted between 1 and `sent` times, as a probe is.
        self.assertEqual(program.tail_after_quit(),
                         expected_tail(expected_counts(program, {}, sent, key=self.KEY)),
                         program.describe())


class QuitBeforeAnswerTest(unittest.TestCase):
    """SIGTERM while the question waits: the quit line at once, the workers
    stopped after the answer, the bare report."""

    def test_sigterm_during_question_stops_after_answer_with_bare_report(self):
        program = harness.Program(env=XVFB.env())
        self.addCleanup(program.kill)
        find_window(XVFB, program)
        status = answer_after_quit(program, program.terminate)

        self.assertEqual(status, 0, program.describe())
        out = program.stdout()
        # The capture opens after the answer and writes its mode without an
        # end-of-line, so that text stands right before the quit line or
        # right before the capture thread's stop line. No frame is marked.
        self.assertEqual(len(re.findall(r"blocking mode: 0(?=%s|%s)" % (
            re.escape(QUIT_LINE), re.escape(SHUTDOWN_LINES[0])), out)), 1,
            program.describe())
        tail = program.tail_after_quit().replace("blocking mode: 0", "", 1)
        self.assertEqual(tail, expected_tail({}), program.describe())
        self.assertEqual(program.stderr(), "", program.describe())


class KernelDropsTest(unittest.TestCase):
    """The capture ring overflows: the program is stopped (SIGSTOP) while far
    more frames go in on lo than its ring holds, then continued. Every frame
    sent must then be either counted in the exit report or among the drops
    that the program writes to stderr after the report, to the frame.

    Only IPv4 frames whose key is captured go in: libpcap hands over, and
    the kernel's count drops, frames of every kind, and a frame that the
    program read but did not count (ARP, IPv6, too short) would fall between
    the two figures."""

    FLOOD = 100000            # the 2 MiB ring holds a few thousand
    FLOOD_KEYS = range(0x2000, 0x3000)
    # PROBE is sent until seen: the capture is open.
    AFTER = key(0x0B, 0x0B)   # sent after the stop until seen: the ring drains
    LAST = key(0x0C, 0x0C)    # sent once; painted grey: everything was read

    def overflow(self, end):
        """Runs the scenario and ends the program with end(program, window).
        Gives the program, its exit status, the frames sent without the
        probes (by key) and the number of probes sent."""
        program, window = start_answered(self, XVFB)
        raw = raw_socket("lo")
        self.addCleanup(raw.close)

        probes = probe_until_lit(program, raw, window)
        drops_before = procfs.receive_drops("lo")
        os.kill(program.pid, signal.SIGSTOP)
        try:
            if not wait_for(lambda: procfs.all_threads_stopped(program.pid)):
                program.fail("the program did not stop")
            sent = {}
            keys = list(self.FLOOD_KEYS)
            for i in range(self.FLOOD):
                k = keys[i % len(keys)]
                raw.send(frame(k))
                sent[k] = sent.get(k, 0) + 1
        finally:
            os.kill(program.pid, signal.SIGCONT)
        sent[self.AFTER] = probe_until_lit(program, raw, window, self.AFTER)
        raw.send(frame(self.LAST))
        sent[self.LAST] = 1
        wait_grey(program, XVFB, window, [self.LAST])
        if procfs.receive_drops("lo") != drops_before:
            program.fail("lo itself dropped frames: the test cannot account for them")
        end(program, window)
        return program, program.wait(), sent, probes

    def check_accounts(self, program, counts, sent, probes, before):
        """One drops line on standard error after `before` (see
        scenario.stderr_drops), with frames dropped, and counted + dropped =
        sent, exactly, no key counted more often than sent."""
        dropped = stderr_drops(program, before)
        counts = without_probe(program, counts, probes)
        counted = sum(counts.values())
        self.assertGreater(dropped, 0, program.describe())
        problem = count_problem(counts, sent, dropped)
        self.assertIsNone(problem, problem)
        self.assertEqual(counts[self.LAST], 1, program.describe())
        print("\n  sent %d, counted %d, dropped %d"
              % (sum(sent.values()), counted, dropped), end=" ", flush=True)

    def test_stop_after_an_overflow_says_how_many_frames_were_dropped(self):
        program, status, sent, probes = self.overflow(
            lambda program, window: program.terminate())
        self.assertEqual(status, 0, program.describe())
        counts = program.report_counts()
        # Standard output is the report as ever; the one new line is on
        # stderr, after it, and is all of stderr.
        self.assertEqual(program.tail_after_quit(), expected_tail(counts), program.describe())
        self.check_accounts(program, counts, sent, probes, before="")

    def test_lost_display_after_an_overflow_says_how_many_frames_were_dropped(self):
        # The exit handler writes the report, with the capture thread parked
        # at the top of its loop, its handle still open.
        program, status, sent, probes = self.overflow(
            lambda program, window: run_tool(["xdotool", "windowclose", window],
                                             env=XVFB.env()))
        self.assertEqual(status, 1, program.describe())
        report = program.report_at_end()
        self.assertEqual((report["BufToWrite"], report["BufToRead"]), ([], []),
                         program.describe())
        # Whatever the X library says comes first; the line ends stderr.
        self.check_accounts(program, report["counts"], sent, probes, before=None)


class AdapterDownTest(unittest.TestCase):
    """The capture fails to open (lo down): one line on stderr, the window
    and its heartbeat go on, and SIGTERM stops the rest in order."""

    def test_failed_open_keeps_window_and_shutdown_order(self):
        # A namespace of its own for the program, whose lo stays down.
        program, window = start_answered(self, XVFB, prefix=netns.prefix(lo_up=False))
        prefix = "Error opening adapter: "
        if not program.err.wait_for(lambda s: s.startswith(prefix) and s.endswith("\n")):
            program.fail("no failure to open the adapter")
        err = program.stderr()
        self.assertTrue(err[len(prefix):].strip(), "no library text" + program.describe())
        self.assertEqual(err.count("\n"), 1, program.describe())

        # The window stays, and the display goes on.
        self.assertEqual(find_window(XVFB, program), window)
        states, _ = watch_heartbeat(XVFB, window)
        self.assertTrue({"white", "black"} <= set(states), "display stopped: %r" % states)

        program.terminate()
        status = program.wait()
        self.assertEqual(status, 0, program.describe())
        self.assertEqual(program.tail_after_quit(), expected_tail({}, SHUTDOWN_LINES[1:]),
                         program.describe())
        self.assertNotIn("blocking mode", program.stdout(), program.describe())
        self.assertEqual(program.stderr(), err, "more on stderr" + program.describe())


if __name__ == "__main__":
    harness.run_in_private_network("live capture needs root")
    harness.main()
