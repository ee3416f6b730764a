"""Shared pieces of Tarnwick's install tests.

Each test file in this folder checks one theme of the installation and is a
ctest entry of its own: the installed tree and the .deb (test_files.py), the
package installed on this machine with its group rights (test_member.py),
what a privileged start reads of the caller's files (test_callers_files.py),
builds without libcap (test_without_libcap.py, test_reconfigure.py), the
package built without libcap installed on this machine
(test_package_without_libcap.py), and two copies of the tree packed into
the same .deb (test_reproducible.py). make_deb.py packs the .deb that the
others share.

Here: running tools, reading desktop and AppStream entries, .deb control
fields and pictures, the checks of an installed tree, an Xvfb of a test's
own, the machine-wide lock, installing and purging the package, temporary
users, and runs of the installed program as a user (traced or not) in a
network namespace of its own. A test file imports this module by path.
Standard library only.
"""
import argparse
import fcntl
import gzip
import os
import pwd
import re
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from xml.etree import ElementTree

SKIP = 77
# Generous limits: machines may have 2 cores while the program keeps 3
# threads busy. They bound a wait; they are not measured.
BUILD_LIMIT = 1200
RUN_LIMIT = 120

DESKTOP_GROUP = "[Desktop Entry]"


class Failed(Exception):
    pass


def run(cmd, limit=RUN_LIMIT, **kw):
    """Runs cmd to its end; its standard output, or Failed with its output."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=limit, **kw)
    out = p.stdout.decode(errors="replace")
    if p.returncode != 0:
        raise Failed("%s ended with %d:\n%s" % (shlex.join(cmd), p.returncode, out))
    return out


def read_desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    entries, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
            elif group == DESKTOP_GROUP:
                key, _, value = line.partition("=")
                entries[key.strip()] = value.strip()
    return entries


def exec_argv(value):
    """An Exec value as an argument vector: string escapes first, then the
    shell-like quoting of the argument list, then %% for a plain %."""
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(
        m.group(1), m.group(1)), value)
    return [a.replace("%%", "%") for a in shlex.split(value)]


def control_fields(deb):
    """The control fields of a .deb, by name."""
    fields, name = {}, None
    for line in run(["dpkg", "-I", deb, "control"]).splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def bmp_picture(data):
    """(width, height, pixels as 0xRRGGBB from the top row down, or None when
    the bitmap is not an uncompressed 24 or 32 bit one)."""
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bpp, compression = struct.unpack_from("<iiHHI", data, 18)
    rows = abs(height)
    if bpp not in (24, 32) or compression != 0:
        return width, rows, None
    step = bpp // 8
    stride = (width * step + 3) & ~3
    pixels = []
    for y in range(rows):
        row = y if height < 0 else rows - 1 - y
        base = offset + row * stride
        for x in range(width):
            b, g, r = data[base + x * step:base + x * step + 3]
            pixels.append(r << 16 | g << 8 | b)
    return width, rows, pixels


def png_picture(data):
    """(width, height, pixels as 0xRRGGBB from the top row down) of an 8-bit
    RGB PNG without interlace; None for anything else."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, header, idat = 8, None, b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if header is None or header[2:] != (8, 2, 0, 0, 0):
        return None
    width, height = header[:2]
    raw, stride, prev, pixels = zlib.decompress(idat), 3 * width, bytearray(3 * width), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        pixels += [line[i] << 16 | line[i + 1] << 8 | line[i + 2] for i in range(0, stride, 3)]
        prev = line
    return width, height, pixels


class Problems(list):
    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok


def check_tree(problems, label, root, prefix, source_dir):
    """What an installation under prefix holds, found below root (the same
    folder for `cmake --install`, the unpacked package for the .deb)."""
    def under(path):
        return os.path.join(root, os.path.relpath(path, "/")) if root != prefix else path

    binary = os.path.join(prefix, "bin", "tarnwick")
    datadir = os.path.join(prefix, "share", "tarnwick")
    icon = os.path.join(datadir, "veskal-256.bmp")
    helper = os.path.join(datadir, "tarnwick-in-terminal")
    theme_icon = os.path.join(prefix, "share", "icons", "hicolor", "256x256", "apps", "tarnwick.png")
    desktop = os.path.join(prefix, "share", "applications", "tarnwick.desktop")
    man1 = os.path.join(prefix, "share", "man", "man1")
    doc = os.path.join(prefix, "share", "doc", "tarnwick")
    metainfo = os.path.join(prefix, "share", "metainfo", "invalid.tarnwick.tarnwick.metainfo.xml")

    if problems.check(os.path.isfile(under(binary)) and os.access(under(binary), os.X_OK),
                      "%s: no executable %s" % (label, binary)):
        with open(under(binary), "rb") as f:
            problems.check(f.read(4) == b"\x7fELF", "%s: %s is no ELF file" % (label, binary))

    with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
        bmp = f.read()
    if problems.check(os.path.isfile(under(icon)), "%s: no icon %s" % (label, icon)):
        with open(under(icon), "rb") as f:
            problems.check(f.read() == bmp, "%s: %s differs from the source" % (label, icon))

    with open(os.path.join(source_dir, "data", "tarnwick.1"), "rb") as f:
        page = f.read()
    pages = [n for n in ("tarnwick.1.gz", "tarnwick.1") if os.path.isfile(under(os.path.join(man1, n)))]
    if problems.check(len(pages) == 1, "%s: manual pages in %s: %s" % (label, man1, pages)):
        path = under(os.path.join(man1, pages[0]))
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            problems.check(f.read() == page, "%s: %s is not data/tarnwick.1" % (label, path))

    if problems.check(os.path.isfile(under(theme_icon)), "%s: no %s" % (label, theme_icon)):
        with open(under(theme_icon), "rb") as f:
            problems.check(png_picture(f.read()) == bmp_picture(bmp),
                           "%s: %s is not the picture of veskal-256.bmp" % (label, theme_icon))
    problems.check(os.path.isfile(under(helper)) and os.access(under(helper), os.X_OK),
                   "%s: no executable %s" % (label, helper))

    for name, opener in (("copyright", open), ("changelog.gz", gzip.open)):
        path = os.path.join(doc, name)
        if problems.check(os.path.isfile(under(path)), "%s: no %s" % (label, path)):
            with opener(under(path), "rb") as f, \
                    open(os.path.join(source_dir, "data", name.replace(".gz", "")), "rb") as g:
                problems.check(f.read() == g.read(), "%s: %s is not the one in data/" % (label, path))

    if not problems.check(os.path.isfile(under(desktop)), "%s: no %s" % (label, desktop)):
        return None
    validate = subprocess.run(["desktop-file-validate", under(desktop)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
    problems.check(validate.returncode == 0 and not validate.stdout.strip(),
                   "%s: desktop-file-validate: %s" % (label, validate.stdout.decode(errors="replace")))
    entry = read_desktop_entry(under(desktop))
    expected = {"Type": "Application", "Name": "Tarnwick", "Terminal": "true",
                "Path": datadir, "Icon": "tarnwick"}
    for key, value in expected.items():
        problems.check(entry.get(key) == value, "%s: desktop entry has %s=%r, expected %r" % (
            label, key, entry.get(key), value))
    argv = exec_argv(entry.get("Exec", ""))
    problems.check(argv == [helper, binary], "%s: desktop entry runs %r, expected %r" % (
        label, argv, [helper, binary]))
    check_metainfo(problems, label, under(metainfo), os.path.basename(desktop))
    return entry


def check_metainfo(problems, label, path, desktop_id):
    """The AppStream entry validates without errors or warnings (notes of
    the kind "I:" and "P:" are allowed), is named after its component id and
    launches the desktop entry."""
    if not problems.check(os.path.isfile(path), "%s: no %s" % (label, path)):
        return
    validate = subprocess.run(["appstreamcli", "validate", "--no-net", path], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
    out = validate.stdout.decode(errors="replace")
    problems.check(validate.returncode == 0 and not re.search(r"^[EW]: ", out, re.M),
                   "%s: appstreamcli validate: %s" % (label, out))
    root = ElementTree.parse(path).getroot()
    cid = root.findtext("id")
    problems.check(os.path.basename(path) == "%s.metainfo.xml" % cid,
                   "%s: %s does not hold the component %s" % (label, path, cid))
    launchables = [(l.get("type"), l.text) for l in root.findall("launchable")]
    problems.check(launchables == [("desktop-id", desktop_id)],
                   "%s: the AppStream entry launches %r, expected %s" % (label, launchables, desktop_id))


def start_xvfb(options=()):
    """An Xvfb on a display that it picks itself, with further options;
    (process, DISPLAY)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"]
        + list(options),
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    # Xvfb writes the display number once it accepts connections.
    number = b""
    deadline = time.monotonic() + RUN_LIMIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([r], [], [], 1)[0]:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        raise Failed("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


class Reader(threading.Thread):
    """Collects a stream as it comes."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.data, self.lock = stream, b"", threading.Lock()
        self.start()

    def run(self):
        for chunk in iter(lambda: self.stream.read1(4096), b""):
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")


def wait_for(what, ready, program, limit=RUN_LIMIT, pause=0.2):
    """Polls ready() until it gives a value; Failed if the program ends first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = ready()
        if value:
            return value
        if program.poll() is not None:
            raise Failed("the program ended with %d while waiting for %s" % (program.returncode, what))
        time.sleep(pause)
    raise Failed("no %s within %d s" % (what, limit))


def window_icon(window, env):
    """The window's _NET_WM_ICON as (width, height, [ARGB, ...]), or None."""
    # Unless told otherwise, xprop reads only the start of a long property.
    out = subprocess.run(["xprop", "-len", str(1 << 24), "-id", window,
                          "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         timeout=RUN_LIMIT).stdout.decode()
    _, sep, values = out.partition("=")
    numbers = [int(v) for v in values.replace(",", " ").split()] if sep else []
    if len(numbers) < 2 or len(numbers) < 2 + numbers[0] * numbers[1]:
        return None
    w, h = numbers[0], numbers[1]
    return w, h, numbers[2:2 + w * h]


# ----------------------------------------------------------------------------
# The package installed on this machine (as root)

INSTALLED = "/usr/bin/tarnwick"
INSTALLED_DATA = "/usr/share/tarnwick"
SYSTEM_TOOLS = ["apt-get", "dpkg-query", "dpkg-statoverride", "getcap", "setpriv", "nsenter",
                "unshare", "ip", "useradd", "usermod", "userdel"]
# Two tests that change the machine (for instance those of two builds run
# side by side) must not install and purge the package, or add users, at the
# same time.
MACHINE_LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir(),
                            "tarnwick-install-test.lock")

# Sends the frames given on standard input, one hexadecimal line each, on lo,
# and answers each with "sent". Runs inside the program's network namespace.
SENDER = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("lo", 0))
for line in sys.stdin:
    s.send(bytes.fromhex(line))
    print("sent", flush=True)
"""


def frame(key):
    """A 60-byte IPv4 frame whose bytes 36 and 37 hold key. The rest is zero,
    so the IP header has version 0 and the kernel drops the frame without an
    answer: lo carries exactly what the test sends."""
    f = bytearray(60)
    f[12:14] = b"\x08\x00"
    f[36], f[37] = key & 0xFF, key >> 8
    return bytes(f)


class LoSender:
    """A sender of frames on lo in the network namespace of process pid."""

    def __init__(self, pid):
        self.proc = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % pid,
                                      sys.executable, "-c", SENDER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, key):
        self.proc.stdin.write(frame(key).hex().encode() + b"\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != b"sent\n":
            raise Failed("the sender on lo failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=RUN_LIMIT)


def machine_lock():
    """Takes the machine-wide lock of the tests that change the machine."""
    lock = open(MACHINE_LOCK, "w")
    deadline = time.monotonic() + BUILD_LIMIT
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                lock.close()
                raise Failed("another run held %s for %d s" % (MACHINE_LOCK, BUILD_LIMIT))
            time.sleep(1)


def package_status():
    """dpkg's state of the package tarnwick ("installed", "config-files", ...),
    or "" when dpkg does not know it."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "tarnwick"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=RUN_LIMIT)
    state = p.stdout.decode().strip() if p.returncode == 0 else ""
    return "" if state == "not-installed" else state


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y"] + list(args),
               limit=BUILD_LIMIT, env=env)


def as_user(name):
    """A command prefix that runs the command after it as user name, with the
    groups /etc/group gives the user, as after a login. setpriv keeps its own
    capabilities up to its exec, which would let it start a file the user may
    not; the shell it starts holds none and runs the program as the user."""
    return ["setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups", "--",
            "sh", "-c", 'exec "$0" "$@"']


def user_env(name, home, display):
    """A user's environment for the program: its own home, the test's X
    display, and the sanitizer options of this run, with any suppressions
    file copied to where the user may read it."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "USER": name, "LOGNAME": name,
           "DISPLAY": display}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if key in os.environ:
            def copy(m):
                path = os.path.join(home, os.path.basename(m.group(2)))
                shutil.copyfile(m.group(2), path)
                return m.group(1) + path
            env[key] = re.sub(r"(suppressions=)([^:]+)", copy, os.environ[key])
    return env


def proc_status(pid, tid=None):
    """The fields of /proc/PID/status, or of its thread tid, by name."""
    with open("/proc/%d/status" % pid if tid is None else "/proc/%d/task/%d/status" % (pid, tid)) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


# ----------------------------------------------------------------------------
# Traced runs of the installed program as a user

# The calls of the trace that open a file or make one.
OPENING = {"open", "openat", "openat2", "creat", "mkdir", "mkdirat"}
# "PID call(", the folder that a relative path starts from (strace -y), the
# path.
TRACE_LINE = re.compile(r'^\d+\s+(\w+)\((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')


class CookieXvfb:
    """An Xvfb that lets in only the clients that show its cookie, on a
    display that it picks itself. env() reaches it as root."""

    def __init__(self, folder):
        self.cookie, self.proc = os.urandom(16).hex(), None
        server = os.path.join(folder, "xvfb-server.auth")
        # The server takes every cookie in its file, whatever display it names.
        run(["xauth", "-q", "-f", server, "add", ":0", ".", self.cookie])
        self.proc, self.display = start_xvfb(["-auth", server, "-noreset"])
        self.client = os.path.join(folder, "xvfb-client.auth")
        self.add_cookie(self.client)

    def add_cookie(self, path):
        run(["xauth", "-q", "-f", path, "add", self.display, ".", self.cookie])

    def env(self):
        return {"PATH": "/usr/bin:/bin", "DISPLAY": self.display, "XAUTHORITY": self.client}

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def home_paths_opened(trace, home):
    """The paths inside home that a traced process opened or made, or tried
    to. Relative paths start from the folder strace names, or from home,
    where every traced process runs."""
    found = set()
    with open(trace, errors="replace") as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if m and m.group(1) in OPENING:
                path = os.path.normpath(os.path.join(m.group(2) or home, m.group(3)))
                if path == home or path.startswith(home + "/"):
                    # A cache's entries as one.
                    found.add(re.sub(r"(/mesa_shader_cache)/.+", r"\1/*", path))
    return found


def traced_program_pid(harness, tracer):
    """The pid of the installed program, once strace's child has become it."""
    def find():
        try:
            with open("/proc/%d/task/%d/children" % (tracer, tracer)) as f:
                for child in f.read().split():
                    if os.readlink("/proc/%s/exe" % child) == INSTALLED:
                        return int(child)
        except OSError:
            pass
        return None
    return harness.poll(find)


def window_icon_of(harness, xvfb, program):
    """The program's window and its icon as (width, height, [RGB, ...])."""
    window = harness.find_window(xvfb, program)
    icon = wait_for("_NET_WM_ICON", lambda: window_icon(window, xvfb.env()), program.proc)
    return window, (icon[0], icon[1], [v & 0xFFFFFF for v in icon[2]])


def traced_member_run(problems, harness, xvfb, member, home, trace, label, extra_env,
                      calls="%file"):
    """Runs the installed program as member from its home, traced by strace
    -f as root (whose tracing leaves the binary its capability) for the
    system calls named by calls (strace's trace= set), in a network
    namespace of its own: the frames sent on lo are counted. Gives the
    window's icon."""
    probe, key, frames = 0x0A0A, 0x911F, 2
    harness.BINARY = INSTALLED
    prefix = (["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               "strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=" + calls] + as_user(member))
    env = dict({"PATH": "/usr/bin:/bin", "HOME": home, "USER": member, "LOGNAME": member,
                "DISPLAY": xvfb.display, "LANG": "C.UTF-8"}, **extra_env)
    program = harness.Program(env=env, cwd=home, prefix=prefix)
    pid, sender, icon = None, None, None
    try:
        pid = traced_program_pid(harness, program.pid)
        if pid is None:
            program.fail("%s: strace never ran %s" % (label, INSTALLED))
        # From here on the program is signalled and found by its own pid.
        program.pid = pid
        window, icon = window_icon_of(harness, xvfb, program)
        names = program.listing()
        if "lo" not in names:
            program.fail("%s: lo is not listed" % label)
        program.answer("%d\n" % names["lo"])
        sender = LoSender(pid)

        def probe_shows():
            sender.send(probe)
            return harness.poll(lambda: harness.cell_colours(harness.grab(xvfb, window), probe)
                                != {harness.BLACK}, timeout=1.0)
        if not harness.poll(probe_shows):
            program.fail("%s: the probe's cell never lit up: the member does not capture" % label)
        for _ in range(frames):
            sender.send(key)
        if not harness.poll(lambda: harness.cell_colours(harness.grab(xvfb, window), key)
                            == {harness.GREY}):
            program.fail("%s: the cell of key %d never turned grey" % (label, key))
        program.terminate()
        problems.check(program.wait() == 0, "%s: the run ended with %s" % (
            label, program.proc.returncode) + program.describe())
        counts = harness.report_counts(program)
        problems.check(counts.get(key) == frames, "%s: the exit report counts %r, expected %d "
                       "under key %d" % (label, counts, frames, key) + program.describe())
    except AssertionError as e:
        problems.append(str(e))
    finally:
        if sender is not None:
            sender.close()
        if pid is not None and program.proc.poll() is None:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        program.kill()
    return icon

def check_group_rights(problems, label, binary, gid):
    """binary is root:tarnwick mode 0750 (never setuid) with cap_net_raw in
    its permitted set alone."""
    st = os.stat(binary)
    problems.check((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, gid, 0o750),
                   "%s: %s is uid %d gid %d mode %o, expected root:tarnwick 0750" % (
                       label, binary, st.st_uid, st.st_gid, st.st_mode & 0o7777))
    caps = run(["getcap", binary]).split()
    problems.check(caps == [binary, "cap_net_raw=p"],
                   "%s: getcap says %r" % (label, caps))


def links_libcap(binary):
    return "libcap.so.2" in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                       run(["readelf", "-d", binary]))


# What the package built without libcap says when it is installed.
NO_RIGHTS_POSTINST = ("tarnwick: built without libcap: /usr/bin/tarnwick gets no capture right; "
                      "only root can capture with it.")


# ----------------------------------------------------------------------------
# What a test changes on this machine


class MachineChanges:
    """The package a test installs and the users it adds; undo() takes them
    back (purge, userdel), also after a failure."""

    def __init__(self):
        self.installed, self.users = False, []

    def install(self, deb):
        """Installs the .deb with apt-get; gives apt-get's output. A package
        left half installed by a failed apt-get is purged by undo() too."""
        self.installed = True
        return apt_get("install", "--no-install-recommends", deb)

    def purge(self):
        apt_get("purge", "tarnwick")
        self.installed = False

    def add_user(self, name, groups=()):
        """A system user with a home of its own under the temporary folder,
        added to groups as the manual page tells users; gives the home."""
        home = os.path.join(tempfile.gettempdir(), name)
        run(["useradd", "--system", "--user-group", "--create-home", "--home-dir", home,
             "--shell", "/usr/sbin/nologin", name])
        self.users.append(name)
        for g in groups:
            run(["usermod", "-aG", g, name])  # as the manual page tells users
        return pwd.getpwnam(name).pw_dir

    def undo(self):
        try:
            if self.installed and package_status():
                self.purge()
        finally:
            for name in self.users:
                subprocess.run(["userdel", "--remove", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=RUN_LIMIT)
            self.users = []


def refuse_installed_package():
    """Failed if a package tarnwick is on this machine already."""
    if package_status():
        raise Failed("the package tarnwick is already on this machine (%s): remove it with "
                     "apt-get purge tarnwick to let this test install its own" % package_status())


def install_with_member(changes, deb, name):
    """The .deb installed on this machine and a user name in its group
    tarnwick, through changes; gives the member's home."""
    refuse_installed_package()
    changes.install(deb)
    return changes.add_user(name, ["tarnwick"])


def import_harness(source_dir):
    """The end-to-end tests' harness (an Xvfb of its own, the program with
    piped streams, reading the window back)."""
    sys.path.insert(0, os.path.join(source_dir, "tests", "e2e"))
    import harness
    return harness


def shared_deb(package_dir):
    """(the .deb, the folder it is unpacked in) that the test which packs it
    (make_deb.py, test_without_libcap.py) left in package_dir."""
    packages = os.path.join(package_dir or "", "packages")
    debs = sorted(n for n in os.listdir(packages) if n.endswith(".deb")) \
        if os.path.isdir(packages) else []
    if len(debs) != 1:
        raise Failed("%s holds %s, expected the one .deb packed for this test" % (packages, debs))
    return os.path.join(packages, debs[0]), os.path.join(package_dir, "unpacked")


# ----------------------------------------------------------------------------
# One test file's run


def main(doc, tools, body, passed, machine=False):
    """Runs body(problems, args, tmp) with a temporary folder of its own and
    prints each problem, or what passed. A test that changes the machine
    (machine=True) needs root and holds the machine lock while body runs.
    Exit status 77 (skipped) when a tool is missing or, for such a test,
    without root; 1 on a problem."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--package-dir", help="the folder of the .deb that the tests share")
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cpack", default="cpack")
    ap.add_argument("--cxx", default="c++", help="compiler for the test's marking library")
    ap.add_argument("--sanitize", default="", help="the build folder's TARNWICK_SANITIZE")
    args = ap.parse_args()

    tools = [{"cmake": args.cmake, "cpack": args.cpack}.get(t, t) for t in tools]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    if machine and os.geteuid() != 0:
        print("SKIP: not root: %s is not checked" % passed)
        return SKIP
    args.build_dir = os.path.abspath(args.build_dir)
    args.source_dir = os.path.abspath(args.source_dir)
    if args.package_dir:
        args.package_dir = os.path.abspath(args.package_dir)
    if not os.path.isfile(os.path.join(args.build_dir, "tarnwick")):
        print("FAIL: %s/tarnwick is not built" % args.build_dir)
        return 1

    problems = Problems()
    with tempfile.TemporaryDirectory(prefix="tarnwick-install-") as tmp:
        lock = None
        try:
            if machine:
                asked = time.monotonic()
                lock = machine_lock()
                # Told, not checked: the wait counts in the test's time.
                print("the machine lock was free after %.0f s" % (time.monotonic() - asked),
                      flush=True)
            body(problems, args, tmp)
        except (Failed, subprocess.TimeoutExpired) as e:
            problems.append(str(e))
        finally:
            if lock is not None:
                lock.close()

    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    print("PASS: %s as expected" % passed)
    return 0
