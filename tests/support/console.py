"""Reading a console: a pipe collected by a thread, and what Tarnwick writes
on it (the interface dialogue, the stop lines, the exit report, the line of
the kernel's drops).
"""

import os
import re
import threading
import time

from waiting import DEADLINE


class Reader(threading.Thread):
    """Collects everything that arrives on a pipe until its end. pause()
    stops reading, once the read under way has returned, as a pager or a
    terminal held with Ctrl-S does: the writer blocks when the pipe is full;
    resume() reads on."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.data = bytearray()
        self.closed = False
        self.changed = threading.Condition()
        self.reading = threading.Event()
        self.reading.set()
        self.start()

    def run(self):
        fd = self.pipe.fileno()
        while True:
            self.reading.wait()
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                # A pseudo-terminal's master side: EIO once its last writer
                # has gone.
                chunk = b""
            with self.changed:
                if not chunk:
                    self.closed = True
                else:
                    self.data += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def pause(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def text(self):
        with self.changed:
            return self.data.decode(errors="replace")

    def wait_for(self, condition, timeout=DEADLINE):
        """Waits until condition(text so far) is true, or the pipe has ended
        or the deadline passed; gives condition's last answer."""
        with self.changed:
            return self.changed.wait_for(
                lambda: condition(self.data.decode(errors="replace")) or self.closed,
                timeout) and condition(self.data.decode(errors="replace"))


class FileReader(Reader):
    """Collects what a process writes to a file, as Reader does for a pipe:
    it follows the file until the process (a Popen) has ended and all it
    wrote has been read."""

    def __init__(self, path, process):
        self.process = process
        super().__init__(open(path, "rb"))

    def run(self):
        while True:
            ended = self.process.poll() is not None
            chunk = self.pipe.read()
            with self.changed:
                self.data += chunk
                self.closed = ended and not chunk
                self.changed.notify_all()
            if self.closed:
                return
            if not chunk:
                time.sleep(0.02)


# ----------------------------------------------------------------------------
# What Tarnwick writes

QUESTION = "Select one of the above interfaces: \n"
QUIT_LINE = "SDL_QUIT signal received."
SHUTDOWN_LINES = [
    "Shutting down tPacketNabber().",
    "winpcap_thread stopped.",
    "Shutting down tUIHandler().",
    "graphics_thread stopped.",
    "Shutting down tSwingBuffers().",
    "swingbuffer_thread stopped.",
]

# One whole line that another thread may write between the dialogue's lines:
# the main thread's event lines and the display thread's start line.
LINE_AMID_DIALOGUE = re.compile(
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
    lines = [line for line in text.split("\n")[:-1] if not LINE_AMID_DIALOGUE.fullmatch(line)]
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


# The line on stderr after the exit report when the kernel dropped frames;
# the number in group 1 (no group for the one-frame form).
DROPPED_LINE = re.compile(
    r"^Tarnwick: (?:1 frame was|(\d+) frames were) dropped by the kernel before "
    r"(?:it|they) could be read; the counts above do not include (?:it|them)\.$", re.M)


def kernel_drops(err):
    """The number of frames the kernel dropped, from the line on stderr err
    after the exit report; 0 when there is no such line."""
    m = DROPPED_LINE.search(err)
    if m is None:
        return 0
    return int(m.group(1)) if m.group(1) else 1


def drops_after(err, before=""):
    """The frames the kernel dropped, when standard error err is `before`
    (None: any text) followed by nothing or by one whole drops line, which
    then ends err; None when err is anything else (a torn or a second drops
    line, other text)."""
    if before is None:
        found = list(DROPPED_LINE.finditer(err))
        if not found:
            return None if "Tarnwick: " in err else 0
        if len(found) != 1 or found[0].end() != len(err) - 1 or not err.endswith("\n"):
            return None
        return kernel_drops(err)
    if not err.startswith(before):
        return None
    rest = err[len(before):]
    if rest == "":
        return 0
    if not rest.endswith("\n") or DROPPED_LINE.fullmatch(rest[:-1]) is None:
        return None
    return kernel_drops(rest)


def text_after_quit(out):
    """Standard output after the line "SDL_QUIT signal received.", or None
    when there is no such line."""
    at = out.find(QUIT_LINE + "\n")
    return None if at < 0 else out[at + len(QUIT_LINE) + 1:]


def counts_in(text):
    """The count table lines "KEY: COUNT" of text, as {key: count}."""
    return {int(k): int(n) for k, n in re.findall(r"^(\d+): (\d+)$", text, re.M)}


# Whole lines that other threads may write while a report is written, each
# with its end-of-line, to be taken out of stdout as a whole.
LINES_AMID_REPORT = re.compile(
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


def report_at_end(out):
    """The exit report that ends out, once other threads' whole lines are
    taken out: {"BufToWrite": [keys], "BufToRead": [keys], "counts": {key:
    count}}. ValueError if out does not end with a report, or a buffer's
    size differs from the keys it lists."""
    m = REPORT_AT_END.search(LINES_AMID_REPORT.sub("", out))
    if m is None:
        raise ValueError("stdout does not end with an exit report")
    found = {"counts": counts_in(m.group(5))}
    for name, size, keys in (("BufToWrite", m.group(1), m.group(2)),
                             ("BufToRead", m.group(3), m.group(4))):
        found[name] = [int(k) for k in (keys or "").split()]
        if size is not None and int(size) != len(found[name]):
            raise ValueError("%s Size: %s, but %d keys listed" % (name, size, len(found[name])))
    return found
