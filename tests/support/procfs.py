"""Reading /proc: a process's or thread's stat and status fields, its
children, its packet sockets, an interface's counters.

Used by tests/e2e/harness.py (the main thread's state), tests/e2e/test_live.py
(stopped threads, lo's drops), tests/e2e/test_faults.py and
tests/e2e/test_display.py (children, packet sockets, live processes), and
tests/install/install_common.py and test_member.py (a member's user ids and
threads).
"""

import os
import re


def _task(pid, tid, name):
    return "/proc/%d/%s" % (pid, name) if tid is None else "/proc/%d/task/%s/%s" % (pid, tid, name)


def stat_fields(pid, tid=None):
    """The fields of /proc/PID/stat (or of thread tid) after the command
    name, as strings: [0] is the state letter (field 3 in proc(5)), [1] the
    parent's pid, [11] and [12] utime and stime in clock ticks."""
    with open(_task(pid, tid, "stat")) as stat:
        return stat.read().rsplit(")", 1)[1].split()


def state(pid, tid=None):
    """The scheduler state letter of a process or thread ("R", "S", "T", "Z" ...)."""
    return stat_fields(pid, tid)[0]


def status_fields(pid, tid=None):
    """The fields of /proc/PID/status (or of thread tid), by name, as text."""
    with open(_task(pid, tid, "status")) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def threads(pid):
    """The thread ids of a process; [] once it is gone."""
    try:
        return [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return []


def all_threads_stopped(pid):
    """Whether every thread of the process is stopped by a signal."""
    tids = threads(pid)
    if not tids:
        return False
    for tid in tids:
        try:
            if state(pid, tid) != "T":
                return False
        except OSError:
            pass
    return True


def alive(pid):
    """Whether pid names a process that is not a zombie."""
    try:
        return state(pid) != "Z"
    except OSError:
        return False


def children_of(pid):
    """Processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            ppid = int(stat_fields(int(entry))[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            found.append(int(entry))
    return found


def socket_inodes(pid):
    """The inodes of the sockets that process pid has open, as text."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fds, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    return inodes


def packet_sockets(pid):
    """The interface indexes that the packet sockets of process pid are
    bound to (0: not bound yet), from /proc/net/packet, whose last column is
    the socket's inode."""
    inodes = socket_inodes(pid)
    with open("/proc/net/packet") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sorted(int(row[4]) for row in rows if row[8] in inodes)


def receive_drops(ifname):
    """An interface's receive drops in this network namespace, from
    /proc/net/dev: frames lost before any capture could see them."""
    with open("/proc/net/dev") as dev:
        for line in dev:
            name, _, rest = line.partition(":")
            if name.strip() == ifname:
                return int(rest.split()[3])
    return 0
