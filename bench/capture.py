#!/usr/bin/env python3
"""Capture benchmark: Tarnwick side by side with tcpdump on one loopback.

Inside a private network namespace of its own (it runs itself again under
`unshare -n`), with an Xvfb of its own, the benchmark runs Tarnwick on "lo"
and `tcpdump -i lo -w /dev/null` next to it, sends a fixed number of frames
through raw packet sockets (bench/capture/inject.c), spread evenly over all
65,536 port keys, as fast as it can and at lower offered rates, and prints for
each rate: frames sent, frames counted by Tarnwick (the sum of its exit
report), frames captured by tcpdump, the ratio of the two, Tarnwick's CPU
seconds per million frames and its peak resident memory. Each rate is run with
Tarnwick's standard output to a file and again to a pseudo-terminal.

Under overload, Tarnwick and tcpdump (with libpcap's default buffer, as
Tarnwick has) are both stopped with SIGSTOP while far more frames are sent
than their capture rings hold, then continued; the benchmark prints the
frames sent, Tarnwick's counted and dropped frames (the sum of its exit
report and the number it writes to standard error) and their sum, and
tcpdump's captured and dropped-by-kernel figures and their sum.

It then measures, in one run, peak resident memory and threads: a bare
512x512 SDL window (bench/capture/bare_window.cpp) on SDL's default path and
on its software framebuffer, Tarnwick idle and with all 65,536 keys in both
swing buffers at once, Tarnwick on the OpenGL path a user can choose, and
tcpdump on the same frames; with the processor time the idle programs take
and the heartbeat's period read back from Tarnwick's window
(bench/capture/heartbeat.c).

Under contention, on five processors of the machine: Tarnwick, tcpdump
(libpcap's default buffer) and four busy processes share two of them, a
sender on a third offers frames at a fixed rate, and the heartbeat is read
back from the window on a fourth; Xvfb and the script have the fifth. Each of
three runs prints the frames sent, Tarnwick's counted and said-dropped frames,
tcpdump's captured frames, the processor time the busy processes got and the
heartbeat's median and 90th percentile. Before them, Tarnwick alone on the
five processors shows how many it keeps busy with no traffic.

Tarnwick runs with no SDL variable in its environment, as a user starts it.

A benchmark, not a test: it prints figures and ends with status 0 once it has
run; the goal columns compare, they assert nothing.

Needs root (network namespace, packet sockets), tcpdump, Xvfb, unshare, ip,
cc, c++, pkg-config with SDL 1.2's and libpcap's development files, and cmake
and libcap's development files unless --binary is given. It installs nothing.

    sudo python3 bench/capture.py                       # builds Tarnwick too
    sudo python3 bench/capture.py --binary build/tarnwick
"""

import argparse
import math
import os
import pty
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
HERE = Path(__file__).resolve().parent / "capture"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The goals the figures are compared with.
GOAL_RATIO = 0.999
GOAL_IDLE_KIB, GOAL_IDLE_THREADS = 20 * 1024, 6
GOAL_FULL_KIB = 32 * 1024

# What a user asks SDL for to get the software framebuffer, and to get the
# OpenGL path back from Tarnwick.
SOFTWARE_PATH = {"SDL_FRAMEBUFFER_ACCELERATION": "0", "SDL_RENDER_DRIVER": "software"}
GL_PATH = {"SDL_RENDER_DRIVER": "opengl"}

READY_TIMEOUT = 30.0
EXIT_TIMEOUT = 60.0

# System call numbers, as /proc/PID/task/TID/syscall shows them: read (the
# capture thread waiting for the dialogue's answer), and nanosleep and
# clock_nanosleep (the swap thread's 300 ms wait).
SYSCALLS = {"x86_64": (0, {35, 230}), "aarch64": (63, {101, 115})}
READ_CALL, SLEEP_CALLS = SYSCALLS.get(os.uname().machine, SYSCALLS["x86_64"])


# Every process started inside the namespace, ended on the way out should a
# run be cut short.
CHILDREN = []


def spawn(*popen_args, **popen_kwargs):
    proc = subprocess.Popen(*popen_args, **popen_kwargs)
    CHILDREN.append(proc)
    return proc


def on_cpus(cmd, cpus):
    """The command run on the given processors only (all of them when None),
    through taskset, which keeps the process id."""
    if cpus is None:
        return cmd
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] + cmd


def die(message):
    print("capture benchmark: " + message, file=sys.stderr)
    sys.exit(2)


def wait_for(what, predicate, timeout, interval=0.01):
    """Polls predicate until it gives a true value; dies after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            die("timed out waiting for " + what)
        time.sleep(interval)


# ---------------------------------------------------------------- outside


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
    """The helpers with plain cc/c++, and Tarnwick unless a binary is given."""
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
    subprocess.run(["cmake", "--build", str(product), "-j", str(os.cpu_count() or 2),
                    "--target", "tarnwick"], check=True, stdout=subprocess.DEVNULL)
    return product / "tarnwick"


# ----------------------------------------------------------------- inside


def proc_status(pid, field, tid=None):
    """A field of /proc/PID/status (of one thread with tid) as an int (kB
    fields in KiB), or None once the process is gone."""
    path = "/proc/%d/status" % pid if tid is None else "/proc/%d/task/%d/status" % (pid, tid)
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_ticks(pid, tid=None):
    """utime + stime of a process (all its threads) or of one thread, in ticks."""
    path = "/proc/%d/stat" % pid if tid is None else "/proc/%d/task/%d/stat" % (pid, tid)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_syscall(pid, tid):
    """The number of the system call a thread is blocked in, or None."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            call = f.read().split()
    except OSError:
        return None
    return int(call[0]) if call and call[0].isdigit() else None


def tasks(pid):
    try:
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


def lo_counters():
    """lo's receive counters in this namespace and the kernel's backlog drops:
    frames that never reached the capture taps."""
    lo = {}
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                v = [int(x) for x in rest.split()]
                lo = {"rx_packets": v[1], "rx_drop": v[3]}
    with open("/proc/net/softnet_stat") as f:
        lo["backlog_drop"] = sum(int(line.split()[1], 16) for line in f)
    return lo


def rings():
    """The receive ring of every packet socket, by program, from `ss`."""
    out = subprocess.run(["ss", "-0", "-a", "-e", "-p"], capture_output=True,
                         text=True).stdout
    found = {}
    for m in re.finditer(r'users:\(\("([^"]+)".*?ring_rx\(blk_size:(\d+),blk_nr:(\d+)', out,
                         re.S):
        found[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return found


class Output:
    """Tarnwick's standard output, to a file or to a pseudo-terminal whose
    master side a thread drains."""

    def __init__(self, mode, path):
        self.mode = mode
        self.path = path
        self.chunks = []
        self.thread = None
        self.master = None
        if mode == "file":
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        else:
            self.master, self.fd = pty.openpty()

    def started(self):
        """The child has its end now: keep only ours."""
        os.close(self.fd)
        if self.master is not None:
            self.thread = threading.Thread(target=self._drain, daemon=True)
            self.thread.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 1 << 16)
            except OSError:  # EIO once the last writer has gone
                break
            if not data:
                break
            self.chunks.append(data)

    def text(self):
        if self.mode == "file":
            with open(self.path, "rb") as f:
                data = f.read()
        else:
            data = b"".join(self.chunks)
        return data.decode("latin-1").replace("\r\n", "\n")

    def finish(self):
        if self.thread is not None:
            self.thread.join(timeout=10)
            os.close(self.master)
            with open(self.path, "wb") as f:
                f.write(b"".join(self.chunks))


def socket_inodes(pid):
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for fd in fds:
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    return inodes


def capture_ring_mapped(pid):
    """True once the process has a packet socket on lo with its ring mapped."""
    lo_index = socket.if_nametoindex("lo")
    with open("/proc/net/packet") as f:
        lines = [line.split() for line in f.read().splitlines()[1:]]
    ours = socket_inodes(pid) & {v[8] for v in lines if int(v[4]) == lo_index}
    if not ours:
        return False
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return False
    return any("socket:[%s]" % inode in maps for inode in ours)


# Set from --window-scale: sdl12-compat's variables for a scaled window,
# given to every window of the run, or none.
WINDOW_SCALE = {}


def user_env(display, sdl=None):
    """The benchmark's environment on this display, with no SDL variable but
    those given (and the window scale of --window-scale)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SDL_", "SDL12COMPAT_"))}
    env["DISPLAY"] = display
    env.update(WINDOW_SCALE)
    env.update(sdl or {})
    return env


def gl_mapped(pid):
    """Whether an OpenGL library (libGL*) is mapped into the process."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return any(os.path.basename(line.split()[-1]).startswith("libGL")
                       for line in f if "/" in line)
    except OSError:
        return None


class Tarnwick:
    def __init__(self, args, display, mode, tag, sdl=None, cpus=None):
        self.out = Output(mode, str(args.run_dir / ("tarnwick-%s.out" % tag)))
        self.err_path = args.run_dir / ("tarnwick-%s.err" % tag)
        env = user_env(display, sdl)
        if args.pcap_buffer or args.pcap_direction_in:
            env["LD_PRELOAD"] = str(args.work_dir / "pcap_buffer.so")
            if args.pcap_buffer:
                env["BENCH_PCAP_BUFFER_KIB"] = str(args.pcap_buffer)
            if args.pcap_direction_in:
                env["BENCH_PCAP_DIRECTION_IN"] = "1"
        with open(self.err_path, "wb") as err:
            self.proc = spawn(on_cpus([str(args.binary)], cpus), cwd=str(args.binary.parent),
                                         stdin=subprocess.PIPE, stdout=self.out.fd,
                                         stderr=err, env=env)
        self.out.started()
        self.pid = self.proc.pid
        self.capture_tid = None

    def answer_lo(self):
        """Answers the dialogue with the number of lo from the listing, then
        waits until the capture ring is mapped."""
        def question():
            text = self.out.text()
            return text if "Select one of the above interfaces: " in text else None
        text = wait_for("Tarnwick's interface question", question, READY_TIMEOUT)
        m = re.search(r"^(\d+)\. lo$", text, re.M)
        if m is None:
            die("lo is not in Tarnwick's listing")
        # The capture thread is the one that reads the answer from fd 0.
        self.capture_tid = wait_for("the capture thread's read", self._reader_tid,
                                    READY_TIMEOUT)
        self.proc.stdin.write((m.group(1) + "\n").encode())
        self.proc.stdin.flush()
        wait_for("Tarnwick's capture on lo", lambda: capture_ring_mapped(self.pid),
                 READY_TIMEOUT)
        # The switch to non-blocking mode follows at once; frames arriving
        # meanwhile wait in the ring.
        time.sleep(0.3)

    def _reader_tid(self):
        for tid in tasks(self.pid):
            try:
                with open("/proc/%d/task/%d/syscall" % (self.pid, tid)) as f:
                    call = f.read().split()
            except OSError:
                continue
            if len(call) > 1 and call[0] == str(READ_CALL) and int(call[1], 16) == 0:
                return tid
        return None

    def cpu(self):
        return cpu_ticks(self.pid), cpu_ticks(self.pid, self.capture_tid)

    def capture_sched(self):
        """The capture thread's time on a processor and time runnable but
        waiting for one (ns), and how often it was preempted and how often it
        blocked."""
        with open("/proc/%d/task/%d/schedstat" % (self.pid, self.capture_tid)) as f:
            ran, waited = [int(v) for v in f.read().split()[:2]]
        return (ran, waited,
                proc_status(self.pid, "nonvoluntary_ctxt_switches", self.capture_tid),
                proc_status(self.pid, "voluntary_ctxt_switches", self.capture_tid))

    def swap_tid(self):
        """The swap thread: the one thread that, with no traffic, is nearly
        always in its 300 ms sleep. None if that cannot be told."""
        seen = {}
        samples = 60
        for _ in range(samples):
            for tid in tasks(self.pid):
                if thread_syscall(self.pid, tid) in SLEEP_CALLS:
                    seen[tid] = seen.get(tid, 0) + 1
            time.sleep(0.01)
        sleepers = [tid for tid, n in seen.items() if n >= samples * 0.9]
        return sleepers[0] if len(sleepers) == 1 else None

    def stop(self):
        """SIGTERM (SDL makes it SDL_QUIT), wait for the exit, read the report."""
        self.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + EXIT_TIMEOUT
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                die("Tarnwick did not end within %d s of SIGTERM" % EXIT_TIMEOUT)
            time.sleep(0.02)
        self.out.finish()
        text = self.out.text()
        at = text.rfind("swingbuffer_thread stopped.")
        if at < 0:
            die("no exit report from Tarnwick (status %s); see %s"
                % (self.proc.returncode, self.out.path))
        report = text[at:]
        counts = {int(m.group(1)): int(m.group(2))
                  for m in re.finditer(r"^(\d+): (\d+)$", report, re.M)}
        sizes = dict(re.findall(r"^(BufToWrite|BufToRead) Size: (\d+)$", report, re.M))
        # The line after the report when the kernel dropped frames.
        m = re.search(r"^Tarnwick: (\d+) frames? (?:were|was) dropped by the kernel",
                      self.err_path.read_text(errors="replace"), re.M)
        return {"status": self.proc.returncode, "counts": counts,
                "counted": sum(counts.values()), "marks": count_marks(text),
                "dropped": int(m.group(1)) if m else 0,
                "sizes": {k: int(v) for k, v in sizes.items()}}


def count_marks(text):
    """The frame marks "c" between the mode value and the capture stop line,
    or None when something stands there that cannot be told from them."""
    start = text.find("blocking mode: ")
    end = text.find("Shutting down tPacketNabber().")
    if start < 0 or end < 0:
        return None
    segment = text[start + len("blocking mode: "):end].lstrip("-0123456789")
    # Lines of other threads that may stand between the marks.
    segment = re.sub(r"(Mouse (moved|button)[^\n]*\n|SDL_[A-Z_]+ signal received\.\n|"
                     r"Starting up tUIHandler\(\)\.\n)", "", segment)
    if segment.strip("c\n"):
        return None
    return segment.count("c")


def loss_runs(counts, per_key):
    """Runs of consecutive keys counted fewer than per_key times: frames are
    sent in key order, so each run is a burst of lost frames."""
    runs = []
    length = 0
    for key in range(65536 + 1):
        if key < 65536 and counts.get(key, 0) < per_key:
            length += 1
        elif length:
            runs.append(length)
            length = 0
    return runs


class Tcpdump:
    def __init__(self, args, tag, buffer_kib=None, cpus=None):
        cmd = ["tcpdump", "-i", "lo", "-n", "-w", "/dev/null"]
        buffer_kib = args.tcpdump_buffer if buffer_kib is None else buffer_kib
        if buffer_kib:
            cmd += ["-B", str(buffer_kib)]
        self.err_path = args.run_dir / ("tcpdump-%s.err" % tag)
        self.err = open(self.err_path, "wb")
        self.proc = spawn(on_cpus(cmd, cpus), stdout=subprocess.DEVNULL, stderr=self.err)
        wait_for("tcpdump to listen", lambda: b"listening on" in self.err_path.read_bytes(),
                 READY_TIMEOUT)

    def stop(self):
        """SIGTERM; tcpdump then writes its counts to standard error."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            die("tcpdump did not end")
        self.err.close()
        text = self.err_path.read_text()

        def number(what):
            m = re.search(r"^(\d+) packets? %s" % what, text, re.M)
            return int(m.group(1)) if m else 0
        return {"captured": number("captured"), "received": number("received by filter"),
                "dropped": number("dropped by kernel")}


def inject(args, frames, rate, threads, cpus=None):
    cmd = [str(args.work_dir / "inject"), "-n", str(frames), "-r", str(rate),
           "-t", str(threads), "-b", str(args.batch)]
    out = subprocess.run(on_cpus(cmd, cpus), check=True, capture_output=True,
                         text=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", out)}


def senders_for(args, rate):
    if rate == 0:
        return args.threads
    return max(1, min(args.threads, math.ceil(rate / args.rate_per_thread)))


def run_rate(args, display, mode, rate):
    tag = "%s-%s" % (mode, fmt_rate(rate))
    threads = senders_for(args, rate)
    with open("/proc/loadavg") as f:
        load = float(f.read().split()[0])
    lo0 = lo_counters()
    td = Tcpdump(args, tag)
    tw = Tarnwick(args, display, mode, tag)
    tw.answer_lo()
    ring = rings()

    # Busy loops keep threads running without traffic: say how much.
    t0, c0 = time.monotonic(), tw.cpu()
    time.sleep(args.idle)
    t1, c1, w1 = time.monotonic(), tw.cpu(), tw.capture_sched()
    sent = inject(args, args.frames, rate, threads)
    time.sleep(args.settle)
    t2, c2, w2 = time.monotonic(), tw.cpu(), tw.capture_sched()
    hwm = proc_status(tw.pid, "VmHWM")

    report = tw.stop()
    dump = td.stop()
    lo1 = lo_counters()
    n = sent["sent"]
    per_key = int(n) // 65536 if int(n) % 65536 == 0 else None
    return {
        "mode": mode, "rate": rate, "threads": threads, "sent": int(n),
        "send_rate": sent["rate"],
        "counted": report["counted"], "keys": len(report["counts"]), "marks": report["marks"],
        "tw_dropped": report["dropped"],
        "runs": loss_runs(report["counts"], per_key) if per_key else None,
        "captured": dump["captured"], "td_received": dump["received"],
        "td_dropped": dump["dropped"],
        "before_taps": (lo1["rx_drop"] - lo0["rx_drop"])
        + (lo1["backlog_drop"] - lo0["backlog_drop"]),
        "cpu_per_m": (c2[0] - c1[0]) / CLK_TCK / n * 1e6,
        "capture_cpu_per_m": (c2[1] - c1[1]) / CLK_TCK / n * 1e6,
        "busy": (c2[0] - c1[0]) / CLK_TCK / (t2 - t1),
        "idle_busy": (c1[0] - c0[0]) / CLK_TCK / (t1 - t0),
        "hwm": hwm, "status": report["status"], "ring": ring,
        "preempted": w2[2] - w1[2], "runq_ms": (w2[1] - w1[1]) / 1e6,
        "blocked": w2[3] - w1[3], "load": load,
    }


def stopped(pid):
    """Whether every thread of the process is stopped by a signal."""
    for tid in tasks(pid):
        try:
            with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "T":
                    return False
        except OSError:
            pass
    return True


def run_overload(args, display):
    """Tarnwick and tcpdump, both with libpcap's default 2 MiB ring, stopped
    while args.overload frames are sent as fast as possible, then continued
    and given time to read what their rings hold before they are stopped."""
    td = Tcpdump(args, "overload", buffer_kib=0)
    tw = Tarnwick(args, display, "file", "overload")
    tw.answer_lo()
    lo0 = lo_counters()
    for pid in (tw.pid, td.proc.pid):
        os.kill(pid, signal.SIGSTOP)
    try:
        for pid in (tw.pid, td.proc.pid):
            wait_for("a stopped process", lambda: stopped(pid), READY_TIMEOUT)
        sent = inject(args, args.overload, 0, args.threads)
    finally:
        for pid in (tw.pid, td.proc.pid):
            os.kill(pid, signal.SIGCONT)
    # tcpdump's ring hands over a block that is not full only after its read
    # time-out (1 s); Tarnwick's after 20 ms.
    time.sleep(max(args.settle, 2.0))
    report = tw.stop()
    dump = td.stop()
    lo1 = lo_counters()
    return {"sent": int(sent["sent"]), "send_rate": sent["rate"],
            "counted": report["counted"], "dropped": report["dropped"],
            "status": report["status"], "captured": dump["captured"],
            "td_dropped": dump["dropped"], "td_received": dump["received"],
            "before_taps": (lo1["rx_drop"] - lo0["rx_drop"])
            + (lo1["backlog_drop"] - lo0["backlog_drop"])}


def wait_swap_cycle(pid, swap, timeout=5.0):
    """Waits until the swap thread has run one more cycle and is back in its
    300 ms sleep; that cycle's handover, if any, is done."""
    before = proc_status(pid, "voluntary_ctxt_switches", swap)
    wait_for("a swap cycle",
             lambda: proc_status(pid, "voluntary_ctxt_switches", swap) != before
             and thread_syscall(pid, swap) in SLEEP_CALLS, timeout, interval=0.001)


def snapshot(pid):
    """Peak resident memory (KiB), threads and whether GL is mapped, now."""
    return {"hwm": proc_status(pid, "VmHWM"), "threads": proc_status(pid, "Threads"),
            "gl": gl_mapped(pid)}


def idle_cpu(pids, seconds):
    """CPU seconds per second of each process (all its threads) over a time
    without traffic."""
    t0, c0 = time.monotonic(), [cpu_ticks(pid) for pid in pids]
    time.sleep(seconds)
    t1 = time.monotonic()
    return [(cpu_ticks(pid) - c) / CLK_TCK / (t1 - t0) for pid, c in zip(pids, c0)]


def heartbeat(args, display, pid):
    """The heartbeat square's period read back from the window: the number of
    changes seen and the median, 90th percentile and largest gap in ms."""
    return heartbeat_read(start_heartbeat(args, display, pid, args.heartbeat), args.heartbeat)


def start_heartbeat(args, display, pid, seconds, cpus=None):
    """The heartbeat reader, started to read for the given seconds."""
    return spawn(on_cpus([str(args.work_dir / "heartbeat"), str(pid), str(seconds)], cpus),
                 env=user_env(display), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                 text=True)


def heartbeat_read(proc, seconds):
    try:
        out = proc.communicate(timeout=seconds + 30)[0]
    except subprocess.TimeoutExpired:
        proc.kill()
        out = proc.communicate()[0]
    m = re.search(r"changes (\d+) median (\S+) p90 (\S+) max (\S+)", out)
    return m.groups() if m else None


def stop_bare(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_memory(args, display):
    rows = {}
    # Two bare windows side by side: SDL's default path and its software
    # framebuffer, asked for as Tarnwick asks for it.
    bares = {}
    for name, sdl in (("bare_default", None), ("bare_software", SOFTWARE_PATH)):
        proc = spawn([str(args.work_dir / "bare_window")], stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, env=user_env(display, sdl))
        if proc.stdout.readline().strip() != b"ready":
            die("the bare window did not open")
        bares[name] = proc
    cpus = idle_cpu([p.pid for p in bares.values()], args.idle)
    for (name, proc), cpu in zip(bares.items(), cpus):
        rows[name] = dict(snapshot(proc.pid), cpu=cpu)
        stop_bare(proc)

    # Tarnwick on the OpenGL path, which a user chooses by setting
    # SDL_RENDER_DRIVER=opengl.
    gl = Tarnwick(args, display, "file", "memory-gl", GL_PATH)
    gl.answer_lo()
    rows["tarnwick_gl"] = dict(cpu=idle_cpu([gl.pid], args.idle)[0],
                               heartbeat=heartbeat(args, display, gl.pid))
    rows["tarnwick_gl"].update(snapshot(gl.pid))
    gl.stop()

    # Tarnwick as a user starts it, with tcpdump (libpcap's default buffer,
    # as Tarnwick has) on the same frames.
    td = Tcpdump(args, "memory", buffer_kib=0)
    tw = Tarnwick(args, display, "file", "memory")
    tw.answer_lo()
    cpu = idle_cpu([tw.pid], args.idle)[0]
    rows["idle"] = dict(snapshot(tw.pid), cpu=cpu, heartbeat=heartbeat(args, display, tw.pid))
    swap = tw.swap_tid()
    # Round one right after a swap cycle, so that the next cycle hands over
    # all 65,536 keys at once; round two right after that handover, while the
    # display thread still paints the first batch and before it empties it.
    if swap is not None:
        wait_swap_cycle(tw.pid, swap)
    first = inject(args, 65536, 0, args.threads)
    if swap is not None:
        wait_swap_cycle(tw.pid, swap)
    else:
        time.sleep(0.35)
    rows["round1"] = snapshot(tw.pid)
    second = inject(args, 65536, 0, args.threads)
    time.sleep(args.settle)
    rows["full"] = snapshot(tw.pid)
    rows["tcpdump"] = snapshot(td.proc.pid)
    # Mapped files and the capture ring count as RssFile; the heap as RssAnon.
    split = {"Tarnwick": (proc_status(tw.pid, "RssAnon"), proc_status(tw.pid, "RssFile"))}
    report = tw.stop()
    dump = td.stop()
    return {"rows": rows, "timed": swap is not None,
            "round_seconds": (first["seconds"], second["seconds"]),
            "counted": report["counted"], "captured": dump["captured"], "split": split}


# ------------------------------------------------------------ contention

# The processors of the run under contention, in the order they are given:
# two shared by Tarnwick, tcpdump and the busy processes, one for the sender,
# one for the heartbeat reader, one for Xvfb and this script.
CONTENTION_CPUS = 5
CONTENTION_ROLES = ("two shared by Tarnwick, tcpdump and the busy processes, one for the "
                    "sender, one for the heartbeat reader, one for Xvfb and the rest")
BUSY_LOOP = ["sh", "-c", "while :; do :; done"]
BUSY_PROCESSES = 4

# The goals under contention, each against the median of the runs.
GOAL_BUSY_CPUS = 1.35
GOAL_MISSED = 0.002
GOAL_HEARTBEAT_P90_MS = 200.0
GOAL_IDLE_CPUS = 2.5


def parse_cpus(text):
    """A processor list as taskset takes it ("10-14" or "10,11,12,13,14"),
    in the order given."""
    cpus = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        low, _, high = part.partition("-")
        cpus.extend(range(int(low), int(high or low) + 1))
    return cpus


def default_contention_cpus():
    """The last five processors this process may use."""
    return sorted(os.sched_getaffinity(0))[-CONTENTION_CPUS:]


def contention_cpus_missing(cpus):
    """Why the run under contention cannot be made on these processors, or
    None when it can."""
    allowed = os.sched_getaffinity(0)
    need = CONTENTION_CPUS
    if len(allowed) < need:
        return ("too few CPUs: it needs %d of its own (%s), and this process may use %d "
                "of the machine's %d" % (need, CONTENTION_ROLES, len(allowed), os.cpu_count()))
    if len(cpus) != need or len(set(cpus)) != need:
        return "--contention-cpus must name %d different CPUs (%s)" % (need, CONTENTION_ROLES)
    if not set(cpus) <= allowed:
        return "CPUs %s are not open to this process" % ",".join(
            str(c) for c in sorted(set(cpus) - allowed))
    return None


def pin(pid, cpus):
    """Every thread of a running process onto the given processors."""
    for tid in tasks(pid):
        try:
            os.sched_setaffinity(tid, cpus)
        except OSError:
            pass


def run_time_ns(pid):
    """Time a single-threaded process has run, in ns, from its schedstat."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def run_contention(args, display, xvfb):
    """Tarnwick on a busy machine: first alone and idle on all five
    processors, then, args.contention times, on two processors shared with
    tcpdump and four busy processes while a sender on a third offers frames
    and the heartbeat is read back on a fourth."""
    cpus = args.contention_cpus
    shared, sender, reader, rest = set(cpus[:2]), {cpus[2]}, {cpus[3]}, {cpus[4]}
    own = os.sched_getaffinity(0)
    pin(os.getpid(), rest)
    pin(xvfb.pid, rest)
    try:
        tw = Tarnwick(args, display, "file", "contention-idle", cpus=set(cpus))
        tw.answer_lo()
        idle = idle_cpu([tw.pid], args.contention_idle)[0]
        tw.stop()
        runs = []
        for n in range(1, args.contention + 1):
            print("run: under contention, %d of %d" % (n, args.contention), flush=True)
            runs.append(contention_once(args, display, n, shared, sender, reader))
    finally:
        pin(xvfb.pid, own)
        pin(os.getpid(), own)
    return {"cpus": cpus, "idle": idle, "runs": runs}


def contention_once(args, display, n, shared, sender, reader):
    tag = "contention-%d" % n
    with open("/proc/loadavg") as f:
        load = float(f.read().split()[0])
    td = Tcpdump(args, tag, buffer_kib=0, cpus=shared)
    tw = Tarnwick(args, display, "file", tag, cpus=shared)
    tw.answer_lo()
    busy = [spawn(on_cpus(BUSY_LOOP, shared)) for _ in range(BUSY_PROCESSES)]
    time.sleep(1.0)
    seconds = args.contention_frames / args.contention_rate
    hb = start_heartbeat(args, display, tw.pid, seconds, reader)
    t0, b0, c0 = time.monotonic(), [run_time_ns(p.pid) for p in busy], cpu_ticks(tw.pid)
    sent = inject(args, args.contention_frames, args.contention_rate, 1, sender)
    t1, b1, c1 = time.monotonic(), [run_time_ns(p.pid) for p in busy], cpu_ticks(tw.pid)
    beat = heartbeat_read(hb, seconds)
    time.sleep(args.settle)
    report = tw.stop()
    dump = td.stop()
    for p in busy:
        p.kill()
        p.wait()
    return {"sent": int(sent["sent"]), "send_rate": sent["rate"],
            "counted": report["counted"], "dropped": report["dropped"],
            "status": report["status"], "captured": dump["captured"],
            "busy": sum(b - a for a, b in zip(b0, b1)) / 1e9 / (t1 - t0),
            "tarnwick": (c1 - c0) / CLK_TCK / (t1 - t0),
            "heartbeat": beat, "load": load}


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def print_contention(args, con):
    print()
    cpus = con["cpus"]
    print("Under contention: CPUs %d and %d shared by Tarnwick, tcpdump -i lo -w /dev/null "
          "(2 MiB ring) and %d busy processes (%s); the sender on CPU %d (%d frames offered "
          "at %d/s, keys 0..65535 in turn); the heartbeat reader on CPU %d; Xvfb and this "
          "script on CPU %d"
          % (cpus[0], cpus[1], BUSY_PROCESSES, " ".join(BUSY_LOOP[:2]) + " '" + BUSY_LOOP[2]
             + "'", cpus[2], args.contention_frames, args.contention_rate, cpus[3], cpus[4]))
    print()

    def pct(part, whole):
        return 100.0 * part / whole if whole else float("nan")

    def p90(r):
        return None if r["heartbeat"] is None or r["heartbeat"][2] == "-" \
            else float(r["heartbeat"][2])

    def mid(r):
        return None if r["heartbeat"] is None or r["heartbeat"][1] == "-" \
            else float(r["heartbeat"][1])

    body = []
    for i, r in enumerate(con["runs"], 1):
        hb = r["heartbeat"]
        body.append(["%d" % i, "%d" % r["sent"], "%.0f" % r["send_rate"], "%d" % r["counted"],
                     "%d" % r["dropped"], "%.3f" % pct(r["sent"] - r["counted"], r["sent"]),
                     "%d" % r["captured"], "%.3f" % pct(r["sent"] - r["captured"], r["sent"]),
                     "%.2f" % r["busy"], "%.2f" % r["tarnwick"],
                     "-" if hb is None else "%s / %s (%s changes)" % (hb[1], hb[2], hb[0]),
                     "%.1f" % r["load"]])
    runs = con["runs"]
    missed = [pct(r["sent"] - r["counted"], r["sent"]) for r in runs]
    td_missed = [pct(r["sent"] - r["captured"], r["sent"]) for r in runs]
    m_busy = median([r["busy"] for r in runs])
    m_missed = median(missed)
    m_p90 = median([p90(r) for r in runs])
    m_mid = median([mid(r) for r in runs])
    body.append(["median", "", "", "", "", "%.3f" % m_missed, "", "%.3f" % median(td_missed),
                 "%.2f" % m_busy, "%.2f" % median([r["tarnwick"] for r in runs]),
                 "-" if m_p90 is None else "%.1f / %.1f" % (m_mid, m_p90), ""])
    table(["run", "sent", "sent/s", "Tarnwick counted", "Tarnwick said dropped",
           "Tarnwick missed %", "tcpdump captured", "tcpdump missed %",
           "busy processes' CPUs (of 2)", "Tarnwick's CPUs", "heartbeat ms, median / p90",
           "load average"], body)
    for i, r in enumerate(runs, 1):
        if r["status"] != 0 or r["counted"] + r["dropped"] != r["sent"]:
            print("note (run %d): exit status %s, counted + said dropped = %d of %d sent"
                  % (i, r["status"], r["counted"] + r["dropped"], r["sent"]))
    print()

    def met(ok):
        return "met" if ok else "NOT met"
    print("Goals (medians of %d runs):" % len(runs))
    print("  busy processes >= %.2f of the 2 CPUs: %.2f, %s"
          % (GOAL_BUSY_CPUS, m_busy, met(m_busy >= GOAL_BUSY_CPUS)))
    print("  Tarnwick misses <= %.1f%%: %.3f%%, %s; and in every run no more than tcpdump "
          "+ %.1f%%: %s"
          % (100 * GOAL_MISSED, m_missed, met(m_missed <= 100 * GOAL_MISSED), 100 * GOAL_MISSED,
             met(all(a <= b + 100 * GOAL_MISSED for a, b in zip(missed, td_missed)))))
    print("  heartbeat p90 <= %.0f ms: %s" % (
        GOAL_HEARTBEAT_P90_MS, "no reading, NOT met" if m_p90 is None else
        "%.1f ms, %s" % (m_p90, met(m_p90 <= GOAL_HEARTBEAT_P90_MS))))
    print("  no traffic, nothing else running, Tarnwick on CPUs %s keeps >= %.1f CPUs busy: "
          "%.2f, %s" % (",".join(str(c) for c in cpus), GOAL_IDLE_CPUS, con["idle"],
                        met(con["idle"] >= GOAL_IDLE_CPUS)))


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    tcpdump = subprocess.run(["tcpdump", "--version"], capture_output=True,
                             text=True).stdout.splitlines()
    return {"nproc": len(os.sched_getaffinity(0)), "cpu": model, "kernel": os.uname().release,
            "tcpdump": ", ".join(tcpdump[:2]),
            "sdl": subprocess.run(["pkg-config", "--modversion", "sdl"], capture_output=True,
                                  text=True).stdout.strip()}


def fmt_rate(rate):
    if rate == 0:
        return "max"
    if rate % 1000000 == 0:
        return "%dM" % (rate // 1000000)
    if rate % 1000 == 0:
        return "%dk" % (rate // 1000)
    return str(rate)


def table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def fmt_ring(ring):
    if ring is None:
        return "?"
    size, count = ring
    return "%d x %d KiB = %.0f MiB" % (count, size // 1024, size * count / 2**20)


def print_results(args, info, rows, over, mem, con):
    print()
    print("Machine: %d CPUs, %s, kernel %s" % (info["nproc"], info["cpu"], info["kernel"]))
    print("Versions: %s; SDL %s" % (info["tcpdump"], info["sdl"]))
    print("tcpdump: tcpdump -i lo -n -w /dev/null%s" %
          (" -B %d" % args.tcpdump_buffer if args.tcpdump_buffer
           else " (libpcap's default buffer)"))
    if args.pcap_buffer or args.pcap_direction_in:
        print("Tarnwick ran with a preloaded pcap_open_live (diagnosis): buffer %s, %s"
              % ("%d KiB" % args.pcap_buffer if args.pcap_buffer else "libpcap's default",
                 "incoming frames only" if args.pcap_direction_in else "both directions"))
    print("Frames per run: %d of 60 bytes, keys 0..65535 in turn, %d per sendmmsg"
          % (args.frames, args.batch))
    print("Windows: %s" % ("scaled by %s, nearest (SDL12COMPAT_WINDOW_SCALING, "
                           "SDL12COMPAT_SCALE_METHOD), on a 2880x1800 screen" % args.window_scale
                           if args.window_scale else "512x512, not scaled, on an 800x600 screen"))
    if rows:
        r = rows[0]["ring"]
        print("Capture rings (ss): Tarnwick %s, tcpdump %s"
              % (fmt_ring(r.get("tarnwick")), fmt_ring(r.get("tcpdump"))))
        print()
        body = []
        for r in rows:
            ratio = r["counted"] / r["captured"] if r["captured"] else float("nan")
            body.append([r["mode"], fmt_rate(r["rate"]), "%d" % r["threads"],
                         "%.0f" % r["send_rate"], "%d" % r["sent"], "%d" % r["counted"],
                         "%d" % r["captured"], "%.5f" % ratio,
                         "met" if ratio >= GOAL_RATIO else "NOT met",
                         "%.2f" % r["cpu_per_m"], "%.1f" % ((r["hwm"] or 0) / 1024)])
        table(["stdout", "offered/s", "senders", "sent/s", "sent", "Tarnwick", "tcpdump",
               "Tarnwick/tcpdump", "goal 99.9%", "CPU s per M frames", "VmHWM MiB"], body)
        print()
        body = []
        for r in rows:
            runs = r["runs"]
            body.append([r["mode"], fmt_rate(r["rate"]), "%d" % (r["sent"] - r["counted"]),
                         "%d" % r["tw_dropped"],
                         "-" if runs is None else "%d" % len(runs),
                         "-" if not runs else "%d" % max(runs),
                         "%d" % r["td_dropped"],
                         "%.2f" % (r["td_received"] / r["captured"]) if r["captured"] else "-",
                         "%d" % r["before_taps"], "%.2f" % r["capture_cpu_per_m"],
                         "%d / %.1f" % (r["preempted"], r["runq_ms"]),
                         "%d" % r["blocked"], "%.1f" % r["load"],
                         "%.2f" % r["busy"], "%.2f" % r["idle_busy"],
                         "-" if r["marks"] is None else
                         ("= counted" if r["marks"] == r["counted"] else "%d" % r["marks"])])
        table(["stdout", "offered/s", "Tarnwick missed", "Tarnwick said dropped",
               "loss bursts", "longest burst (keys)",
               "tcpdump dropped", "tcpdump received/captured", "lost before the taps",
               "capture thread CPU s per M", "capture thread preempted / ms waiting",
               "capture thread blocked", "load average",
               "CPUs busy, traffic", "CPUs busy, idle",
               "'c' marks"], body)
        for r in rows:
            if r["status"] != 0 or r["keys"] != 65536:
                print("note (%s %s): exit status %s, %d keys in the report"
                      % (r["mode"], fmt_rate(r["rate"]), r["status"], r["keys"]))
    if over is not None:
        print_overload(over)
    if mem is not None:
        print_memory(mem)
    if con is not None:
        print_contention(args, con)
    elif args.contention:
        print()
        print("Under contention: not run, %s." % contention_cpus_missing(args.contention_cpus))


def print_overload(over):
    print()
    print("Overload: Tarnwick and tcpdump (2 MiB ring each) stopped with SIGSTOP while "
          "%d frames were sent (%.0f/s), then continued" % (over["sent"], over["send_rate"]))
    print()
    table(["sent", "Tarnwick counted", "Tarnwick dropped", "counted + dropped",
           "= sent", "tcpdump captured", "tcpdump dropped by kernel",
           "captured + dropped", "tcpdump received by filter", "lost before the taps"],
          [["%d" % over["sent"], "%d" % over["counted"], "%d" % over["dropped"],
            "%d" % (over["counted"] + over["dropped"]),
            "yes" if over["counted"] + over["dropped"] == over["sent"] else "no",
            "%d" % over["captured"], "%d" % over["td_dropped"],
            "%d" % (over["captured"] + over["td_dropped"]), "%d" % over["td_received"],
            "%d" % over["before_taps"]]])
    if over["status"] != 0:
        print("note (overload): Tarnwick's exit status %s" % over["status"])


def print_memory(mem):
    rows = mem["rows"]

    def mib(kib):
        return "?" if kib is None else "%.1f" % (kib / 1024)

    def path(row):
        return {True: "OpenGL", False: "software", None: "?"}[row["gl"]]

    def beat(row):
        hb = row.get("heartbeat")
        return "-" if hb is None else "%s / %s / %s (%s changes)" % (hb[1], hb[2], hb[3], hb[0])

    def over(row, base):
        if row["hwm"] is None or rows[base]["hwm"] is None:
            return "?"
        return "%.1f" % ((row["hwm"] - rows[base]["hwm"]) / 1024)

    labels = [
        ("bare_default", "bare 512x512 SDL window, no SDL variable", "bare_default"),
        ("bare_software", "bare window, SDL_FRAMEBUFFER_ACCELERATION=0 SDL_RENDER_DRIVER=software",
         "bare_software"),
        ("idle", "Tarnwick capturing, before any frame", "bare_software"),
        ("round1", "Tarnwick, all 65,536 keys handed over", "bare_software"),
        ("full", "Tarnwick, all 65,536 keys in both buffers", "bare_software"),
        ("tarnwick_gl", "Tarnwick capturing, user-set SDL_RENDER_DRIVER=opengl", "bare_default"),
        ("tcpdump", "tcpdump -i lo -w /dev/null (2 MiB buffer), same frames", None),
    ]
    body = []
    for key, label, base in labels:
        row = rows[key]
        body.append([label, mib(row["hwm"]), "%s" % row["threads"],
                     "-" if key == "tcpdump" else path(row),
                     "-" if base is None else over(row, base),
                     "%.2f" % row["cpu"] if "cpu" in row else "-", beat(row)])
    print()
    table(["process", "VmHWM MiB", "threads", "presented through",
           "over the bare window on its path MiB", "CPU s per s, no traffic",
           "heartbeat period ms, median / p90 / max"], body)
    idle, full = rows["idle"], rows["full"]
    print()
    print("Goals: idle <= %d MiB and <= %d threads: %s; all keys in both buffers <= %d MiB: %s"
          % (GOAL_IDLE_KIB // 1024, GOAL_IDLE_THREADS,
             "met" if (idle["hwm"] or 1 << 30) <= GOAL_IDLE_KIB
             and (idle["threads"] or 1 << 30) <= GOAL_IDLE_THREADS else "NOT met",
             GOAL_FULL_KIB // 1024,
             "met" if (full["hwm"] or 1 << 30) <= GOAL_FULL_KIB else "NOT met"))
    print("Rounds of all keys took %.3f s and %.3f s%s; %d frames counted by Tarnwick, "
          "%d captured by tcpdump"
          % (mem["round_seconds"][0], mem["round_seconds"][1],
             "" if mem["timed"] else " (swap thread not found: rounds timed by sleeps)",
             mem["counted"], mem["captured"]))
    print("Resident at the end, anonymous / file-backed (the capture ring counts as a "
          "file) MiB: " + "; ".join("%s %.1f / %.1f" % (name, a / 1024, f / 1024)
                                   for name, (a, f) in mem["split"].items()))


def start_xvfb(options):
    """An Xvfb of the benchmark's own, as (process, DISPLAY). This runs in a
    network namespace of its own, where the servers outside it cannot be
    seen: -displayfd would take the number of one of theirs and replace its
    socket file, which programs in other namespaces connect through. So a
    number is chosen whose socket and lock files are free, and the server
    locks it in its lock file."""
    candidates = list(range(100, 1000))
    random.shuffle(candidates)
    for n in candidates:
        socket_file, lock = "/tmp/.X11-unix/X%d" % n, "/tmp/.X%d-lock" % n
        if os.path.exists(socket_file) or os.path.exists(lock):
            continue
        proc = spawn(["Xvfb", ":%d" % n] + options, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)

        def owns():
            try:
                with open(lock) as f:
                    return os.path.exists(socket_file) and int(f.read().strip() or 0) == proc.pid
            except (OSError, ValueError):
                return False
        wait_for("Xvfb on :%d" % n, lambda: proc.poll() is not None or owns(), 30)
        if proc.poll() is None and owns():
            return proc, ":%d" % n
        proc.kill()
        proc.wait()
    die("no free X display number for Xvfb")


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    args.run_dir.mkdir(parents=True, exist_ok=True)
    # A screen of a HiDPI laptop for a scaled window, which must fit it.
    screen = "2880x1800x24" if WINDOW_SCALE else "800x600x24"
    # -noreset: without it the server resets when its last client leaves,
    # and the next run's window may find no server for a moment.
    xvfb, display = start_xvfb(["-screen", "0", screen, "-nolisten", "tcp", "-noreset"])
    try:
        info = machine()
        rows = []
        for mode in args.outputs:
            for rate in args.rates:
                print("run: stdout to %s, offered %s frames/s" % (mode, fmt_rate(rate)),
                      flush=True)
                rows.append(run_rate(args, display, mode, rate))
        over = None
        if args.overload:
            print("run: overload", flush=True)
            over = run_overload(args, display)
        mem = None
        if not args.no_memory:
            print("run: memory", flush=True)
            mem = run_memory(args, display)
        con = None
        if args.contention:
            why = contention_cpus_missing(args.contention_cpus)
            if why is None:
                con = run_contention(args, display, xvfb)
            else:
                print("run under contention left out: " + why, flush=True)
        print_results(args, info, rows, over, mem, con)
    finally:
        for proc in reversed(CHILDREN):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def parse_rates(text):
    rates = []
    if text.strip().lower() == "none":
        return rates
    for part in text.split(","):
        part = part.strip().lower()
        if part == "max":
            rates.append(0)
            continue
        scale = {"k": 1000, "m": 1000000}.get(part[-1:], 1)
        rates.append(int(float(part.rstrip("km")) * scale))
    return rates


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", help="Tarnwick program to run (default: build it in the work dir)")
    p.add_argument("--work-dir", default=str(REPO / "build-bench-capture"),
                   help="folder for the helpers, the product build and the run logs")
    p.add_argument("--frames", type=int, default=30 * 65536,
                   help="frames per run (a multiple of 65536 shows the loss bursts)")
    p.add_argument("--rates", default="max,500k,200k,50k",
                   help="offered rates in frames/s, 'max' for as fast as it can, "
                        "'none' for no rate run")
    # Leave processors for Tarnwick's three busy threads, tcpdump and Xvfb:
    # a preempted capture thread loses frames for reasons of the machine.
    p.add_argument("--threads", type=int,
                   default=min(4, max(1, len(os.sched_getaffinity(0)) - 7)),
                   help="sending threads for 'max', and at most for any rate "
                        "(default: up to 4, leaving 7 processors to the rest)")
    p.add_argument("--rate-per-thread", type=int, default=100000,
                   help="frames/s asked of one sending thread when pacing")
    p.add_argument("--batch", type=int, default=64, help="frames per sendmmsg call")
    p.add_argument("--tcpdump-buffer", type=int, default=65536,
                   help="tcpdump -B in KiB; 0 for libpcap's default (2 MiB)")
    p.add_argument("--pcap-buffer", type=int, default=0,
                   help="diagnosis: preload a pcap_open_live that sets this buffer (KiB)")
    p.add_argument("--pcap-direction-in", action="store_true",
                   help="diagnosis: preload a pcap_open_live that captures incoming frames only")
    p.add_argument("--outputs", default="file,pty", help="Tarnwick's stdout: file, pty or both")
    p.add_argument("--idle", type=float, default=1.0, help="seconds of idle CPU sampling")
    p.add_argument("--settle", type=float, default=0.5,
                   help="seconds between the last frame sent and the stop")
    p.add_argument("--no-memory", action="store_true", help="skip the memory run")
    p.add_argument("--overload", type=int, default=300000,
                   help="frames sent while Tarnwick and tcpdump are stopped; 0 skips that run")
    p.add_argument("--heartbeat", type=float, default=3.0,
                   help="seconds of reading the heartbeat square back from the window")
    p.add_argument("--contention", type=int, default=3,
                   help="runs under contention (two CPUs shared with tcpdump and four busy "
                        "processes); 0 skips them")
    p.add_argument("--contention-cpus", default=None,
                   help="the five CPUs of those runs, as taskset takes them: two shared, the "
                        "sender's, the heartbeat reader's, and one for Xvfb and the rest "
                        "(default: the last five this process may use)")
    p.add_argument("--contention-frames", type=int, default=1500000,
                   help="frames offered in each run under contention")
    p.add_argument("--contention-rate", type=int, default=400000,
                   help="frames/s offered by the one sender under contention")
    p.add_argument("--contention-idle", type=float, default=2.0,
                   help="seconds of idle CPU sampling of Tarnwick alone on the five CPUs")
    p.add_argument("--window-scale", default=None,
                   help="run every window scaled by this factor, with nearest scaling "
                        "(SDL12COMPAT_WINDOW_SCALING and SDL12COMPAT_SCALE_METHOD=nearest), "
                        "on a 2880x1800 screen")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.window_scale is not None:
        WINDOW_SCALE.update(SDL12COMPAT_WINDOW_SCALING=args.window_scale,
                            SDL12COMPAT_SCALE_METHOD="nearest")
    args.rates = parse_rates(args.rates)
    args.outputs = [o.strip() for o in args.outputs.split(",") if o.strip()]
    if any(o not in ("file", "pty") for o in args.outputs):
        die("--outputs takes file and/or pty")
    args.contention_cpus = (default_contention_cpus() if args.contention_cpus is None
                            else parse_cpus(args.contention_cpus))
    args.work_dir = Path(args.work_dir).resolve()
    args.run_dir = args.work_dir / "runs"

    if args.inside:
        args.binary = Path(args.binary)
        inside(args)
        return

    if os.geteuid() != 0:
        die("needs root: it makes a network namespace and opens packet sockets")
    check_tools(args.binary is None)
    binary = build(args.work_dir, args.binary)
    print("binary: %s" % binary, flush=True)
    # Run again inside a network namespace of its own, with the same options
    # but the binary and the work dir resolved.
    cmd = ["unshare", "-n", sys.executable, str(Path(__file__).resolve()), "--inside",
           "--binary", str(binary), "--work-dir", str(args.work_dir)]
    skip = False
    for a in sys.argv[1:]:
        if skip:
            skip = False
        elif a in ("--binary", "--work-dir"):
            skip = True
        elif not a.startswith(("--binary=", "--work-dir=")):
            cmd.append(a)
    os.execvp(cmd[0], cmd)


if __name__ == "__main__":
    main()
