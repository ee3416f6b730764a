#!/usr/bin/env python3
"""Remote display benchmark: the bytes per second that Tarnwick's window
sends to an X server that shares no memory with it, as through `ssh -X`.

Inside a private network namespace of its own (it runs itself again under
`unshare -n`), an Xvfb without the MIT-SHM extension listens on TCP, and
Tarnwick, started with DISPLAY=127.0.0.1:N, captures on an idle veth: only
the heartbeat flips the window. The benchmark counts the bytes of the X
connection over a while, on the software path (as a user starts Tarnwick),
on the same path with the window at scale 2 (SDL12COMPAT_WINDOW_SCALING=2,
which a user must ask for: Tarnwick scales no display reached over the
network by itself), and on the OpenGL path (SDL_RENDER_DRIVER=opengl). Where sshd is installed,
it then starts Tarnwick through `ssh -X` to an sshd of its own on the
namespace's loopback, without and with ssh's compression (-C), and counts
both the forwarded X connection and the ssh connection. It also prints the
processor time of Tarnwick and of ssh and sshd (schedstat's time on a
processor, as in the capture benchmark).

Built on the test support modules in tests/support (the network namespace,
the X server, waiting, stopping, /proc, the answer to the interface
question), on tests/e2e/harness.py for the run of the program with its
console, and on bench/capture/capture_lib.py for processor time and load.

A benchmark, not a test: it prints figures and ends with status 0 once it has
run. Needs root, Xvfb, ss, ip, unshare; ssh, sshd, ssh-keygen and xauth for
the ssh part. It installs nothing.

    sudo python3 bench/remote_display.py --binary build/tarnwick [--seconds 15]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "capture"), os.path.join(HERE, "..", "tests", "e2e")]

import harness  # noqa: E402  (puts tests/support on the path)
import capture_lib as lib  # noqa: E402
import netns  # noqa: E402
import procfs  # noqa: E402
from processes import run_tool, stop  # noqa: E402
from scenario import answer_with  # noqa: E402
from waiting import wait_for  # noqa: E402
from xserver import Xvfb  # noqa: E402

SSH_PORT = 2222
# sshd's first forwarded display, localhost:10, is TCP port 6010.
FORWARDED_X_PORT = 6010
# The veth that Tarnwick captures on: nothing is sent there.
IDLE = "tnwk-idle"


def connection_bytes(port):
    """Bytes sent and received, summed over the established TCP connections
    of this namespace whose far end is port."""
    out = run_tool(["ss", "-tniH", "state", "established", "( dport = :%d )" % port])
    return (sum(int(v) for v in re.findall(r"bytes_acked:(\d+)", out)),
            sum(int(v) for v in re.findall(r"bytes_received:(\d+)", out)))


def descendants(pid):
    """The processes below pid."""
    found = []
    for child in procfs.children_of(pid):
        found += [child] + descendants(child)
    return found


def named(pids, name):
    """Those of pids whose command name is name."""
    def name_of(pid):
        try:
            return procfs.status_fields(pid)["Name"]
        except OSError:
            return None
    return [pid for pid in pids if name_of(pid) == name]


def measure(label, seconds, connections, cpu_label, cpu_pids):
    """Rates of the given connections while the program runs idle; each
    connection is (name, far end's port, name of what this end sends, name
    of what it receives). cpu_pids() gives the processes whose processor
    time is shown, asked once the program runs."""
    pids = cpu_pids()
    before = [connection_bytes(c[1]) for c in connections]
    t0 = time.monotonic()
    cpu = sum(lib.cpus_used(pids, seconds))
    after = [connection_bytes(c[1]) for c in connections]
    span = time.monotonic() - t0
    print(label)
    for (name, _, sent, received), b, a in zip(connections, before, after):
        print("    %-12s %-22s %7.3f MB/s   %-22s %7.3f MB/s" % (
            name, sent, (a[0] - b[0]) / span / 1e6, received, (a[1] - b[1]) / span / 1e6))
    print("    %s: %.2f CPU-s/s" % (cpu_label, cpu), flush=True)


def start_capture(program, tarnwick_pid):
    """Answers the interface question with the idle veth, then waits until
    Tarnwick (tarnwick_pid(): the program itself, or the one that our sshd
    started) captures there in its loop, past its start and the answer."""
    program.listing()
    pid = lib.wait_or_die("Tarnwick's process", tarnwick_pid)
    capture = lib.wait_or_die("the capture thread's read", lambda: lib.reader_tid(pid))
    answer_with(program, IDLE)
    lib.wait_capture_loop(pid, capture)


def finish(program, remote=()):
    """Ends a run: SIGTERM (SDL makes it SDL_QUIT) to Tarnwick, which is the
    program itself or, through ssh, the processes remote (the Tarnwick that
    our sshd started, by its pid); then the program and its pipes."""
    for pid in remote:
        stop(pid, grace=30)
    program.close_stdin()
    stop(program.proc, grace=30)
    program.kill()


def path_of(extra):
    if "SDL_RENDER_DRIVER" in extra:
        return "OpenGL path"
    if "SDL12COMPAT_WINDOW_SCALING" in extra:
        return "software path, window at scale %s" % extra["SDL12COMPAT_WINDOW_SCALING"]
    return "software path"


def direct(binary, xvfb, extra, seconds):
    # A user's environment, with the display reached over TCP.
    env = dict(xvfb.env(), DISPLAY="127.0.0.1:%d" % xvfb.number)
    program = harness.Program(env, extra_env=extra, binary=binary)
    try:
        start_capture(program, lambda: program.pid)
        measure("X over TCP, %s" % path_of(extra), seconds,
                [("X", 6000 + xvfb.number, "program -> X server", "X server -> program")],
                "tarnwick", lambda: [program.pid])
    finally:
        finish(program)


def through_ssh(binary, xvfb, sshd, options, extra, seconds, tmp):
    remote = "cd %s && exec env %s %s" % (os.path.dirname(binary),
                                         " ".join("%s=%s" % kv for kv in extra.items()), binary)
    ssh = ["ssh", "-X"] + options + [
        "-p", str(SSH_PORT), "-i", os.path.join(tmp, "client_key"), "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        "root@127.0.0.1"]
    # ssh's command line in front, the command it runs on the far side last.
    program = harness.Program(xvfb.env(), cwd=tmp, prefix=ssh, binary=remote)
    try:
        start_capture(program, lambda: (named(descendants(sshd.pid), "tarnwick") or [None])[0])
        measure("ssh -X %s, %s" % (" ".join(options), path_of(extra)), seconds,
                [("forwarded X", FORWARDED_X_PORT, "program -> sshd", "sshd -> program"),
                 ("ssh", SSH_PORT, "viewer -> sshd", "sshd -> viewer")],
                "ssh + sshd",
                lambda: [program.pid, sshd.pid] + named(descendants(sshd.pid), "sshd"))
    finally:
        finish(program, named(descendants(sshd.pid), "tarnwick"))


def start_sshd(tmp):
    """An sshd of our own on the namespace's loopback, once it listens."""
    for name in ("host_key", "client_key"):
        run_tool(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(tmp, name)])
    shutil.copyfile(os.path.join(tmp, "client_key.pub"), os.path.join(tmp, "authorized_keys"))
    os.makedirs("/run/sshd", exist_ok=True)
    log = os.path.join(tmp, "sshd.log")
    with open(log, "wb") as err:
        sshd = subprocess.Popen([shutil.which("sshd"), "-D", "-e", "-f", "/dev/null",
                                 "-h", os.path.join(tmp, "host_key"), "-p", str(SSH_PORT),
                                 "-o", "ListenAddress=127.0.0.1", "-o", "X11Forwarding=yes",
                                 "-o", "PermitRootLogin=prohibit-password", "-o", "StrictModes=no",
                                 "-o", "AuthorizedKeysFile=" + os.path.join(tmp, "authorized_keys"),
                                 "-o", "PidFile=none", "-o", "UsePAM=no"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    listening = wait_for(lambda: sshd.poll() is not None or run_tool(
        ["ss", "-tlnH", "( sport = :%d )" % SSH_PORT]).strip())
    if sshd.poll() is not None or not listening:
        stop(sshd)
        with open(log, errors="replace") as err:
            sys.exit("sshd did not start; it wrote:\n" + err.read())
    return sshd


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=15)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    why = netns.unavailable("needs root (a private network namespace)")
    if why is not None:
        sys.exit(why)
    netns.rerun_inside()  # lo up

    for argv in (["ip", "link", "add", IDLE, "type", "veth", "peer", "name", "tnwk-peer"],
                 ["ip", "link", "set", IDLE, "up"], ["ip", "link", "set", "tnwk-peer", "up"]):
        run_tool(argv)
    print("machine: %d processors, load %.2f" % (os.cpu_count(), lib.load_average()))
    print("Tarnwick idle on a veth; 512x512x32 window (1024x1024 at scale 2), no MIT-SHM; "
          "over %.0f s each" % args.seconds, flush=True)
    opengl = {"SDL_RENDER_DRIVER": "opengl"}
    # A HiDPI laptop's screen, on which the window at scale 2 fits; only
    # this namespace can reach its TCP port.
    xvfb = Xvfb(screen="2880x1800x24", options=["-extension", "MIT-SHM"], tcp=True,
                park_pointer=False)
    xvfb.start()
    sshd = None
    with tempfile.TemporaryDirectory(prefix="tnwk-remote-") as tmp:
        try:
            for extra in ({}, {"SDL12COMPAT_WINDOW_SCALING": "2"}, opengl):
                direct(binary, xvfb, extra, args.seconds)
            if all(shutil.which(t) for t in ("ssh", "sshd", "ssh-keygen", "xauth")):
                sshd = start_sshd(tmp)
                for extra in ({}, opengl):
                    for options in (["-o", "Compression=no"], ["-C"]):
                        through_ssh(binary, xvfb, sshd, options, extra, args.seconds, tmp)
            else:
                print("ssh part skipped: needs ssh, sshd, ssh-keygen and xauth")
        finally:
            if sshd is not None:
                stop(sshd)
            xvfb.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
