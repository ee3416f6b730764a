"""Rates: Tarnwick next to `tcpdump -i lo -w /dev/null -B 65536` while the
injector sends a fixed number of frames, keys 0..65535 in turn, as fast as
it can and at lower offered rates, with Tarnwick's standard output to a
file and to a pseudo-terminal. For each run: frames sent, counted by
Tarnwick and captured by tcpdump, their ratio against the goal, Tarnwick's
processor time per million frames and its peak resident memory; then where
the frames went (bursts of loss, drops, the capture thread's time).
"""

import argparse
import math
import re
import subprocess
import time
from typing import NamedTuple, Optional

import capture_lib as lib
import procfs

NAME = "rates"

# Tarnwick counts at least this share of what tcpdump captures.
GOAL_RATIO = 0.999


def add_options(p):
    p.add_argument("--rates", type=parse_rates, default=parse_rates("max,500k,200k,50k"),
                   help="offered rates in frames/s, 'max' for as fast as it can, "
                        "'none' for no rate run")
    p.add_argument("--frames", type=int, default=30 * 65536,
                   help="frames per run (a multiple of 65536 shows the loss bursts)")
    p.add_argument("--rate-per-thread", type=int, default=100000,
                   help="frames/s asked of one sending thread when pacing")
    p.add_argument("--tcpdump-buffer", type=int, default=65536,
                   help="tcpdump -B in KiB; 0 for libpcap's default (2 MiB)")
    p.add_argument("--outputs", type=parse_outputs, default=["file", "pty"],
                   help="Tarnwick's stdout: file, pty or both")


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


def parse_outputs(text):
    outputs = [o.strip() for o in text.split(",") if o.strip()]
    if any(o not in ("file", "pty") for o in outputs):
        raise argparse.ArgumentTypeError("takes file and/or pty")
    return outputs


def fmt_rate(rate):
    if rate == 0:
        return "max"
    if rate % 1000000 == 0:
        return "%dM" % (rate // 1000000)
    if rate % 1000 == 0:
        return "%dk" % (rate // 1000)
    return str(rate)


class Sample(NamedTuple):
    """Tarnwick's processor time and its capture thread's scheduling, at
    one moment (ns, and context switches)."""
    at: float           # time.monotonic()
    tarnwick_ns: int    # all threads on a processor
    capture_ns: int     # the capture thread on a processor
    capture_wait_ns: int  # the capture thread runnable, waiting for one
    preempted: int      # the capture thread's involuntary switches
    blocked: int        # and voluntary ones


def sample(tw):
    ran, waited = procfs.schedstat(tw.pid, tw.capture_tid)
    return Sample(time.monotonic(), procfs.run_time_ns(tw.pid), ran, waited,
                  procfs.status_number(tw.pid, "nonvoluntary_ctxt_switches", tw.capture_tid),
                  procfs.status_number(tw.pid, "voluntary_ctxt_switches", tw.capture_tid))


class RateRun(NamedTuple):
    mode: str                    # Tarnwick's stdout: "file" or "pty"
    rate: int                    # offered frames/s, 0 for as fast as it can
    senders: int
    sent: lib.Sent
    report: lib.Report
    dump: lib.TcpdumpCounts
    bursts: Optional[list]       # lengths of the runs of keys short of frames
    before_taps: int
    cpu_s_per_m: float           # Tarnwick's processor s per million frames
    capture_cpu_s_per_m: float   # its capture thread's
    tarnwick_cpus: float         # processors Tarnwick kept busy, traffic
    tarnwick_cpus_idle: float    # and before it, no traffic
    hwm_kib: int
    rings: dict                  # {program: (block size, blocks)} from ss
    preempted: int               # the capture thread's, over the traffic
    runq_ms: float
    blocked: int
    load: float


def rings():
    """The receive ring of every packet socket, by program, from `ss`."""
    out = subprocess.run(["ss", "-0", "-a", "-e", "-p"], capture_output=True,
                         text=True).stdout
    found = {}
    for m in re.finditer(r'users:\(\("([^"]+)".*?ring_rx\(blk_size:(\d+),blk_nr:(\d+)', out,
                         re.S):
        found[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return found


def loss_bursts(counts, per_key):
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


def senders_for(args, rate):
    if rate == 0:
        return args.threads
    return max(1, min(args.threads, math.ceil(rate / args.rate_per_thread)))


def run_once(args, xvfb, mode, rate):
    tag = "%s-%s" % (mode, fmt_rate(rate))
    senders = senders_for(args, rate)
    load = lib.load_average()
    taps0 = lib.lost_before_taps()
    td = lib.Tcpdump(args, tag, args.tcpdump_buffer)
    tw = lib.Tarnwick(args, xvfb, mode, tag)
    tw.capture_lo()
    ring = rings()

    # Busy loops keep threads running without traffic: say how much.
    s0 = sample(tw)
    time.sleep(args.idle)
    s1 = sample(tw)
    sent = lib.inject(args, args.frames, rate, senders)
    time.sleep(args.settle)
    s2 = sample(tw)
    hwm = procfs.status_number(tw.pid, "VmHWM")

    report = tw.stop()
    dump = td.stop()
    n = sent.sent
    per_key = n // 65536 if n % 65536 == 0 else None
    return RateRun(
        mode=mode, rate=rate, senders=senders, sent=sent, report=report, dump=dump,
        bursts=loss_bursts(report.counts, per_key) if per_key else None,
        before_taps=lib.lost_before_taps() - taps0,
        cpu_s_per_m=(s2.tarnwick_ns - s1.tarnwick_ns) / 1e9 / n * 1e6,
        capture_cpu_s_per_m=(s2.capture_ns - s1.capture_ns) / 1e9 / n * 1e6,
        tarnwick_cpus=(s2.tarnwick_ns - s1.tarnwick_ns) / 1e9 / (s2.at - s1.at),
        tarnwick_cpus_idle=(s1.tarnwick_ns - s0.tarnwick_ns) / 1e9 / (s1.at - s0.at),
        hwm_kib=hwm, rings=ring, preempted=s2.preempted - s1.preempted,
        runq_ms=(s2.capture_wait_ns - s1.capture_wait_ns) / 1e6,
        blocked=s2.blocked - s1.blocked, load=load)


def run(args, xvfb):
    """One run per kind of output and offered rate; [] when none is asked."""
    runs = []
    for mode in args.outputs:
        for rate in args.rates:
            print("run: stdout to %s, offered %s frames/s" % (mode, fmt_rate(rate)), flush=True)
            runs.append(run_once(args, xvfb, mode, rate))
    return runs


def fmt_ring(ring):
    if ring is None:
        return "?"
    size, count = ring
    return "%d x %d KiB = %.0f MiB" % (count, size // 1024, size * count / 2**20)


def show(args, runs):
    if not runs:
        return
    print("tcpdump: tcpdump -i lo -n -w /dev/null%s" %
          (" -B %d" % args.tcpdump_buffer if args.tcpdump_buffer
           else " (libpcap's default buffer)"))
    print("Frames per run: %d of 60 bytes, keys 0..65535 in turn, %d per sendmmsg"
          % (args.frames, args.batch))
    ring = runs[0].rings
    print("Capture rings (ss): Tarnwick %s, tcpdump %s"
          % (fmt_ring(ring.get("tarnwick")), fmt_ring(ring.get("tcpdump"))))
    print()
    body = []
    for r in runs:
        ratio = r.report.counted / r.dump.captured if r.dump.captured else float("nan")
        body.append([r.mode, fmt_rate(r.rate), "%d" % r.senders,
                     "%.0f" % r.sent.rate, "%d" % r.sent.sent, "%d" % r.report.counted,
                     "%d" % r.dump.captured, "%.5f" % ratio, lib.met(ratio >= GOAL_RATIO),
                     "%.2f" % r.cpu_s_per_m, "%.1f" % ((r.hwm_kib or 0) / 1024)])
    lib.table(["stdout", "offered/s", "senders", "sent/s", "sent", "Tarnwick", "tcpdump",
               "Tarnwick/tcpdump", "goal 99.9%", "CPU s per M frames", "VmHWM MiB"], body)
    print()
    body = []
    for r in runs:
        marks = r.report.marks
        body.append([r.mode, fmt_rate(r.rate), "%d" % (r.sent.sent - r.report.counted),
                     "%d" % r.report.dropped,
                     "-" if r.bursts is None else "%d" % len(r.bursts),
                     "-" if not r.bursts else "%d" % max(r.bursts),
                     "%d" % r.dump.dropped,
                     "%.2f" % (r.dump.received / r.dump.captured) if r.dump.captured else "-",
                     "%d" % r.before_taps, "%.2f" % r.capture_cpu_s_per_m,
                     "%d / %.1f" % (r.preempted, r.runq_ms),
                     "%d" % r.blocked, "%.1f" % r.load,
                     "%.2f" % r.tarnwick_cpus, "%.2f" % r.tarnwick_cpus_idle,
                     "-" if marks is None else
                     ("= counted" if marks == r.report.counted else "%d" % marks)])
    lib.table(["stdout", "offered/s", "Tarnwick missed", "Tarnwick said dropped",
               "loss bursts", "longest burst (keys)",
               "tcpdump dropped", "tcpdump received/captured", "lost before the taps",
               "capture thread CPU s per M", "capture thread preempted / ms waiting",
               "capture thread blocked", "load average",
               "Tarnwick's CPUs, traffic", "Tarnwick's CPUs, no traffic",
               "'c' marks"], body)
    for r in runs:
        if r.report.status != 0 or len(r.report.counts) != 65536:
            print("note (%s %s): exit status %s, %d keys in the report"
                  % (r.mode, fmt_rate(r.rate), r.report.status, len(r.report.counts)))
