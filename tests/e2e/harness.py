"""Shared pieces of Tarnwick's end-to-end tests.

An X server of the test's own (Xvfb), the program run with piped console
streams, polling of its output, and reading the window back through xdotool,
xprop and ImageMagick's import. Python standard library only.

Everything here polls with a deadline: the program keeps three threads busy,
so on a machine with two cores anything may take a while. Nothing asserts how
long something took.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

# How long to wait for anything the program should do by itself.
DEADLINE = 60.0

# Set by main() from --binary.
BINARY = None

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
GREY = (64, 64, 64)

# The heartbeat square in the lower right corner of the window.
HEART_X, HEART_Y, HEART_SIZE = 502, 502, 10

SHUTDOWN_LINES = [
    "Shutting down tPacketNabber().",
    "winpcap_thread stopped.",
    "Shutting down tUIHandler().",
    "graphics_thread stopped.",
    "Shutting down tSwingBuffers().",
    "swingbuffer_thread stopped.",
]

QUIT_LINE = "SDL_QUIT signal received."


def run(argv, timeout=DEADLINE, env=None, check=True):
    """Runs a helper tool and returns its stdout as text."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env)
    if check and done.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s%s" % (
            " ".join(argv), done.returncode,
            done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def poll(predicate, timeout=DEADLINE, interval=0.02):
    """Calls predicate until it gives a true value or the deadline passes;
    returns that value, or the last false one."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


# ----------------------------------------------------------------------------
# X server


class Xvfb:
    """An Xvfb of our own on a display number nobody uses."""

    def __init__(self):
        self.proc = None
        self.number = None

    @property
    def display(self):
        return ":%d" % self.number

    def env(self):
        """The test's environment with this display, and with no SDL variable,
        so that the program takes the path a user's environment gives it."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("SDL_")}
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def start(self):
        candidates = list(range(100, 1000))
        random.shuffle(candidates)
        for n in candidates:
            if (os.path.exists("/tmp/.X11-unix/X%d" % n)
                    or os.path.exists("/tmp/.X%d-lock" % n)):
                continue
            # -noreset: by default the server resets whenever its last
            # client leaves, between two runs of the program, and puts the
            # pointer back in the middle of the screen.
            proc = subprocess.Popen(
                ["Xvfb", ":%d" % n, "-screen", "0", "800x600x24", "-nolisten", "tcp",
                 "-noreset"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            # Another server may have taken the number at the same moment:
            # then ours ends at once and the next number is tried.
            if poll(lambda: proc.poll() is not None or self._owns(n, proc.pid)):
                if proc.poll() is None:
                    self.proc, self.number = proc, n
                    # Pointer out of the window's way, so that the program sees
                    # no mouse event unless a test makes one.
                    run(["xdotool", "mousemove", "--sync", "0", "0"], env=self.env())
                    return
            proc.kill()
            proc.wait()
        raise AssertionError("no free X display number for Xvfb")

    @staticmethod
    def _owns(n, pid):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n):
            return False
        try:
            with open("/tmp/.X%d-lock" % n) as lock:
                return int(lock.read().strip() or 0) == pid
        except (OSError, ValueError):
            return False

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


# ----------------------------------------------------------------------------
# The program


class _Reader(threading.Thread):
    """Collects everything that arrives on one of the program's pipes."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.data = bytearray()
        self.closed = False
        self.changed = threading.Condition()
        self.start()

    def run(self):
        fd = self.pipe.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self.changed:
                if not chunk:
                    self.closed = True
                else:
                    self.data += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def text(self):
        with self.changed:
            return self.data.decode(errors="replace")

    def wait_for(self, predicate, timeout):
        end = time.monotonic() + timeout
        with self.changed:
            while True:
                text = self.data.decode(errors="replace")
                if predicate(text):
                    return True
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    return predicate(text)
                self.changed.wait(left)


class Program:
    """One run of the program, with piped stdin, stdout and stderr."""

    def __init__(self, env, cwd=None, prefix=(), extra_env=None):
        env = dict(env)
        env.update(extra_env or {})
        self.proc = subprocess.Popen(
            list(prefix) + [BINARY],
            cwd=cwd or os.path.dirname(BINARY), env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.out = _Reader(self.proc.stdout)
        self.err = _Reader(self.proc.stderr)

    def stdout(self):
        return self.out.text()

    def stderr(self):
        return self.err.text()

    def describe(self):
        status = self.proc.poll()
        return "\n--- status: %s\n--- stdout:\n%s\n--- stderr:\n%s\n---" % (
            "still running" if status is None else status,
            self.stdout(), self.stderr())

    def fail(self, message):
        raise AssertionError(message + self.describe())

    def wait_stdout(self, text, timeout=DEADLINE):
        """Waits until text stands on stdout (only flushed output arrives)."""
        if not self.out.wait_for(lambda s: text in s, timeout):
            self.fail("stdout never showed %r" % text)

    def wait_stderr(self, text, timeout=DEADLINE):
        if not self.err.wait_for(lambda s: text in s, timeout):
            self.fail("stderr never showed %r" % text)

    def answer(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def terminate(self):
        """SIGTERM, which SDL turns into SDL_QUIT: the window is closed."""
        os.kill(self.pid, signal.SIGTERM)

    def main_thread_state(self):
        """The scheduler state letter of the program's main thread."""
        with open("/proc/%d/task/%d/stat" % (self.pid, self.pid)) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]

    def wait_event_loop_left(self, settle=0.05, timeout=DEADLINE):
        """Waits until the main thread has been asleep for `settle` seconds on
        end. The event loop polls without pause and sleeps only for moments
        (on the video lock), so a main thread that stays asleep has left the
        loop and waits for a worker. Fails if that never happens."""
        end = time.monotonic() + timeout
        asleep_since = None
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.fail("the program ended while its event loop should run")
            now = time.monotonic()
            if self.main_thread_state() in "SD":
                asleep_since = asleep_since or now
                if now - asleep_since >= settle:
                    return
            else:
                asleep_since = None
            time.sleep(0.001)
        self.fail("the main thread never left its event loop")

    def wait(self, timeout=DEADLINE):
        """Waits for the end of the process and of its output; gives the
        exit status."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end")
        self.out.wait_for(lambda s: False, timeout)
        self.err.wait_for(lambda s: False, timeout)
        return self.proc.returncode

    def kill(self):
        """Ends the process if it still runs and releases its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.close_stdin()
        for reader in (self.out, self.err):
            reader.join(DEADLINE)
            if not reader.is_alive():
                reader.pipe.close()

    def listing(self):
        """The interface dialogue's listing, as {name: number}, once the
        question has been asked. Fails if the dialogue does not parse."""
        self.wait_stdout("Select one of the above interfaces: \n")
        entries = parse_listing(self.stdout())
        if entries is None:
            self.fail("the dialogue does not parse")
        if not entries:
            self.fail("no interface listed")
        return {name: number for number, (name, _) in enumerate(entries, 1)}


# Whole lines that other threads may write between the dialogue's lines: the
# main thread's event lines and the display thread's start line.
OTHER_THREADS_LINE = re.compile(
    r"Mouse moved by -?\d+,-?\d+ to \(\d+,\d+\)\."
    r"|Mouse button \d+ pressed at \(\d+,\d+\)\."
    r"|SDL_(QUIT|SYSWMEVENT|VIDEOEXPOSE) signal received\."
    r"|Starting up tUIHandler\(\)\.")


def parse_listing(text):
    """The dialogue in text, from "Please select an interface: " to "Select
    one of the above interfaces: ", as a list of (name, description), the
    entries numbered from 1 in order: a line "N. name", then a description
    line. Whole lines of other threads between them are left out. None if
    the dialogue is not there whole, or not in that form."""
    lines = [line for line in text.split("\n")[:-1] if not OTHER_THREADS_LINE.fullmatch(line)]
    try:
        start = lines.index("Please select an interface: ")
        end = lines.index("Select one of the above interfaces: ", start)
    except ValueError:
        return None
    body = lines[start + 1:end]
    if len(body) % 2:
        return None
    entries = []
    for i in range(0, len(body), 2):
        m = re.fullmatch(r"(\d+)\. (.+)", body[i])
        if m is None or int(m.group(1)) != len(entries) + 1:
            return None
        entries.append((m.group(2), body[i + 1]))
    return entries


# ----------------------------------------------------------------------------
# The window


def find_window(xvfb, program):
    """The window id of the program's "Tarnwick" window."""
    try:
        out = run(["xdotool", "search", "--sync", "--all", "--pid", str(program.pid),
                   "--name", "^Tarnwick$"], env=xvfb.env())
    except subprocess.TimeoutExpired:
        program.fail("no window titled Tarnwick appeared")
    ids = out.split()
    if len(ids) != 1:
        program.fail("expected one Tarnwick window, found %r" % ids)
    return ids[0]


class Image:
    def __init__(self, width, height, raster):
        self.width, self.height, self.raster = width, height, raster

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.raster[i:i + 3])

    def colours(self, x, y, w, h):
        return {self.pixel(x + dx, y + dy) for dy in range(h) for dx in range(w)}


def parse_ppm(data):
    """A binary PPM (P6) with 8-bit samples."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1  # the single white space byte before the raster
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise AssertionError("not an 8-bit P6 picture: %r, maxval %d" % (magic, maxval))
    raster = data[pos:pos + 3 * width * height]
    if len(raster) != 3 * width * height:
        raise AssertionError("PPM raster is short: %d bytes" % len(raster))
    return Image(width, height, raster)


def grab(xvfb, window):
    """The window's pixels as they are now."""
    done = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=DEADLINE, env=xvfb.env())
    if done.returncode != 0:
        raise AssertionError("import failed: %s" % done.stderr.decode(errors="replace"))
    return parse_ppm(done.stdout)


def cell(key):
    """Top left pixel of a port key's 2x2 cell: column high byte, row low byte."""
    return 2 * (key >> 8), 2 * (key & 0xFF)


def cell_colours(image, key):
    x, y = cell(key)
    return image.colours(x, y, 2, 2)


def heartbeat_state(image):
    """"white" or "black" when the whole square has that colour, otherwise a
    description of what it holds."""
    inside = image.colours(HEART_X, HEART_Y, HEART_SIZE, HEART_SIZE)
    if inside == {WHITE}:
        return "white"
    if inside == {BLACK}:
        return "black"
    return "mixed %r" % sorted(inside)


def watch_heartbeat(xvfb, window, reads=8, timeout=DEADLINE):
    """Reads the window at random intervals (the square changes about every
    31 ms, so evenly spaced reads could lock onto its period) until both
    states have been seen and at least `reads` pictures taken. Returns the
    states seen, in order, and the pictures in which the square was white."""
    rng = random.Random()
    states, white_images = [], []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        image = grab(xvfb, window)
        state = heartbeat_state(image)
        states.append(state)
        if state == "white":
            white_images.append(image)
        if len(states) >= reads and {"white", "black"} <= set(states):
            break
        time.sleep(rng.uniform(0.0, 0.12))
    return states, white_images


# ----------------------------------------------------------------------------
# Entry point of a test file


def tail_after_quit(program):
    """Standard output after the line "SDL_QUIT signal received."."""
    out = program.stdout()
    at = out.find(QUIT_LINE + "\n")
    if at < 0:
        program.fail("no %r on stdout" % QUIT_LINE)
    return out[at + len(QUIT_LINE) + 1:]


def report_counts(program):
    """The count table at the end of the exit report, as {key: count}."""
    return {int(k): int(n) for k, n in
            re.findall(r"^(\d+): (\d+)$", tail_after_quit(program), re.M)}


# Whole lines that other threads may write while a report is written.
OTHER_THREAD_LINE = re.compile(
    r"^(?:Mouse moved by .*|Mouse button .*|SDL_\w+ signal received\.|"
    r"Starting up \w+\(\)\.|Shutting down \w+\(\)\.|\w+_thread stopped\.)\n", re.M)

# The exit report at the very end of stdout: two end-of-lines, each buffer's
# section (size, heading, keys) or nothing, two end-of-lines after each, and
# the count table. The first end-of-line may end a line that holds other
# output, such as the frame marks.
REPORT_AT_END = re.compile(
    r"\n\n(?:BufToWrite Size: (\d+)\nContents of BufToWrite: \n((?:\d+ )+))?"
    r"\n\n(?:BufToRead Size: (\d+)\nContents of BufToRead: \n((?:\d+ )+))?"
    r"\n\n((?:\d+: \d+\n)*)\Z")


def report_at_end(program):
    """The exit report that ends stdout, for the ways out that write no quit
    line before it (the display lost): {"BufToWrite": [keys],
    "BufToRead": [keys], "counts": {key: count}}. Other threads' whole lines
    are left out first."""
    m = REPORT_AT_END.search(OTHER_THREAD_LINE.sub("", program.stdout()))
    if m is None:
        program.fail("stdout does not end with an exit report")
    found = {"counts": {int(k): int(n) for k, n in re.findall(r"(\d+): (\d+)\n", m.group(5))}}
    for name, size, keys in (("BufToWrite", m.group(1), m.group(2)),
                             ("BufToRead", m.group(3), m.group(4))):
        found[name] = [int(k) for k in (keys or "").split()]
        if size is not None and int(size) != len(found[name]):
            program.fail("%s Size: %s, but %d keys listed" % (name, size, len(found[name])))
    return found


# Set in the environment of a test file's copy that runs in its own network
# namespace.
IN_NAMESPACE = "TARNWICK_E2E_NETNS"


def in_own_network_namespace(why_root):
    """For test files that capture: exits 77 (skipped) without root or without
    a working `unshare -n`, and otherwise runs the calling test file again,
    with the same arguments, inside a network namespace of its own, where lo
    carries only what the test sends. Returns only inside the namespace."""
    if os.environ.get(IN_NAMESPACE) == "1":
        return
    reason = None
    if os.geteuid() != 0:
        reason = why_root
    for tool in ("unshare", "ip"):
        if reason is None and shutil.which(tool) is None:
            reason = "%s is not available" % tool
    if reason is None:
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            reason = "unshare -n failed: %s" % probe.stderr.decode(errors="replace").strip()
    if reason:
        print("skipped: %s" % reason)
        sys.exit(77)
    env = dict(os.environ)
    env[IN_NAMESPACE] = "1"
    sys.stdout.flush()
    script = os.path.abspath(sys.modules["__main__"].__file__)
    os.execvpe("unshare", ["unshare", "-n", sys.executable, script] + sys.argv[1:], env)


def take_argument(option):
    """Removes `option PATH` or `option=PATH` from the command line, before
    main parses it, and returns PATH; None if the option is not there."""
    argv = sys.argv
    for i, arg in enumerate(argv):
        if arg == option and i + 1 < len(argv):
            path = argv[i + 1]
            del argv[i:i + 2]
            return path
        if arg.startswith(option + "="):
            del argv[i]
            return arg[len(option) + 1:]
    return None


def main(skip_unless=None):
    """Parses --binary, then runs the test file's unittest cases. Exit status
    77 if skip_unless() gives a reason to skip, 0 if all passed, else 1."""
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    if not os.access(BINARY, os.X_OK):
        print("not an executable: %s" % BINARY, file=sys.stderr)
        sys.exit(1)
    if skip_unless is not None:
        reason = skip_unless()
        if reason:
            print("skipped: %s" % reason)
            sys.exit(77)
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest,
                            exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
