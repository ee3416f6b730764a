"""Reading /proc: a process's or thread's stat and status fields, its
children, its packet sockets, an interface's counters, and what the
capture benchmark reads of a run: processor time, the system call a thread
waits in, the files a process has mapped.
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


def packet_socket_table(pid):
    """{inode: interface index} of the packet sockets of process pid (index
    0: not bound yet), from /proc/net/packet, whose last column is the
    socket's inode."""
    inodes = socket_inodes(pid)
    with open("/proc/net/packet") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {row[8]: int(row[4]) for row in rows if row[8] in inodes}


def packet_sockets(pid):
    """The interface indexes that the packet sockets of process pid are
    bound to (0: not bound yet)."""
    return sorted(packet_socket_table(pid).values())


def receive_drops(ifname):
    """An interface's receive drops in this network namespace, from
    /proc/net/dev: frames lost before any capture could see them."""
    with open("/proc/net/dev") as dev:
        for line in dev:
            name, _, rest = line.partition(":")
            if name.strip() == ifname:
                return int(rest.split()[3])
    return 0


def backlog_drops():
    """Frames the kernel dropped from its input backlog, all processors
    together, from /proc/net/softnet_stat: lost before any capture too."""
    with open("/proc/net/softnet_stat") as stat:
        return sum(int(line.split()[1], 16) for line in stat)


def status_number(pid, name, tid=None):
    """The number a /proc/PID/status field starts with (kB fields in KiB),
    or None when there is no such field."""
    value = status_fields(pid, tid).get(name)
    return None if value is None else int(value.split()[0])


def schedstat(pid, tid=None):
    """A thread's (the main thread's without tid) time on a processor and
    time runnable but waiting for one, both in ns, from its schedstat."""
    with open(_task(pid, tid, "schedstat")) as stat:
        ran, waited = stat.read().split()[:2]
    return int(ran), int(waited)


def run_time_ns(pid):
    """The time all the threads of a process have spent on a processor, in
    ns: the sum of their schedstats."""
    total = 0
    for tid in threads(pid):
        try:
            total += schedstat(pid, tid)[0]
        except OSError:  # a thread that has just ended
            pass
    return total


def syscall(pid, tid):
    """The system call a thread is blocked in, as [number, arguments...]
    (the arguments as numbers), or None when it runs, waits outside a system
    call, or is gone."""
    try:
        with open(_task(pid, tid, "syscall")) as f:
            fields = f.read().split()
    except OSError:
        return None
    if not fields or not fields[0].isdigit():
        return None
    return [int(fields[0])] + [int(v, 16) for v in fields[1:]]


def mapped_files(pid):
    """The names in the last column of /proc/PID/maps: the paths of mapped
    files, "socket:[INODE]" for a mapped socket's ring."""
    with open(_task(pid, None, "maps")) as maps:
        return {fields[5] for fields in (line.split() for line in maps) if len(fields) > 5}
