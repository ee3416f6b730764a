#!/usr/bin/env python3
"""The capabilities of every task of a running Tarnwick, before and after
the interface is open.

As root: runs itself again in a network namespace of its own with lo up,
and there the binary (--binary, default build/tarnwick) against an Xvfb of
its own, once for each
caller (root, and with --user NAME that user running a copy of the binary
given cap_net_raw=p in a temporary folder of mode 0755) and each path (the
software path, and the OpenGL path with SDL_RENDER_DRIVER=opengl). While the
interface question waits, and again once the capture socket is bound and no
thread named tCaptureRight is left, it prints every task of the process
from /proc/PID/task/*/status: its id, name, CapPrm and CapEff. Then it
ends the run with SIGTERM.

    python3 bench/thread_rights.py --user nobody

Changes nothing outside its temporary folder. Standard library and
tests/support only.
"""
import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import netns  # noqa: E402
import procfs  # noqa: E402
from console import QUESTION, Reader, parse_listing  # noqa: E402
from processes import stop  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import Xvfb  # noqa: E402

PATHS = (("software", {}), ("OpenGL", {"SDL_RENDER_DRIVER": "opengl",
                                       "SDL_FRAMEBUFFER_ACCELERATION": "1"}))


def tasks(pid):
    """[(tid, name, CapPrm, CapEff)] of every task of pid, by tid."""
    rows = []
    for tid in sorted(procfs.threads(pid)):
        try:
            f = procfs.status_fields(pid, tid)
        except OSError:
            continue
        rows.append((tid, f["Name"], f["CapPrm"], f["CapEff"]))
    return rows


def print_table(title, rows):
    print("  %s: %d tasks, %d holding a capability" % (
        title, len(rows), sum(1 for r in rows if int(r[2], 16) or int(r[3], 16))))
    # Tasks of one name with the same sets are shown as one row.
    grouped = {}
    for tid, name, prm, eff in rows:
        key = (name.rstrip("0123456789") + "N" if name.startswith("llvmpipe-") else name, prm, eff)
        grouped.setdefault(key, []).append(tid)
    for (name, prm, eff), tids in grouped.items():
        print("    %-16s x%-3d CapPrm %s  CapEff %s" % (name, len(tids), prm, eff))


def one_run(binary, caller, xvfb, extra):
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": xvfb.display, "HOME": "/root"}
    prefix = []
    if caller != "root":
        env["HOME"] = "/nonexistent"
        prefix += ["setpriv", "--reuid=" + caller, "--regid=%d" % pwd.getpwnam(caller).pw_gid,
                   "--init-groups", "--",
                   "sh", "-c", 'exec "$0" "$@"']
    env.update(extra)
    proc = subprocess.Popen(prefix + [binary], cwd=os.path.dirname(binary), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Reader(proc.stdout), Reader(proc.stderr)
    try:
        if not out.wait_for(lambda s: QUESTION in s):
            print("  no question asked:\n" + out.text() + err.text())
            return
        pid = proc.pid
        # setpriv and its shell exec into the program: the pid is the program's.
        print_table("while the question waits", tasks(pid))
        names = {name: n for n, (name, _) in enumerate(parse_listing(out.text()), 1)}
        proc.stdin.write(b"%d\n" % names["lo"])
        proc.stdin.flush()
        opened = wait_for(lambda: [i for i in procfs.packet_sockets(pid) if i != 0]
                          and not [t for t in tasks(pid) if t[1] == "tCaptureRight"])
        # A thread that opens the interface itself gives its right up just
        # after the socket is bound.
        time.sleep(0.5)
        print_table("after the open" if opened else "no capture socket bound", tasks(pid))
        proc.terminate()
        proc.wait(timeout=60)
    finally:
        stop(proc, grace=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "tarnwick"))
    ap.add_argument("--user", help="also run as this user, with cap_net_raw=p on a copy")
    args = ap.parse_args()
    if netns.unavailable("run it as root"):
        sys.exit(netns.unavailable("run it as root"))
    netns.rerun_inside()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="tarnwick-rights-") as tmp:
        runs = [("root", binary)]
        if args.user:
            os.chmod(tmp, 0o755)
            copy = os.path.join(tmp, "tarnwick")
            shutil.copy2(binary, copy)
            for name in ("veskal-256.bmp",):
                src = os.path.join(os.path.dirname(binary), name)
                if os.path.exists(src):
                    shutil.copy2(src, tmp)
            os.chmod(copy, 0o755)
            subprocess.run(["setcap", "cap_net_raw=p", copy], check=True)
            runs.insert(0, (args.user, copy))
        xvfb = Xvfb()
        xvfb.start()
        try:
            for caller, path in runs:
                for label, extra in PATHS:
                    print("%s, %s path:" % (caller, label), flush=True)
                    one_run(path, caller, xvfb, extra)
        finally:
            xvfb.stop()


if __name__ == "__main__":
    main()
