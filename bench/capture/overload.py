"""Overload: Tarnwick and tcpdump, both with libpcap's default 2 MiB ring,
are stopped with SIGSTOP while far more frames are sent than their rings
hold, then continued and given time to read what their rings hold before
they are stopped. Tarnwick's counted and dropped frames should add up to the
frames sent; tcpdump's, on lo, do not (each frame reaches its ring twice).
"""

import os
import signal
import time
from typing import NamedTuple

import capture_lib as lib
import procfs

NAME = "overload"


def add_options(p):
    p.add_argument("--overload", type=int, default=300000,
                   help="frames sent while Tarnwick and tcpdump are stopped; 0 skips that run")


class OverloadRun(NamedTuple):
    sent: lib.Sent
    report: lib.Report
    dump: lib.TcpdumpCounts
    before_taps: int


def run(args, xvfb):
    if not args.overload:
        return None
    print("run: overload", flush=True)
    td = lib.Tcpdump(args, "overload", 0)
    tw = lib.Tarnwick(args, xvfb, "file", "overload")
    tw.capture_lo()
    taps0 = lib.lost_before_taps()
    pids = (tw.pid, td.proc.pid)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        for pid in pids:
            lib.wait_or_die("a stopped process", lambda: procfs.all_threads_stopped(pid))
        sent = lib.inject(args, args.overload, 0, args.threads)
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    # tcpdump's ring hands over a block that is not full only after its read
    # time-out (1 s); Tarnwick's after 20 ms.
    time.sleep(max(args.settle, 2.0))
    report = tw.stop()
    dump = td.stop()
    return OverloadRun(sent=sent, report=report, dump=dump,
                       before_taps=lib.lost_before_taps() - taps0)


def show(args, over):
    if over is None:
        return
    counted, dropped = over.report.counted, over.report.dropped
    print()
    print("Overload: Tarnwick and tcpdump (2 MiB ring each) stopped with SIGSTOP while "
          "%d frames were sent (%.0f/s), then continued" % (over.sent.sent, over.sent.rate))
    print()
    lib.table(["sent", "Tarnwick counted", "Tarnwick dropped", "counted + dropped",
               "= sent", "tcpdump captured", "tcpdump dropped by kernel",
               "captured + dropped", "tcpdump received by filter", "lost before the taps"],
              [["%d" % over.sent.sent, "%d" % counted, "%d" % dropped,
                "%d" % (counted + dropped), "yes" if counted + dropped == over.sent.sent else "no",
                "%d" % over.dump.captured, "%d" % over.dump.dropped,
                "%d" % (over.dump.captured + over.dump.dropped), "%d" % over.dump.received,
                "%d" % over.before_taps]])
    if over.report.status != 0:
        print("note (overload): Tarnwick's exit status %s" % over.report.status)
