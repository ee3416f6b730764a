#!/usr/bin/env python3
"""Capture benchmark: Tarnwick side by side with tcpdump on one loopback.

Inside a private network namespace of its own (it runs itself again under
`unshare -n`, with lo up), with an Xvfb of its own, it runs four scenarios,
each in its own file under bench/capture/ with its goals and its options:

  rates       Tarnwick and `tcpdump -i lo -w /dev/null` on the same frames,
              sent through raw packet sockets (inject.c) as fast as it can
              and at lower offered rates, stdout to a file and to a pty
  overload    both stopped with SIGSTOP while far more frames are sent than
              their rings hold: counted + dropped against sent
  memory      peak resident memory, threads, idle processor time and the
              heartbeat's period, next to a bare SDL window and tcpdump
  contention  two processors shared with tcpdump and four busy processes

bench/capture/capture_lib.py holds what they share, on top of the test
support modules in tests/support. Processor time is schedstat's time on a
processor, in nanoseconds, everywhere. Tarnwick runs with no SDL or
sdl12-compat variable in its environment, as a user starts it, unless
--window-scale asks for a scaled window.

A benchmark, not a test: it prints figures and ends with status 0 once it has
run; the goal columns compare, they assert nothing.

Needs root (network namespace, packet sockets), tcpdump, Xvfb, unshare, ip,
taskset, cc, c++, pkg-config with SDL 1.2's, libpcap's and X11's development
files, and cmake and libcap's development files unless --binary is given. It
installs nothing.

    sudo python3 bench/capture.py                       # builds Tarnwick too
    sudo python3 bench/capture.py --binary build/tarnwick
    sudo python3 bench/capture.py --binary build/tarnwick --only contention
"""

import argparse
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "capture"), str(HERE.parent / "tests" / "support")]

import capture_lib as lib  # noqa: E402
import contention  # noqa: E402
import memory  # noqa: E402
import netns  # noqa: E402
import overload  # noqa: E402
import rates  # noqa: E402
from xserver import Xvfb  # noqa: E402

# In the order they run and print.
SCENARIOS = [rates, overload, memory, contention]


def parse_only(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    known = [s.NAME for s in SCENARIOS]
    unknown = [n for n in names if n not in known]
    if unknown or not names:
        raise argparse.ArgumentTypeError("takes one or more of %s, comma-separated"
                                         % ", ".join(known))
    return names


def options():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", type=parse_only, default=[s.NAME for s in SCENARIOS],
                   help="run only these scenarios, comma-separated: "
                        + ", ".join(s.NAME for s in SCENARIOS) + " (default: all)")
    p.add_argument("--binary", help="Tarnwick program to run (default: build it in the work dir)")
    p.add_argument("--work-dir", default=str(lib.REPO / "build-bench-capture"),
                   help="folder for the helpers, the product build and the run logs")
    # Leave processors for Tarnwick's three busy threads, tcpdump and Xvfb:
    # a preempted capture thread loses frames for reasons of the machine.
    p.add_argument("--threads", type=int,
                   default=min(4, max(1, len(os.sched_getaffinity(0)) - 7)),
                   help="sending threads for 'max', and at most for any rate "
                        "(default: up to 4, leaving 7 processors to the rest)")
    p.add_argument("--batch", type=int, default=64, help="frames per sendmmsg call")
    p.add_argument("--pcap-buffer", type=int, default=0,
                   help="diagnosis: preload a pcap_open_live that sets this buffer (KiB)")
    p.add_argument("--pcap-direction-in", action="store_true",
                   help="diagnosis: preload a pcap_open_live that captures incoming frames only")
    p.add_argument("--idle", type=float, default=1.0, help="seconds of idle CPU sampling")
    p.add_argument("--settle", type=float, default=0.5,
                   help="seconds between the last frame sent and the stop")
    p.add_argument("--window-scale", default=None,
                   help="run every window scaled by this factor, with nearest scaling "
                        "(SDL12COMPAT_WINDOW_SCALING and SDL12COMPAT_SCALE_METHOD=nearest), "
                        "on a 2880x1800 screen")
    for scenario in SCENARIOS:
        scenario.add_options(p.add_argument_group(scenario.NAME))
    args = p.parse_args()
    args.work_dir = Path(args.work_dir).resolve()
    args.run_dir = args.work_dir / "runs"
    return args


def main():
    args = options()
    why = netns.unavailable("needs root: it makes a network namespace and opens packet sockets")
    if why is not None:
        lib.die(why)
    netns.rerun_inside()

    lib.check_tools(args.binary is None)
    args.binary = lib.build(args.work_dir, args.binary)
    print("binary: %s" % args.binary, flush=True)
    args.run_dir.mkdir(parents=True, exist_ok=True)
    # A screen of a HiDPI laptop for a scaled window, which must fit it.
    xvfb = Xvfb(screen="2880x1800x24" if args.window_scale else "800x600x24",
                park_pointer=False)
    xvfb.start()
    try:
        chosen = [s for s in SCENARIOS if s.NAME in args.only]
        results = [(s, s.run(args, xvfb)) for s in chosen]
        lib.print_machine()
        if args.pcap_buffer or args.pcap_direction_in:
            print("Tarnwick ran with a preloaded pcap_open_live (diagnosis): buffer %s, %s"
                  % ("%d KiB" % args.pcap_buffer if args.pcap_buffer else "libpcap's default",
                     "incoming frames only" if args.pcap_direction_in else "both directions"))
        print("Windows: %s" % ("scaled by %s, nearest (SDL12COMPAT_WINDOW_SCALING, "
                               "SDL12COMPAT_SCALE_METHOD), on a 2880x1800 screen"
                               % args.window_scale if args.window_scale
                               else "512x512, not scaled, on an 800x600 screen"))
        for scenario, result in results:
            scenario.show(args, result)
    finally:
        lib.stop_started()
        xvfb.stop()


if __name__ == "__main__":
    main()
