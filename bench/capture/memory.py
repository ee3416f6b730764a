"""Memory and threads, in one run: peak resident memory and threads of a
bare 512x512 SDL window (bare_window.cpp) on SDL's default path and on its
software framebuffer, of Tarnwick idle and with all 65,536 keys in both
swing buffers at once, of Tarnwick on the OpenGL path a user can choose, and
of tcpdump on the same frames; with the processor time the idle programs
take and the heartbeat's period read back from Tarnwick's window
(heartbeat.c).
"""

import subprocess
import time
from typing import NamedTuple, Optional

import capture_lib as lib
import procfs
from processes import stop

NAME = "memory"

# Tarnwick idle within these; with every key in both buffers within that.
GOAL_IDLE_KIB, GOAL_IDLE_THREADS = 20 * 1024, 6
GOAL_FULL_KIB = 32 * 1024

# What a user asks SDL for to get the software framebuffer (the GL library
# that fails to load keeps sdl12-compat 1.2.70 and later from an OpenGL
# window on SDL 3), and to get the OpenGL path back from Tarnwick.
SOFTWARE_PATH = {"SDL_FRAMEBUFFER_ACCELERATION": "0", "SDL_RENDER_DRIVER": "software",
                 "SDL_VIDEO_GL_DRIVER": "/dev/null"}
GL_PATH = {"SDL_RENDER_DRIVER": "opengl"}


def add_options(p):
    p.add_argument("--no-memory", action="store_true", help="skip the memory run")
    p.add_argument("--heartbeat", type=float, default=3.0,
                   help="seconds of reading the heartbeat square back from the window")


class Row(NamedTuple):
    """One process at one moment."""
    hwm_kib: Optional[int]
    threads: Optional[int]
    gl: Optional[bool]                       # an OpenGL library mapped
    cpus: Optional[float] = None             # processors kept busy, no traffic
    heartbeat: Optional[lib.Heartbeat] = None


def snapshot(pid, cpus=None, heartbeat=None):
    """Peak resident memory, threads and whether GL is mapped, now."""
    try:
        gl = any(name.split("/")[-1].startswith("libGL")
                 for name in procfs.mapped_files(pid) if "/" in name)
    except OSError:
        gl = None
    return Row(procfs.status_number(pid, "VmHWM"), procfs.status_number(pid, "Threads"), gl,
               cpus, heartbeat)


class MemoryRun(NamedTuple):
    bare_default: Row
    bare_software: Row
    tarnwick_gl: Row
    idle: Row           # Tarnwick capturing, before any frame
    round1: Row         # all keys handed over
    full: Row           # all keys in both buffers
    tcpdump: Row
    round_seconds: tuple
    counted: int
    captured: int
    anon_kib: int       # Tarnwick's resident memory at the end
    file_kib: int


def heartbeat(args, xvfb, pid):
    return lib.read_heartbeat(lib.start_heartbeat(args, xvfb, pid, args.heartbeat),
                              args.heartbeat)


def swap_tid(pid):
    """The swap thread: the one thread that, with no traffic, is nearly
    always in its 300 ms sleep. None if that cannot be told."""
    seen = {}
    samples = 60
    for _ in range(samples):
        for tid in procfs.threads(pid):
            call = procfs.syscall(pid, tid)
            if call and call[0] in lib.SLEEP_CALLS:
                seen[tid] = seen.get(tid, 0) + 1
        time.sleep(0.01)
    sleepers = [tid for tid, n in seen.items() if n >= samples * 0.9]
    return sleepers[0] if len(sleepers) == 1 else None


def wait_swap_cycle(pid, swap):
    """Waits until the swap thread has run one more cycle and is back in its
    300 ms sleep; that cycle's handover, if any, is done."""
    def switches():
        return procfs.status_number(pid, "voluntary_ctxt_switches", swap)

    def asleep():
        call = procfs.syscall(pid, swap)
        return call is not None and call[0] in lib.SLEEP_CALLS
    before = switches()
    lib.wait_or_die("a swap cycle", lambda: switches() != before and asleep(),
                    timeout=5.0, interval=0.001)


def run(args, xvfb):
    if args.no_memory:
        return None
    print("run: memory", flush=True)
    # Two bare windows side by side: SDL's default path and its software
    # framebuffer, asked for as Tarnwick asks for it.
    bares = []
    for sdl in (None, SOFTWARE_PATH):
        proc = lib.start([str(args.work_dir / "bare_window")], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=lib.window_env(args, xvfb, sdl))
        if proc.stdout.readline().strip() != b"ready":
            lib.die("the bare window did not open")
        bares.append(proc)
    cpus = lib.cpus_used([p.pid for p in bares], args.idle)
    bare_default, bare_software = [snapshot(p.pid, c) for p, c in zip(bares, cpus)]
    for proc in bares:
        stop(proc)

    # Tarnwick on the OpenGL path, which a user chooses by setting
    # SDL_RENDER_DRIVER=opengl.
    gl = lib.Tarnwick(args, xvfb, "file", "memory-gl", GL_PATH)
    gl.capture_lo()
    cpu = lib.cpus_used([gl.pid], args.idle)[0]
    tarnwick_gl = snapshot(gl.pid, cpu, heartbeat(args, xvfb, gl.pid))
    gl.stop()

    # Tarnwick as a user starts it, with tcpdump (libpcap's default buffer,
    # as Tarnwick has) on the same frames.
    td = lib.Tcpdump(args, "memory", 0)
    tw = lib.Tarnwick(args, xvfb, "file", "memory")
    tw.capture_lo()
    cpu = lib.cpus_used([tw.pid], args.idle)[0]
    idle = snapshot(tw.pid, cpu, heartbeat(args, xvfb, tw.pid))
    swap = lib.wait_or_die("the swap thread, told apart from the others",
                           lambda: swap_tid(tw.pid))
    # Round one right after a swap cycle, so that the next cycle hands over
    # all 65,536 keys at once; round two right after that handover, while the
    # display thread still paints the first batch and before it empties it.
    wait_swap_cycle(tw.pid, swap)
    first = lib.inject(args, 65536, 0, args.threads)
    wait_swap_cycle(tw.pid, swap)
    round1 = snapshot(tw.pid)
    second = lib.inject(args, 65536, 0, args.threads)
    time.sleep(args.settle)
    full = snapshot(tw.pid)
    tcpdump = snapshot(td.proc.pid)
    # Mapped files and the capture ring count as RssFile; the heap as RssAnon.
    anon = procfs.status_number(tw.pid, "RssAnon")
    file_backed = procfs.status_number(tw.pid, "RssFile")
    report = tw.stop()
    dump = td.stop()
    return MemoryRun(bare_default, bare_software, tarnwick_gl, idle, round1, full, tcpdump,
                     round_seconds=(first.seconds, second.seconds),
                     counted=report.counted, captured=dump.captured,
                     anon_kib=anon, file_kib=file_backed)


def show(args, mem):
    if mem is None:
        return

    def mib(kib):
        return "?" if kib is None else "%.1f" % (kib / 1024)

    def over(row, base):
        if row.hwm_kib is None or base.hwm_kib is None:
            return "?"
        return "%.1f" % ((row.hwm_kib - base.hwm_kib) / 1024)

    def beat(hb):
        return "-" if hb is None else "%s / %s / %s (%d changes)" % (
            lib.ms(hb.median), lib.ms(hb.p90), lib.ms(hb.max), hb.changes)

    rows = [
        (mem.bare_default, "bare 512x512 SDL window, no SDL variable", mem.bare_default),
        (mem.bare_software,
         "bare window, " + " ".join("%s=%s" % kv for kv in SOFTWARE_PATH.items()),
         mem.bare_software),
        (mem.idle, "Tarnwick capturing, before any frame", mem.bare_software),
        (mem.round1, "Tarnwick, all 65,536 keys handed over", mem.bare_software),
        (mem.full, "Tarnwick, all 65,536 keys in both buffers", mem.bare_software),
        (mem.tarnwick_gl, "Tarnwick capturing, user-set SDL_RENDER_DRIVER=opengl",
         mem.bare_default),
        (mem.tcpdump, "tcpdump -i lo -w /dev/null (2 MiB buffer), same frames", None),
    ]
    body = []
    for row, label, base in rows:
        body.append([label, mib(row.hwm_kib), "%s" % row.threads,
                     "-" if base is None else {True: "OpenGL", False: "software", None: "?"}[row.gl],
                     "-" if base is None else over(row, base),
                     "-" if row.cpus is None else "%.2f" % row.cpus, beat(row.heartbeat)])
    print()
    lib.table(["process", "VmHWM MiB", "threads", "presented through",
               "over the bare window on its path MiB", "CPU s per s, no traffic",
               "heartbeat period ms, median / p90 / max"], body)
    idle, full = mem.idle, mem.full
    print()
    print("Goals: idle <= %d MiB and <= %d threads: %s; all keys in both buffers <= %d MiB: %s"
          % (GOAL_IDLE_KIB // 1024, GOAL_IDLE_THREADS,
             lib.met((idle.hwm_kib or 1 << 30) <= GOAL_IDLE_KIB
                     and (idle.threads or 1 << 30) <= GOAL_IDLE_THREADS),
             GOAL_FULL_KIB // 1024, lib.met((full.hwm_kib or 1 << 30) <= GOAL_FULL_KIB)))
    print("Rounds of all keys took %.3f s and %.3f s; %d frames counted by Tarnwick, "
          "%d captured by tcpdump"
          % (mem.round_seconds[0], mem.round_seconds[1], mem.counted, mem.captured))
    print("Resident at the end, anonymous / file-backed (the capture ring counts as a "
          "file) MiB: Tarnwick %.1f / %.1f" % (mem.anon_kib / 1024, mem.file_kib / 1024))
