"""The console under load: every line that the program writes stays whole.

Each run starts the real program with slow_stdio preloaded (every stdio
output call waits a little before it does its work, so a line written in
several calls has wide gaps), with the pointer moving over the window
without pause from before the window opens (every motion is a line of the
main thread), and with UDP datagrams arriving on lo once the capture runs
(every datagram is a "c" mark of the capture thread). Then every line on
stdout must be one whole line of the program, the dialogue must parse, and
every datagram must be counted and marked, or be among the frames that the
kernel dropped, which the one line that stderr may hold says.

Needs root: the file runs itself again inside `unshare -n`. Without root, or
without `unshare` or `ip`, it reports itself skipped (exit status 77).

    python3 tests/e2e/test_console.py --binary PATH --preload PATH-TO-slow_stdio.so
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
import xserver
from console import LINE_AMID_DIALOGUE, QUESTION, drops_after, parse_listing
from keys import key_of_port
from processes import run_tool
from scenario import count_problem, grey_image, send_until_lit
from waiting import DEADLINE
from window import find_window

# Set by the entry point from --preload.
PRELOAD = None

RUNS = 5

# At most this many datagrams are sent ahead of the marks that stdout shows.
AHEAD = 50

# Datagrams to this port make frames whose key is the port with its bytes
# exchanged; the last datagram of a run goes to LAST_PORT.
PORT, LAST_PORT = 7001, 7002

XVFB, setUpModule, tearDownModule = xserver.for_file()


# Whole stdout lines of the program other than the dialogue's entries.
FIXED_LINE = re.compile("|".join([
    re.escape("SDL_SetVideoMode() called successfully."),
    r"Starting up t(PacketNabber|UIHandler)\(\)\.",
    re.escape("Please select an interface: "),
    re.escape("Select one of the above interfaces: "),
    LINE_AMID_DIALOGUE.pattern,
    r"Shutting down t(PacketNabber|UIHandler|SwingBuffers)\(\)\.",
    r"(winpcap|graphics|swingbuffer)_thread stopped\.",
    # The exit report.
    r"",
    r"BufTo(Write|Read) Size: \d+",
    r"Contents of BufTo(Write|Read): ",
    r"(\d+ )+",
    r"\d+: \d+",
]))


def marks_so_far(out):
    """The number of "c" marks in out so far: the capture thread's marks
    stand after "blocking mode: N", among whole lines that hold no "c" until
    the quit line."""
    at = out.find("blocking mode: ")
    return out.count("c", at + len("blocking mode: ")) if at >= 0 else 0


def torn_lines(out):
    """The lines of out that are not whole lines of the program, and the
    number of "c" marks. "blocking mode: N" and the marks carry no
    end-of-line, so from the mode value to the capture thread's stop line a
    line may begin with them; the rest of such a line must be whole."""
    entries = parse_listing(out) or []
    listed = {"%d. %s" % (n, name) for n, (name, _) in enumerate(entries, 1)}
    listed |= {description for _, description in entries}
    torn, marks, capturing = [], 0, False
    for line in out.split("\n")[:-1]:
        if not capturing:
            m = re.match(r"blocking mode: -?\d+", line)
            if m:
                capturing = True
                line = line[m.end():]
        if capturing:
            run = len(line) - len(line.lstrip("c"))
            marks += run
            line = line[run:]
            if line == "Shutting down tPacketNabber().":
                capturing = False
        if not (FIXED_LINE.fullmatch(line) or line in listed):
            torn.append(line)
    return torn, marks


class Mover(threading.Thread):
    """Moves the pointer to and fro over the middle of the screen, where the
    window opens, until stopped: a move every 2 ms, slower than the event
    loop writes its lines on an idle machine even when every write is slowed
    down. On a busy one they may pile up; the test waits for the loop to
    catch up before the quit."""

    def __init__(self, xvfb):
        super().__init__(daemon=True)
        self.xvfb = xvfb
        self.stopped = threading.Event()
        self.start()

    def run(self):
        steps = []
        for i in range(100):
            steps += ["mousemove", str(300 + i % 2), str(250 + i % 3), "sleep", "0.002"]
        while not self.stopped.is_set():
            subprocess.run(["xdotool"] + steps, env=self.xvfb.env(),
                           stdin=subprocess.DEVNULL, capture_output=True)

    def stop(self):
        self.stopped.set()
        self.join(DEADLINE)


class WholeLinesTest(unittest.TestCase):
    """Slow writes, pointer motion and datagrams at once: every line whole,
    the dialogue parses, every datagram counted and marked or dropped by
    the kernel."""

    def test_lines_stay_whole_under_slow_writes_motion_and_frames(self):
        wrong = []
        for run in range(RUNS):
            problems, program = self.one_run()
            if problems:
                wrong.append("run %d: %s%s" % (run + 1, "; ".join(problems), program.describe()))
        if wrong:
            self.fail("%d of %d runs went wrong; the first:\n%s"
                      % (len(wrong), RUNS, "\n".join(wrong[:2])))

    def one_run(self):
        mover = Mover(XVFB)
        program = harness.Program(env=XVFB.env(), extra_env={"LD_PRELOAD": PRELOAD})
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        last = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            window = find_window(XVFB, program)
            if not program.out.wait_for(lambda s: QUESTION.rstrip("\n") in s):
                return ["the question was never asked"], program
            # Found even when the dialogue is torn, unless its own line is.
            lo = re.search(r"^(\d+)\. lo$", program.stdout(), re.M)
            if lo is None:
                return ["no whole line for lo in the dialogue"], program
            names = {"lo": int(lo.group(1))}
            program.answer("%d\n" % names["lo"])
            # Shown by the next mouse line, which flushes standard output:
            # from then on the capture is open.
            program.wait_stdout("blocking mode: ")

            # Bound, or the kernel would answer with ICMP, captured too.
            receiver.bind(("127.0.0.1", PORT))
            last.bind(("127.0.0.1", LAST_PORT))
            # A second of datagrams, one a millisecond. The sender keeps at
            # most AHEAD of them ahead of the marks on stdout: on a busy
            # machine the capture thread, whose every mark slow_stdio slows
            # down, falls behind, and the kernel would drop frames once the
            # capture ring is full. Its waits do not count in the second.
            sent, sending = 0, 0.0
            while sending < 1.0:
                if sent % 10 == 0 and sent - marks_so_far(program.stdout()) >= AHEAD:
                    if not program.out.wait_for(lambda s: sent - marks_so_far(s) < AHEAD):
                        return ["the marks stayed %d datagrams behind" % AHEAD], program
                began = time.monotonic()
                sender.sendto(b"x", ("127.0.0.1", PORT))
                sent += 1
                time.sleep(0.001)
                sending += time.monotonic() - began
            # Captured after every earlier datagram: once its cell is grey,
            # every datagram has been marked and counted.
            # Sent again while its cell stays black: on a machine whose
            # processors are all busy the kernel may drop it too.
            lasts = send_until_lit(
                program, lambda: sender.sendto(b"x", ("127.0.0.1", LAST_PORT)),
                [(XVFB, window)], key_of_port(LAST_PORT))
            if grey_image(XVFB, window, [key_of_port(LAST_PORT)]) is None:
                return ["the last datagram's cell never turned grey"], program

            mover.stop()
            # On a busy machine (or under a sanitizer) the event loop may
            # still be behind the pointer: a last move to a place of its own,
            # and its line, show that it has caught up, so that the quit does
            # not wait behind a backlog of motion.
            run_tool(["xdotool", "mousemove", "--window", window, "20", "20"], env=XVFB.env())
            program.wait_stdout(" to (20,20).\n")
            program.terminate()
            status = program.wait()
            out = program.stdout()
            problems = []
            torn, marks = torn_lines(out)
            if torn:
                problems.append("%d lines not whole, e.g. %r" % (len(torn), torn[:3]))
            if parse_listing(out) is None:
                problems.append("the dialogue does not parse")
            # Nothing on stderr but, at most, the kernel's drops line.
            dropped = drops_after(program.stderr())
            if dropped is None:
                problems.append("stderr holds more than the kernel's drops line")
            if status != 0:
                problems.append("status %r" % status)
            counts = program.report_counts()
            expected = {key_of_port(PORT): sent, key_of_port(LAST_PORT): lasts}
            wrong = count_problem(counts, expected, dropped or 0)
            if wrong:
                problems.append(wrong)
            if marks != sum(counts.values()):
                problems.append("%d marks for %d frames counted" % (marks, sum(counts.values())))
            return problems, program
        finally:
            mover.stop()
            receiver.close()
            last.close()
            sender.close()
            program.kill()


if __name__ == "__main__":
    harness.run_in_private_network("the console test captures in a network namespace and needs root")
    preload = harness.take_argument("--preload")
    if preload is None or not os.path.isfile(preload):
        print("--preload must name the built slow_stdio library", file=sys.stderr)
        sys.exit(1)
    PRELOAD = os.path.abspath(preload)
    harness.main()
