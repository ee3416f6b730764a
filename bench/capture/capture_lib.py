"""What the capture benchmark's scenarios share, on top of the test support
modules (tests/support: the X server, waiting, stopping, the network
namespace, /proc, the console, the answer to the interface question):
building the helpers and Tarnwick, starting processes and pinning them to
processors, Tarnwick and tcpdump on lo with what they count, the capture
thread and its loop, the injector, the heartbeat reader, processor time,
machine information and tables.

Processor time has one clock throughout: schedstat's time on a processor,
in nanoseconds (procfs.run_time_ns, procfs.schedstat).
"""

import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple, Optional

import console
import procfs
from processes import stop
from scenario import answer_with
from waiting import DEADLINE, wait_for

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

# System call numbers, as /proc/PID/task/TID/syscall shows them: read (the
# capture thread waiting for the dialogue's answer), and nanosleep and
# clock_nanosleep (the swap thread's 300 ms wait).
SYSCALLS = {"x86_64": (0, {35, 230}), "aarch64": (63, {101, 115})}
READ_CALL, SLEEP_CALLS = SYSCALLS.get(os.uname().machine, SYSCALLS["x86_64"])


def die(message):
    print("capture benchmark: " + message, file=sys.stderr)
    sys.exit(2)


def wait_or_die(what, condition, timeout=DEADLINE, interval=0.01):
    """wait_for(condition), ending the benchmark if it never comes true."""
    value = wait_for(condition, timeout, interval)
    if not value:
        die("timed out waiting for " + what)
    return value


# ------------------------------------------------------------- building


def check_tools(need_cmake):
    missing = []
    for tool in ["tcpdump", "Xvfb", "unshare", "taskset", "ip", "cc", "c++", "pkg-config"]:
        if shutil.which(tool) is None:
            missing.append(tool)
    if need_cmake and shutil.which("cmake") is None:
        missing.append("cmake")
    if shutil.which("pkg-config"):
        for module in ["sdl", "libpcap", "x11"] + (["libcap"] if need_cmake else []):
            if subprocess.run(["pkg-config", "--exists", module]).returncode != 0:
                missing.append("development files of pkg-config module " + module)
    if missing:
        die("missing: " + "; ".join(missing) +
            " (on Debian 12 or 13: apt-get install tcpdump xvfb util-linux iproute2"
            " gcc g++ pkg-config libsdl1.2-compat-dev libpcap-dev libx11-dev cmake libcap-dev)")


def pkg_config(module):
    return subprocess.run(["pkg-config", "--cflags", "--libs", module], check=True,
                          capture_output=True, text=True).stdout.split()


def build(work, binary):
    """The helpers with plain cc/c++, and Tarnwick unless a binary is given;
    gives the Tarnwick to run."""
    work.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-pthread", "-o",
                    str(work / "inject"), str(HERE / "inject.c")], check=True)
    subprocess.run(["c++", "-O2", "-Wall", "-Wextra", "-o", str(work / "bare_window"),
                    str(HERE / "bare_window.cpp")] + pkg_config("sdl"), check=True)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(work / "heartbeat"),
                    str(HERE / "heartbeat.c")] + pkg_config("x11"), check=True)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-o",
                    str(work / "pcap_buffer.so"), str(HERE / "pcap_buffer.c")]
                   + pkg_config("libpcap"), check=True)
    if binary is not None:
        binary = Path(binary).resolve()
        if not os.access(binary, os.X_OK):
            die("no program at " + str(binary))
        return binary
    product = work / "product"
    print("building Tarnwick in " + str(product), flush=True)
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(product)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(product), "-j", str(min(8, os.cpu_count() or 2)),
                    "--target", "tarnwick"], check=True, stdout=subprocess.DEVNULL)
    return product / "tarnwick"


# ------------------------------------------------------------ processes

# Every process the benchmark starts, stopped on the way out should a run
# be cut short.
STARTED = []


def on_cpus(cmd, cpus):
    """The command run on the given processors only (all of them when None),
    through taskset, which keeps the process id."""
    if cpus is None:
        return cmd
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] + cmd


def start(cmd, cpus=None, **popen):
    """A process started (on the given processors) and kept in STARTED."""
    proc = subprocess.Popen(on_cpus(cmd, cpus), **popen)
    STARTED.append(proc)
    return proc


def stop_started():
    for proc in reversed(STARTED):
        stop(proc, grace=10)


def cpus_used(pids, seconds):
    """The processors each process keeps busy (processor seconds per second,
    all its threads) over the next given seconds."""
    t0, c0 = time.monotonic(), [procfs.run_time_ns(pid) for pid in pids]
    time.sleep(seconds)
    t1 = time.monotonic()
    return [(procfs.run_time_ns(pid) - c) / 1e9 / (t1 - t0) for pid, c in zip(pids, c0)]


def window_env(args, xvfb, sdl=None):
    """The environment of a program with a window on xvfb: the user's, with
    no SDL or sdl12-compat variable (xvfb.env()) but the window scale of
    --window-scale and those given."""
    env = xvfb.env()
    if args.window_scale:
        env.update(SDL12COMPAT_WINDOW_SCALING=args.window_scale,
                   SDL12COMPAT_SCALE_METHOD="nearest")
    env.update(sdl or {})
    return env


def lost_before_taps():
    """Frames lost so far before any capture saw them: lo's receive drops in
    this namespace and the kernel's backlog drops."""
    return procfs.receive_drops("lo") + procfs.backlog_drops()


# ------------------------------------------------------------- Tarnwick


class Output:
    """Tarnwick's standard output, to a file or to a pseudo-terminal whose
    master side a console.Reader collects."""

    def __init__(self, mode, path):
        self.mode = mode
        self.path = path
        self.reader = None
        self.master = None
        if mode == "file":
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        else:
            self.master, self.fd = pty.openpty()

    def started(self):
        """The child has its end now: keep only ours."""
        os.close(self.fd)
        if self.master is not None:
            self.reader = console.Reader(os.fdopen(self.master, "rb", buffering=0))

    def text(self):
        if self.mode == "file":
            with open(self.path, "rb") as f:
                return f.read().decode("latin-1")
        return self.reader.text().replace("\r\n", "\n")

    def finish(self):
        if self.reader is not None:
            self.reader.join(timeout=10)
            self.reader.pipe.close()
            with open(self.path, "wb") as f:
                f.write(bytes(self.reader.data))


class Report(NamedTuple):
    """What Tarnwick said at its exit."""
    status: int
    counts: dict            # {key: count} from the exit report
    marks: Optional[int]    # "c" marks, None when they cannot be told
    dropped: int            # frames the kernel dropped, from stderr

    @property
    def counted(self):
        return sum(self.counts.values())


def reader_tid(pid):
    """The thread of pid that waits in a read of its standard input (the
    capture thread while the interface question waits), or None."""
    for tid in procfs.threads(pid):
        call = procfs.syscall(pid, tid)
        if call and call[0] == READ_CALL and len(call) > 1 and call[1] == 0:
            return tid
    return None


# How long the capture thread must run outside any system call to be taken
# for its loop.
LOOP_SETTLE = 0.05


def wait_capture_loop(pid, tid):
    """Waits until thread tid of pid, the capture thread after the answer,
    runs outside any system call for LOOP_SETTLE seconds on end. Opening the
    capture takes system calls up to its last step (the socket option that
    keeps lo's outgoing copies away); the loop on a non-blocking handle then
    reads the ring without any."""
    since = None

    def in_loop():
        nonlocal since
        if not procfs.alive(pid):
            die("Tarnwick ended before its capture loop")
        if procfs.syscall(pid, tid) is not None:
            since = None
            return False
        since = since or time.monotonic()
        return time.monotonic() - since >= LOOP_SETTLE
    wait_or_die("Tarnwick's capture loop", in_loop, interval=0.001)


# Whole lines of other threads that may stand between the frame marks.
LINE_AMID_MARKS = re.compile("(?:%s)\n" % console.LINE_AMID_DIALOGUE.pattern)


def count_marks(text):
    """The frame marks "c" between the mode value and the capture stop line,
    or None when something stands there that cannot be told from them."""
    start = text.find("blocking mode: ")
    end = text.find(console.SHUTDOWN_LINES[0])
    if start < 0 or end < 0:
        return None
    segment = text[start + len("blocking mode: "):end].lstrip("-0123456789")
    segment = LINE_AMID_MARKS.sub("", segment)
    if segment.strip("c\n"):
        return None
    return segment.count("c")


class Tarnwick:
    """One run of Tarnwick, started as a user starts it (in its own folder,
    no SDL variable but those given), standard output to a file or a
    pseudo-terminal (mode), logs in the run folder under tag."""

    def __init__(self, args, xvfb, mode, tag, sdl=None, cpus=None):
        self.out = Output(mode, str(args.run_dir / ("tarnwick-%s.out" % tag)))
        self.err_path = args.run_dir / ("tarnwick-%s.err" % tag)
        env = window_env(args, xvfb, sdl)
        if args.pcap_buffer or args.pcap_direction_in:
            env["LD_PRELOAD"] = str(args.work_dir / "pcap_buffer.so")
            if args.pcap_buffer:
                env["BENCH_PCAP_BUFFER_KIB"] = str(args.pcap_buffer)
            if args.pcap_direction_in:
                env["BENCH_PCAP_DIRECTION_IN"] = "1"
        with open(self.err_path, "wb") as err:
            self.proc = start([str(args.binary)], cpus, cwd=str(args.binary.parent),
                              stdin=subprocess.PIPE, stdout=self.out.fd, stderr=err, env=env)
        self.out.started()
        self.pid = self.proc.pid
        self.capture_tid = None

    def listing(self):
        """The dialogue's listing as {name: number}, once the question has
        been asked (for scenario.answer_with)."""
        wait_or_die("Tarnwick's interface question",
                    lambda: self.running() and console.QUESTION in self.out.text())
        entries = console.parse_listing(self.out.text())
        if entries is None:
            self.fail("Tarnwick's dialogue does not parse")
        return {name: number for number, (name, _) in enumerate(entries, 1)}

    def answer(self, text):
        """Writes text once a thread waits in its read of the answer: that
        thread is the capture thread, kept as capture_tid."""
        self.capture_tid = wait_or_die("the capture thread's read", lambda: reader_tid(self.pid))
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def fail(self, message):
        die("%s; see %s" % (message, self.out.path))

    def capture_lo(self):
        """Answers the question with lo, then waits until the capture ring is
        mapped and the capture thread reads it in its loop."""
        answer_with(self, "lo")
        wait_or_die("Tarnwick's capture on lo", self._ring_mapped)
        wait_capture_loop(self.pid, self.capture_tid)

    def running(self):
        if self.proc.poll() is not None:
            die("Tarnwick ended (status %s); see %s" % (self.proc.returncode, self.err_path))
        return True

    def _ring_mapped(self):
        """Whether Tarnwick has a packet socket on lo with its ring mapped."""
        self.running()
        lo = socket.if_nametoindex("lo")
        try:
            ours = {inode for inode, index in procfs.packet_socket_table(self.pid).items()
                    if index == lo}
            mapped = procfs.mapped_files(self.pid)
        except OSError:
            return False
        return any("socket:[%s]" % inode in mapped for inode in ours)

    def stop(self):
        """SIGTERM (SDL makes it SDL_QUIT), wait for the exit, read the report."""
        status = stop(self.proc, grace=DEADLINE)
        if status == -signal.SIGKILL:
            die("Tarnwick did not end within %d s of SIGTERM" % DEADLINE)
        self.out.finish()
        text = self.out.text()
        at = text.rfind(console.SHUTDOWN_LINES[-1])
        if at < 0:
            die("no exit report from Tarnwick (status %s); see %s" % (status, self.out.path))
        return Report(status=status, counts=console.counts_in(text[at:]),
                      marks=count_marks(text),
                      dropped=console.kernel_drops(self.err_path.read_text(errors="replace")))


# -------------------------------------------------------------- tcpdump


class TcpdumpCounts(NamedTuple):
    """tcpdump's summary at its stop."""
    captured: int
    received: int   # "received by filter"
    dropped: int    # "dropped by kernel"


class Tcpdump:
    """tcpdump -i lo -n -w /dev/null, with -B buffer_kib unless that is 0
    (libpcap's default, 2 MiB); its stderr in the run folder under tag."""

    def __init__(self, args, tag, buffer_kib, cpus=None):
        cmd = ["tcpdump", "-i", "lo", "-n", "-w", "/dev/null"]
        if buffer_kib:
            cmd += ["-B", str(buffer_kib)]
        self.err_path = args.run_dir / ("tcpdump-%s.err" % tag)
        self.err = open(self.err_path, "wb")
        self.proc = start(cmd, cpus, stdout=subprocess.DEVNULL, stderr=self.err)
        wait_or_die("tcpdump to listen", lambda: b"listening on" in self.err_path.read_bytes())

    def stop(self):
        """SIGTERM; tcpdump then writes its counts to standard error."""
        if stop(self.proc, grace=DEADLINE) == -signal.SIGKILL:
            die("tcpdump did not end")
        self.err.close()
        text = self.err_path.read_text()

        def number(what):
            m = re.search(r"^(\d+) packets? %s" % what, text, re.M)
            return int(m.group(1)) if m else 0
        return TcpdumpCounts(captured=number("captured"), received=number("received by filter"),
                             dropped=number("dropped by kernel"))


# -------------------------------------------------- injector, heartbeat


class Sent(NamedTuple):
    """The injector's summary."""
    sent: int
    rate: float      # frames/s reached
    seconds: float


def inject(args, frames, rate, threads, cpus=None):
    """Sends frames on lo (rate 0: as fast as it can) from threads senders,
    keys 0..65535 in turn."""
    cmd = [str(args.work_dir / "inject"), "-n", str(frames), "-r", str(rate),
           "-t", str(threads), "-b", str(args.batch)]
    out = subprocess.run(on_cpus(cmd, cpus), check=True, capture_output=True,
                         text=True).stdout
    found = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}
    return Sent(sent=int(found["sent"]), rate=found["rate"], seconds=found["seconds"])


class Heartbeat(NamedTuple):
    """The heartbeat square's period read back from the window, in ms (None
    when fewer than two changes were seen)."""
    changes: int
    median: Optional[float]
    p90: Optional[float]
    max: Optional[float]


def ms(value):
    return "-" if value is None else "%.1f" % value


def start_heartbeat(args, xvfb, pid, seconds, cpus=None):
    """The heartbeat reader, started to read Tarnwick's window for seconds."""
    return start([str(args.work_dir / "heartbeat"), str(pid), str(seconds)], cpus,
                 env=window_env(args, xvfb), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                 text=True)


def read_heartbeat(proc, seconds):
    """The reader's figures once it has ended, or None."""
    try:
        out = proc.communicate(timeout=seconds + 30)[0]
    except subprocess.TimeoutExpired:
        stop(proc, grace=0)
        out = proc.communicate()[0]
    m = re.search(r"changes (\d+) median (\S+) p90 (\S+) max (\S+)", out)
    if m is None:
        return None
    return Heartbeat(int(m.group(1)), *(None if v == "-" else float(v) for v in m.groups()[1:]))


# ------------------------------------------------------- machine, tables


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def print_machine():
    """The machine and the versions the figures come from."""
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    tcpdump = subprocess.run(["tcpdump", "--version"], capture_output=True,
                             text=True).stdout.splitlines()
    sdl = subprocess.run(["pkg-config", "--modversion", "sdl"], capture_output=True,
                         text=True).stdout.strip()
    print()
    print("Machine: %d CPUs, %s, kernel %s"
          % (len(os.sched_getaffinity(0)), model, os.uname().release))
    print("Versions: %s; SDL %s" % (", ".join(tcpdump[:2]), sdl))


def table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def met(ok):
    return "met" if ok else "NOT met"
