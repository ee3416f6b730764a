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
processor time of Tarnwick and of ssh and sshd.

A benchmark, not a test: it prints figures and ends with status 0 once it has
run. Needs root, Xvfb, ss, ip, unshare; ssh, sshd, ssh-keygen and xauth for
the ssh part. It installs nothing.

    sudo python3 bench/remote_display.py --binary build/tarnwick [--seconds 15]
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
SSH_PORT = 2222
# sshd's first forwarded display, localhost:10, is TCP port 6010.
FORWARDED_X_PORT = 6010


def start_xvfb():
    """An Xvfb without MIT-SHM that listens on TCP; (process, number). This
    runs in a network namespace of its own, where the servers outside it
    cannot be seen: -displayfd would take the number of one of theirs and
    replace its socket file. So a number is chosen whose socket and lock
    files are free, and the server locks it in its lock file."""
    candidates = list(range(100, 1000))
    random.shuffle(candidates)
    for n in candidates:
        socket_file, lock = "/tmp/.X11-unix/X%d" % n, "/tmp/.X%d-lock" % n
        if os.path.exists(socket_file) or os.path.exists(lock):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-listen", "tcp", "-extension", "MIT-SHM",
                                 "-screen", "0", "2880x1800x24"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def owns():
            try:
                with open(lock) as f:
                    return os.path.exists(socket_file) and int(f.read().strip() or 0) == xvfb.pid
            except (OSError, ValueError):
                return False
        deadline = time.monotonic() + 30
        while xvfb.poll() is None and not owns() and time.monotonic() < deadline:
            time.sleep(0.05)
        if xvfb.poll() is None and owns():
            return xvfb, n
        xvfb.kill()
        xvfb.wait()
    sys.exit("Xvfb did not start")


def connection_bytes(port):
    """Bytes sent and received, summed over the established TCP connections
    of this namespace whose far end is port."""
    out = subprocess.run(["ss", "-tniH", "state", "established", "( dport = :%d )" % port],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return (sum(int(v) for v in re.findall(r"bytes_acked:(\d+)", out)),
            sum(int(v) for v in re.findall(r"bytes_received:(\d+)", out)))


def own_processes(names):
    """Pids of the processes with one of these names in this namespace."""
    mine, pids = os.readlink("/proc/self/ns/net"), []
    for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() in names and os.readlink("/proc/%d/ns/net" % pid) == mine:
                    pids.append(pid)
        except OSError:
            pass
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def answer_idle_interface(program, output):
    """Waits for the listing and chooses the idle veth."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(output) as f:
            m = re.search(r"^(\d+)\. tnwk-idle$", f.read(), re.M)
        if m:
            program.stdin.write(m.group(1).encode() + b"\n")
            program.stdin.flush()
            return
        if program.poll() is not None:
            break
        time.sleep(0.2)
    sys.exit("Tarnwick listed no tnwk-idle; its output:\n" + open(output).read())


def measure(label, seconds, connections, cpu_names):
    """Rates of the given connections while the program runs idle; each
    connection is (name, far end's port, name of what this end sends, name
    of what it receives)."""
    time.sleep(3)  # past the start and the answer
    pids = own_processes(cpu_names)
    before = [connection_bytes(c[1]) for c in connections]
    cpu0, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    after = [connection_bytes(c[1]) for c in connections]
    cpu1, t1 = cpu_seconds(pids), time.monotonic()
    span = t1 - t0
    print(label)
    for (name, _, sent, received), b, a in zip(connections, before, after):
        print("    %-12s %-22s %7.3f MB/s   %-22s %7.3f MB/s" % (
            name, sent, (a[0] - b[0]) / span / 1e6, received, (a[1] - b[1]) / span / 1e6))
    print("    %s: %.2f CPU-s/s" % (" + ".join(cpu_names), (cpu1 - cpu0) / span))


def stop(program):
    if program.stdin:
        program.stdin.close()
    program.terminate()
    try:
        program.wait(30)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    # A program started through ssh runs under sshd: end it by its pid.
    for pid in own_processes(("tarnwick",)):
        os.kill(pid, 15)


def path_of(extra):
    if "SDL_RENDER_DRIVER" in extra:
        return "OpenGL path"
    if "SDL12COMPAT_WINDOW_SCALING" in extra:
        return "software path, window at scale %s" % extra["SDL12COMPAT_WINDOW_SCALING"]
    return "software path"


def direct(binary, number, extra, seconds, tmp):
    output = os.path.join(tmp, "direct.out")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SDL_", "SDL12COMPAT_"))}
    env.update(extra, DISPLAY="127.0.0.1:%d" % number)
    program = subprocess.Popen([binary], cwd=os.path.dirname(binary), env=env, stdin=subprocess.PIPE,
                               stdout=open(output, "w"), stderr=subprocess.STDOUT)
    try:
        answer_idle_interface(program, output)
        measure("X over TCP, %s" % path_of(extra), seconds,
                [("X", 6000 + number, "program -> X server", "X server -> program")], ("tarnwick",))
    finally:
        stop(program)


def through_ssh(binary, number, options, extra, seconds, tmp):
    output = os.path.join(tmp, "ssh.out")
    remote = "cd %s && exec env %s %s" % (os.path.dirname(binary),
                                         " ".join("%s=%s" % kv for kv in extra.items()), binary)
    command = ["ssh", "-X"] + options + [
        "-p", str(SSH_PORT), "-i", os.path.join(tmp, "client_key"), "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        "root@127.0.0.1", remote]
    program = subprocess.Popen(command, env=dict(os.environ, DISPLAY=":%d" % number),
                               stdin=subprocess.PIPE, stdout=open(output, "w"), stderr=subprocess.STDOUT)
    try:
        answer_idle_interface(program, output)
        measure("ssh -X %s, %s" % (" ".join(options), path_of(extra)), seconds,
                [("forwarded X", FORWARDED_X_PORT, "program -> sshd", "sshd -> program"),
                 ("ssh", SSH_PORT, "viewer -> sshd", "sshd -> viewer")], ("ssh", "sshd"))
    finally:
        stop(program)


def start_sshd(tmp):
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(tmp, name)],
                       check=True)
    shutil.copyfile(os.path.join(tmp, "client_key.pub"), os.path.join(tmp, "authorized_keys"))
    os.makedirs("/run/sshd", exist_ok=True)
    sshd = subprocess.Popen([shutil.which("sshd"), "-D", "-e", "-f", "/dev/null",
                             "-h", os.path.join(tmp, "host_key"), "-p", str(SSH_PORT),
                             "-o", "ListenAddress=127.0.0.1", "-o", "X11Forwarding=yes",
                             "-o", "PermitRootLogin=prohibit-password", "-o", "StrictModes=no",
                             "-o", "AuthorizedKeysFile=" + os.path.join(tmp, "authorized_keys"),
                             "-o", "PidFile=none", "-o", "UsePAM=no"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return sshd


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=15)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if os.environ.get("TNWK_REMOTE_DISPLAY_NS") != "1":
        if os.geteuid() != 0:
            sys.exit("needs root (a private network namespace)")
        env = dict(os.environ, TNWK_REMOTE_DISPLAY_NS="1")
        sys.exit(subprocess.run(["unshare", "-n", sys.executable] + sys.argv, env=env).returncode)

    subprocess.run("ip link set lo up && ip link add tnwk-idle type veth peer name tnwk-peer && "
                   "ip link set tnwk-idle up && ip link set tnwk-peer up", shell=True, check=True)
    print("machine: %d processors, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0]))
    print("Tarnwick idle on a veth; 512x512x32 window (1024x1024 at scale 2), no MIT-SHM; "
          "over %.0f s each" % args.seconds)
    opengl = {"SDL_RENDER_DRIVER": "opengl"}
    xvfb, number = start_xvfb()
    sshd = None
    with tempfile.TemporaryDirectory(prefix="tnwk-remote-") as tmp:
        try:
            for extra in ({}, {"SDL12COMPAT_WINDOW_SCALING": "2"}, opengl):
                direct(binary, number, extra, args.seconds, tmp)
            if all(shutil.which(t) for t in ("ssh", "sshd", "ssh-keygen", "xauth")):
                sshd = start_sshd(tmp)
                for extra in ({}, opengl):
                    for options in (["-o", "Compression=no"], ["-C"]):
                        through_ssh(binary, number, options, extra, args.seconds, tmp)
            else:
                print("ssh part skipped: needs ssh, sshd, ssh-keygen and xauth")
        finally:
            for p in (sshd, xvfb):
                if p is not None:
                    p.terminate()
                    p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
