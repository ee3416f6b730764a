"""The capabilities of every task of a running Tarnwick, read from
/proc/PID/task/*/status, and what the tests of the capture right check of
them.

The program's own threads bear their names: the main thread (the program's
name, tid = pid), the holder of the capture right tCaptureRight (until the
interface is open), and the workers tPacketNabber, tUIHandler and
tSwingBuffers. Every other task is SDL's (SDLTimer, which SDL 2 starts in
SDL_Init), the GL driver's, or, in a ThreadSanitizer build, the runtime's
own thread, born with the main thread's sets at the first thread creation:
that one is told apart by the libtsan the process has mapped and by its
place as the first task created after the main thread, and is the only
exception the checks make.
"""

import os

import procfs
from waiting import wait_for

# Capability bits, as /proc/PID/status shows the sets.
NET_RAW, DAC_READ_SEARCH = 1 << 13, 1 << 2

HOLDER = "tCaptureRight"
WORKERS = ("tPacketNabber", "tUIHandler", "tSwingBuffers")


def task_table(pid):
    """(tid, name, permitted, effective, bounding) of every task of pid, in
    the order of their creation."""
    tasks = []
    for tid in procfs.threads(pid):
        try:
            status = procfs.status_fields(pid, tid)
            started = int(procfs.stat_fields(pid, tid)[19])  # field 22, starttime
        except (OSError, IndexError):
            continue  # ended meanwhile
        tasks.append((started, tid, status["Name"]) + tuple(
            int(status[s], 16) for s in ("CapPrm", "CapEff", "CapBnd")))
    return [t[1:] for t in sorted(tasks)]


def describe(tasks):
    return "".join("\n  %d %-16s CapPrm %016x CapEff %016x CapBnd %016x" % t for t in tasks)


def sanitizer_thread(pid, tasks):
    """The tid of ThreadSanitizer's own thread, or None in a build without
    it."""
    try:
        tsan = any(os.path.basename(f).startswith("libtsan") for f in procfs.mapped_files(pid))
    except OSError:
        return None
    others = [t for t in tasks if t[0] != pid]
    return others[0][0] if tsan and others and others[0][1] == tasks[0][1] else None


def holding(pid, tasks, bits=~0):
    """The tasks that hold any of bits permitted or effective, but the
    sanitizer's thread."""
    tsan = sanitizer_thread(pid, tasks)
    return [t for t in tasks if t[0] != tsan and (t[2] | t[3]) & bits]


def sdl3(pid):
    """Whether the process runs over SDL 3 (sdl2-compat), which starts no
    timer thread."""
    return any(os.path.basename(f).startswith("libSDL3") for f in procfs.mapped_files(pid))


def check_while_asking(problems, label, pid, root):
    """While the question waits: the one task that holds the capture right is
    the holder, which holds it permitted alone; in a member's run no other
    task holds any capability; in root's, no other task holds more than
    cap_dac_read_search, and only SDL's timer holds even that (where SDL
    starts one). The program's own threads bear their names, once the
    main thread has created the last worker and it has named itself (the
    question may come before)."""
    def named():
        tasks = task_table(pid)
        names = [t[1] for t in tasks]
        return tasks if all(names.count(n) == 1 for n in (HOLDER,) + WORKERS) else None
    tasks = wait_for(named) or task_table(pid)
    table = describe(tasks)
    names = [t[1] for t in tasks]
    problems.check(all(names.count(n) == 1 for n in (HOLDER,) + WORKERS),
                   "%s: while the question waits, the threads are not named %s once each:%s"
                   % (label, ", ".join((HOLDER,) + WORKERS), table))
    raw = holding(pid, tasks, NET_RAW)
    problems.check([(t[1], t[2], t[3]) for t in raw] == [(HOLDER, NET_RAW, 0)],
                   "%s: while the question waits, not exactly the holder holds cap_net_raw, "
                   "and permitted alone:%s" % (label, table))
    others = [t for t in holding(pid, tasks) if t[1] != HOLDER]
    if root:
        timer = [] if sdl3(pid) else [("SDLTimer", DAC_READ_SEARCH, DAC_READ_SEARCH)]
        problems.check([(t[1], t[2], t[3]) for t in others] == timer,
                       "%s: while the question waits, a task other than the holder and "
                       "SDL's timer holds a capability, or the timer more than "
                       "cap_dac_read_search:%s" % (label, table))
    else:
        problems.check(not others, "%s: while the question waits, a task other than the "
                       "holder holds a capability:%s" % (label, table))


def check_after_open(problems, label, pid, root):
    """Once the interface is open (frames are counted): the holder has gone;
    in a member's run no task holds any capability, permitted or
    effective; in root's no task holds cap_net_raw, only SDL's timer holds
    anything (cap_dac_read_search, where SDL starts one), and every task's
    bounding set is cap_net_raw and cap_dac_read_search."""
    tasks = task_table(pid)
    table = describe(tasks)
    problems.check(HOLDER not in [t[1] for t in tasks],
                   "%s: after the open the holder is still there:%s" % (label, table))
    if not root:
        problems.check(not holding(pid, tasks), "%s: after the open a task holds a "
                       "capability:%s" % (label, table))
        return
    problems.check(not holding(pid, tasks, NET_RAW),
                   "%s: after root's open a task holds cap_net_raw:%s" % (label, table))
    timer = [] if sdl3(pid) else [("SDLTimer", DAC_READ_SEARCH, DAC_READ_SEARCH)]
    problems.check([(t[1], t[2], t[3]) for t in holding(pid, tasks)] == timer,
                   "%s: after root's open a task other than SDL's timer holds a capability, "
                   "or the timer more than cap_dac_read_search:%s" % (label, table))
    problems.check(all(t[4] == NET_RAW | DAC_READ_SEARCH for t in tasks),
                   "%s: after root's open a bounding set is not cap_net_raw and "
                   "cap_dac_read_search:%s" % (label, table))
