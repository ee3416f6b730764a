"""Contention, on five processors of the machine: Tarnwick, tcpdump
(libpcap's default buffer) and four busy processes share two of them, a
sender on a third offers frames at a fixed rate, and the heartbeat is read
back from the window on a fourth; Xvfb and the script have the fifth. Each
run gives the frames sent, Tarnwick's counted and said-dropped frames,
tcpdump's captured frames, the processor time the busy processes got,
Tarnwick's own, and the heartbeat's median and 90th percentile. Before the
runs, Tarnwick alone on the five processors shows how many it keeps busy
with no traffic.

"Busy processes" are the four `sh -c 'while :; do :; done'`; what Tarnwick
takes is "Tarnwick's CPUs".
"""

import os
import time
from typing import NamedTuple, Optional

import capture_lib as lib
import procfs
from processes import stop

NAME = "contention"

# The processors of the runs, in the order they are given: two shared by
# Tarnwick, tcpdump and the busy processes, one for the sender, one for the
# heartbeat reader, one for Xvfb and this script.
CPUS = 5
ROLES = ("two shared by Tarnwick, tcpdump and the busy processes, one for the "
         "sender, one for the heartbeat reader, one for Xvfb and the rest")
BUSY_LOOP = ["sh", "-c", "while :; do :; done"]
BUSY_PROCESSES = 4

# The goals, each against the median of the runs.
GOAL_BUSY_CPUS = 1.35        # what the busy processes get of the two shared
GOAL_MISSED = 0.002          # of the frames sent, and no more than tcpdump's + this
GOAL_HEARTBEAT_P90_MS = 200.0
GOAL_IDLE_CPUS = 2.5         # Tarnwick alone, no traffic, on all five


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


def add_options(p):
    p.add_argument("--contention", type=int, default=3,
                   help="runs under contention (two CPUs shared with tcpdump and four busy "
                        "processes); 0 skips them")
    p.add_argument("--contention-cpus", type=parse_cpus,
                   default=sorted(os.sched_getaffinity(0))[-CPUS:],
                   help="the five CPUs of those runs, as taskset takes them: two shared, the "
                        "sender's, the heartbeat reader's, and one for Xvfb and the rest "
                        "(default: the last five this process may use)")
    p.add_argument("--contention-frames", type=int, default=1500000,
                   help="frames offered in each run under contention")
    p.add_argument("--contention-rate", type=int, default=400000,
                   help="frames/s offered by the one sender under contention")
    p.add_argument("--contention-idle", type=float, default=2.0,
                   help="seconds of idle CPU sampling of Tarnwick alone on the five CPUs")


def cpus_missing(cpus):
    """Why the runs cannot be made on these processors, or None when they can."""
    allowed = os.sched_getaffinity(0)
    if len(allowed) < CPUS:
        return ("too few CPUs: it needs %d of its own (%s), and this process may use %d "
                "of the machine's %d" % (CPUS, ROLES, len(allowed), os.cpu_count()))
    if len(cpus) != CPUS or len(set(cpus)) != CPUS:
        return "--contention-cpus must name %d different CPUs (%s)" % (CPUS, ROLES)
    if not set(cpus) <= allowed:
        return "CPUs %s are not open to this process" % ",".join(
            str(c) for c in sorted(set(cpus) - allowed))
    return None


def pin(pid, cpus):
    """Every thread of a running process onto the given processors."""
    for tid in procfs.threads(pid):
        try:
            os.sched_setaffinity(tid, cpus)
        except OSError:
            pass


class ContentionRun(NamedTuple):
    sent: lib.Sent
    report: lib.Report
    captured: int                   # by tcpdump
    busy_cpus: float                # what the busy processes got, of the two shared
    tarnwick_cpus: float
    heartbeat: Optional[lib.Heartbeat]
    load: float

    def missed(self):
        return pct(self.sent.sent - self.report.counted, self.sent.sent)

    def tcpdump_missed(self):
        return pct(self.sent.sent - self.captured, self.sent.sent)


class ContentionResult(NamedTuple):
    cpus: list                      # as given: shared, shared, sender, reader, rest
    idle_cpus: float                # Tarnwick alone on all five, no traffic
    runs: list                      # ContentionRun


def pct(part, whole):
    return 100.0 * part / whole if whole else float("nan")


def run(args, xvfb):
    """Tarnwick first alone and idle on all five processors, then,
    args.contention times, on the two shared ones."""
    if not args.contention:
        return None
    cpus = args.contention_cpus
    why = cpus_missing(cpus)
    if why is not None:
        print("run under contention left out: " + why, flush=True)
        return None
    own = os.sched_getaffinity(0)
    rest = {cpus[4]}
    pin(os.getpid(), rest)
    pin(xvfb.proc.pid, rest)
    try:
        tw = lib.Tarnwick(args, xvfb, "file", "contention-idle", cpus=set(cpus))
        tw.capture_lo()
        idle = lib.cpus_used([tw.pid], args.contention_idle)[0]
        tw.stop()
        runs = []
        for n in range(1, args.contention + 1):
            print("run: under contention, %d of %d" % (n, args.contention), flush=True)
            runs.append(run_once(args, xvfb, n, set(cpus[:2]), {cpus[2]}, {cpus[3]}))
    finally:
        pin(xvfb.proc.pid, own)
        pin(os.getpid(), own)
    return ContentionResult(cpus=cpus, idle_cpus=idle, runs=runs)


def run_once(args, xvfb, n, shared, sender, reader):
    tag = "contention-%d" % n
    load = lib.load_average()
    td = lib.Tcpdump(args, tag, 0, cpus=shared)
    tw = lib.Tarnwick(args, xvfb, "file", tag, cpus=shared)
    tw.capture_lo()
    busy = [lib.start(BUSY_LOOP, shared) for _ in range(BUSY_PROCESSES)]
    time.sleep(1.0)
    seconds = args.contention_frames / args.contention_rate
    hb = lib.start_heartbeat(args, xvfb, tw.pid, seconds, reader)

    def now():
        return (time.monotonic(), sum(procfs.run_time_ns(p.pid) for p in busy),
                procfs.run_time_ns(tw.pid))
    t0, b0, c0 = now()
    sent = lib.inject(args, args.contention_frames, args.contention_rate, 1, sender)
    t1, b1, c1 = now()
    beat = lib.read_heartbeat(hb, seconds)
    time.sleep(args.settle)
    report = tw.stop()
    dump = td.stop()
    for p in busy:
        stop(p, grace=0)
    return ContentionRun(sent=sent, report=report, captured=dump.captured,
                         busy_cpus=(b1 - b0) / 1e9 / (t1 - t0),
                         tarnwick_cpus=(c1 - c0) / 1e9 / (t1 - t0), heartbeat=beat, load=load)


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def show(args, con):
    if con is None:
        if args.contention and cpus_missing(args.contention_cpus):
            print()
            print("Under contention: not run, %s." % cpus_missing(args.contention_cpus))
        return
    cpus, runs = con.cpus, con.runs
    print()
    print("Under contention: CPUs %d and %d shared by Tarnwick, tcpdump -i lo -w /dev/null "
          "(2 MiB ring) and %d busy processes (%s); the sender on CPU %d (%d frames offered "
          "at %d/s, keys 0..65535 in turn); the heartbeat reader on CPU %d; Xvfb and this "
          "script on CPU %d"
          % (cpus[0], cpus[1], BUSY_PROCESSES, " ".join(BUSY_LOOP[:2]) + " '" + BUSY_LOOP[2]
             + "'", cpus[2], args.contention_frames, args.contention_rate, cpus[3], cpus[4]))
    print()

    def p90(r):
        return None if r.heartbeat is None else r.heartbeat.p90

    def mid(r):
        return None if r.heartbeat is None else r.heartbeat.median

    body = []
    for i, r in enumerate(runs, 1):
        hb = r.heartbeat
        body.append(["%d" % i, "%d" % r.sent.sent, "%.0f" % r.sent.rate,
                     "%d" % r.report.counted, "%d" % r.report.dropped, "%.3f" % r.missed(),
                     "%d" % r.captured, "%.3f" % r.tcpdump_missed(),
                     "%.2f" % r.busy_cpus, "%.2f" % r.tarnwick_cpus,
                     "-" if hb is None else "%s / %s (%d changes)" % (
                         lib.ms(hb.median), lib.ms(hb.p90), hb.changes),
                     "%.1f" % r.load])
    missed = [r.missed() for r in runs]
    td_missed = [r.tcpdump_missed() for r in runs]
    m_busy = median([r.busy_cpus for r in runs])
    m_missed = median(missed)
    m_p90 = median([p90(r) for r in runs])
    m_mid = median([mid(r) for r in runs])
    body.append(["median", "", "", "", "", "%.3f" % m_missed, "", "%.3f" % median(td_missed),
                 "%.2f" % m_busy, "%.2f" % median([r.tarnwick_cpus for r in runs]),
                 "-" if m_p90 is None else "%.1f / %.1f" % (m_mid, m_p90), ""])
    lib.table(["run", "sent", "sent/s", "Tarnwick counted", "Tarnwick said dropped",
               "Tarnwick missed %", "tcpdump captured", "tcpdump missed %",
               "busy processes' CPUs (of 2)", "Tarnwick's CPUs", "heartbeat ms, median / p90",
               "load average"], body)
    for i, r in enumerate(runs, 1):
        if r.report.status != 0 or r.report.counted + r.report.dropped != r.sent.sent:
            print("note (run %d): exit status %s, counted + said dropped = %d of %d sent"
                  % (i, r.report.status, r.report.counted + r.report.dropped, r.sent.sent))
    print()
    print("Goals (medians of %d runs):" % len(runs))
    print("  busy processes >= %.2f of the 2 CPUs: %.2f, %s"
          % (GOAL_BUSY_CPUS, m_busy, lib.met(m_busy >= GOAL_BUSY_CPUS)))
    print("  Tarnwick misses <= %.1f%%: %.3f%%, %s; and in every run no more than tcpdump "
          "+ %.1f%%: %s"
          % (100 * GOAL_MISSED, m_missed, lib.met(m_missed <= 100 * GOAL_MISSED),
             100 * GOAL_MISSED,
             lib.met(all(a <= b + 100 * GOAL_MISSED for a, b in zip(missed, td_missed)))))
    print("  heartbeat p90 <= %.0f ms: %s" % (
        GOAL_HEARTBEAT_P90_MS, "no reading, NOT met" if m_p90 is None else
        "%.1f ms, %s" % (m_p90, lib.met(m_p90 <= GOAL_HEARTBEAT_P90_MS))))
    print("  no traffic, nothing else running, Tarnwick on CPUs %s uses >= %.1f CPUs: "
          "%.2f, %s" % (",".join(str(c) for c in cpus), GOAL_IDLE_CPUS, con.idle_cpus,
                        lib.met(con.idle_cpus >= GOAL_IDLE_CPUS)))
