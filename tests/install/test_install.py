#!/usr/bin/env python3
"""Installs Tarnwick the way a user would and checks what lands where.

1. `cmake --install` into a temporary prefix, and `cpack` into a temporary
   folder; the .deb is unpacked with `dpkg -x` and its control fields are
   read with `dpkg -I`.
2. Both trees hold the binary, the window icon, the theme icon (a PNG of the
   same picture), the manual page, the copyright file and changelog, and a
   valid desktop entry that starts the binary in a terminal from the window
   icon's folder, through the helper that keeps the terminal open, and a
   valid AppStream entry that launches that desktop entry; the package's
   Depends names, itself or through a name it provides, each package that
   gives this system the SDL 1.2, libpcap and libcap libraries the binary
   loads, its Description keeps the ";" of its text, and lintian finds no
   error in it.
3. The installed program is started the way its desktop entry says, under an
   Xvfb of its own. With standard input at its end it opens its window, asks
   for an interface and ends with status 1, saying nothing on standard error.
   Started again with an open pipe as standard input, its window gets the
   icon bitmap from the working directory as _NET_WM_ICON; after an invalid
   answer the program ends with status 1 and the helper waits for Enter.
4. As root, the .deb is installed with apt-get on this machine. The binary is
   then root:tarnwick mode 0750 with cap_net_raw=p, an override records owner
   and mode, and tarnwick is a system group. A temporary user in that group
   runs the installed program in a private network namespace and captures on
   lo without root, with SDL_DYNAMIC_API naming a library that the test
   builds: the library leaves no mark (run by root, where the environment is
   left alone, it does), and while the program captures no thread has an
   effective capability and none of the program's own four a permitted one.
   The member also runs it from a home that holds a ~/.XCompose including a
   second file, a ~/.drirc and a veskal-256.bmp of another picture, traced
   with strace -f, on the OpenGL path and, against an Xvfb that wants the
   cookie of ~/.Xauthority, on the software path: no file of the home is
   opened but the authority file, no Mesa shader cache is made there, the
   frames are counted, and the window's icon is the installed one (root,
   started there, takes the home's).
   A temporary user outside the group may not run it. Purging the package
   leaves neither the files nor the override behind. A plain install
   configured with TARNWICK_CAPTURE_GROUP=tarnwick gives its binary the same
   rights. Without root this part is skipped, and so is the whole test (77)
   if nothing else failed.
5. Without libcap, as a packager without libcap-dev would build (pkg-config
   finds every module but libcap): configuring stops and names libcap-dev
   and TARNWICK_LIBCAP=OFF; with that option, TARNWICK_SETCAP and
   TARNWICK_CAPTURE_GROUP are refused; without them the program builds
   without libcap, its install says it has no capture right, and its .deb
   says so in its description and its postinst and, installed as root,
   grants none. One build folder reconfigured with libcap, without and with
   it again builds each time.

Exits with 77 (skipped) when a tool it needs is missing. Standard library only.
"""
import argparse
import fcntl
import grp
import gzip
import json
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


def dependency_names(depends):
    """Package names in a Depends field, alternatives included."""
    names = set()
    for item in depends.split(","):
        for alt in item.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


def provided_names(package):
    """The package names that an installed package provides."""
    return dependency_names(run(["dpkg-query", "-W", "-f=${Provides}", package]))


def library_owners(binary, sonames):
    """soname -> the package that holds the file the loader finds for it."""
    owners = {}
    for line in run(["ldd", binary]).splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if not m or m.group(1) not in sonames:
            continue
        # dpkg knows the file by its own path; with /lib merged into /usr/lib
        # the loader may name the other one (libcap2 ships in /lib, libpcap
        # in /usr/lib). Try the path the loader names, then the one with its
        # folder resolved; not the library's own link, which belongs to the
        # package that ships it.
        resolved = os.path.join(os.path.realpath(os.path.dirname(m.group(2))),
                                os.path.basename(m.group(2)))
        for path in dict.fromkeys((m.group(2), resolved)):
            found = subprocess.run(["dpkg", "-S", path], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=RUN_LIMIT)
            if found.returncode == 0:
                owners[m.group(1)] = found.stdout.decode().split(":", 1)[0]
                break
        else:
            raise Failed("dpkg knows no package that holds %s" % m.group(2))
    return owners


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


def run_program(problems, entry, env, bmp):
    """Starts the installed program as its desktop entry says, twice."""
    argv, cwd = exec_argv(entry["Exec"]), entry["Path"]

    # Standard input at its end: the dialogue gets no answer.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise Failed("without input the program did not end:\n" + out.decode(errors="replace"))
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    problems.check(p.returncode == 1, "without input: status %d, expected 1" % p.returncode)
    problems.check(err == "", "without input: standard error %r" % err)
    for line in ("SDL_SetVideoMode() called successfully.\n", "Please select an interface: \n",
                 "Select one of the above interfaces: \n"):
        problems.check(line in out, "without input: no %r in:\n%s" % (line, out))

    # An open pipe: the program waits in the dialogue with its window open.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Reader(p.stdout), Reader(p.stderr)
    search = None
    try:
        wait_for("question", lambda: "Please select an interface: \n" in out.text(), p)
        search = subprocess.Popen(["xdotool", "search", "--sync", "--name", "^Tarnwick$"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wait_for("window named Tarnwick", lambda: search.poll() is not None, p)
        windows = search.stdout.read().decode().split()
        if not problems.check(windows, "xdotool found no window named Tarnwick"):
            return
        # The icon is set just after the title: poll for it.
        icon = wait_for("_NET_WM_ICON", lambda: window_icon(windows[0], env), p)
        width, height, pixels = bmp_picture(bmp)
        problems.check(icon[:2] == (width, height), "window icon is %dx%d, the bitmap %dx%d" % (
            icon[0], icon[1], width, height))
        if pixels is not None and icon[:2] == (width, height):
            wrong = sum(1 for a, b in zip(icon[2], pixels) if a & 0xFFFFFF != b)
            problems.check(wrong == 0, "%d icon pixels differ from veskal-256.bmp" % wrong)

        # An answer out of range ends the program; the helper then keeps the
        # terminal until Enter is pressed, and ends with the program's status.
        p.stdin.write(b"0\n")
        p.stdin.flush()
        wait_for("the helper's closing line", lambda: "Press Enter" in out.text(), p)
        problems.check(p.poll() is None, "the helper did not wait for Enter")
        p.stdin.write(b"\n")
        p.stdin.close()
        try:
            p.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed("the helper did not end when Enter was pressed")
        out.join(RUN_LIMIT)
        err.join(RUN_LIMIT)
        problems.check(p.returncode == 1, "invalid answer: status %d, expected 1" % p.returncode)
        problems.check(err.text() == "", "invalid answer: standard error %r" % err.text())
        problems.check("Tarnwick has ended (status 1). Press Enter to close this window.\n"
                       in out.text(), "the helper's closing line is wrong:\n" + out.text())
    finally:
        for proc in (search, p):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()


# ----------------------------------------------------------------------------
# The package installed on this machine (as root)

INSTALLED = "/usr/bin/tarnwick"
INSTALLED_DATA = "/usr/share/tarnwick"
# Compiled by the test into a library for SDL_DYNAMIC_API. SDL loads it with
# dlopen, which runs its constructor; finding no SDL entry point in it, SDL
# unloads it and goes on with its own functions. The constructor leaves the
# status of the process that loaded it in MARK.
MARKER_SOURCE = r"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void Mark()
{
	int in = open("/proc/self/status", O_RDONLY);
	int out = open(MARK, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	char buf[4096];
	ssize_t n;
	while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, n) != n)
			break;
}
"""
SYSTEM_TOOLS = ["apt-get", "dpkg-query", "dpkg-statoverride", "getcap", "setpriv", "nsenter",
                "unshare", "ip", "useradd", "usermod", "userdel"]
# Two runs of this test (for instance of two builds) must not install and
# purge the package at the same time.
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
    """Takes the machine-wide lock of the installed-package part."""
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
            "sh", "-c", 'exec "$0"']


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


def build_marker(cxx, home):
    """The marking library, in home for its user to load; (library, mark)."""
    library, mark = os.path.join(home, "marker.so"), os.path.join(home, "marker.status")
    source = os.path.join(home, "marker.cpp")
    with open(source, "w") as f:
        f.write(MARKER_SOURCE)
    run([cxx, "-shared", "-fPIC", "-DMARK=%s" % json.dumps(mark), "-o", library, source],
        limit=BUILD_LIMIT)
    os.chmod(library, 0o755)
    return library, mark


def check_marker_loads_for_root(problems, marker, display):
    """Root is not in secure-execution mode: the library named in
    SDL_DYNAMIC_API loads, so its absence in the member's run means
    something."""
    library, mark = marker
    env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "DISPLAY": display,
           "SDL_DYNAMIC_API": library}
    subprocess.run([INSTALLED], cwd=INSTALLED_DATA, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_LIMIT)
    problems.check(os.path.isfile(mark), "run by root, the program did not load %s" % library)
    if os.path.lexists(mark):
        os.remove(mark)


def thread_table(pid):
    """(tid, name, permitted, effective) of every thread of pid, in the order
    of their creation."""
    threads = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            status = proc_status(pid, int(task))
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19])
        except FileNotFoundError:
            continue  # ended meanwhile
        threads.append((started, int(task), status["Name"], int(status["CapPrm"], 16),
                        int(status["CapEff"], 16)))
    return [t[1:] for t in sorted(threads)]


def check_thread_capabilities(problems, pid):
    """While the program captures: no thread has an effective capability, and
    the program's own four threads have no permitted one. They are the main
    thread and the last three created, which bear its name; the threads that
    SDL (and a sanitizer's runtime) start before the workers keep the
    permitted set they were born with."""
    threads = thread_table(pid)
    table = "".join("\n  %d %-16s CapPrm %016x CapEff %016x" % t for t in threads)
    problems.check(all(eff == 0 for _, _, _, eff in threads),
                   "while capturing, a thread has an effective capability:" + table)
    main = [t for t in threads if t[0] == pid]
    workers = [t for t in threads if t[0] != pid][-3:]
    own = main + workers
    problems.check(len(own) == 4 and all(t[1] == main[0][1] for t in own)
                   and all(prm == 0 for _, _, prm, _ in own),
                   "while capturing, the main thread and its three workers are not all "
                   "without a permitted capability:" + table)


def capture_as_member(problems, harness, xvfb, member, home, marker):
    """Runs the installed program as member in a network namespace of its own,
    with SDL_DYNAMIC_API naming the marking library, and has it capture
    frames on lo; the exit report must count them, the library must leave
    no mark, and no capability may be left where it is not needed."""
    probe, key, frames = 0x0A0A, 0x901F, 3
    library, mark = marker
    harness.BINARY = INSTALLED
    prefix = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + as_user(member)
    env = dict(user_env(member, home, xvfb.display), SDL_DYNAMIC_API=library)
    program = harness.Program(env=env, cwd=INSTALLED_DATA, prefix=prefix)
    sender = None
    try:
        window = harness.find_window(xvfb, program)
        names = program.listing()
        if "lo" not in names:
            program.fail("lo is not listed")
        program.answer("%d\n" % names["lo"])

        status = proc_status(program.pid)
        uid = pwd.getpwnam(member).pw_uid
        problems.check(status["Uid"].split() == [str(uid)] * 4,
                       "the member's run has user ids %s, expected %d" % (status["Uid"], uid))

        # The probe is sent until its cell lights up, which proves the capture
        # open; probes before that are lost.
        sender = LoSender(program.pid)

        def probe_shows():
            sender.send(probe)
            return harness.poll(lambda: harness.cell_colours(harness.grab(xvfb, window), probe)
                                != {harness.BLACK}, timeout=1.0)
        if not harness.poll(probe_shows):
            program.fail("the probe's cell never lit up: the member does not capture")
        check_thread_capabilities(problems, program.pid)
        for _ in range(frames):
            sender.send(key)
        if not harness.poll(lambda: harness.cell_colours(harness.grab(xvfb, window), key)
                            == {harness.GREY}):
            program.fail("the cell of key %d never turned grey" % key)

        program.terminate()
        problems.check(program.wait() == 0, "the member's run ended with %s" % program.proc.returncode)
        counts = harness.report_counts(program)
        problems.check(counts.get(key) == frames and counts.get(probe, 0) >= 1,
                       "the member's exit report counts %r, expected %d under key %d and the "
                       "probe %d" % (counts, frames, key, probe) + program.describe())
        problems.check(program.stderr() == "", "the member's run wrote on standard error:\n"
                       + program.stderr())
        problems.check(not os.path.lexists(mark), "the member's run loaded %s, which saw:\n%s" % (
            library, open(mark).read() if os.path.isfile(mark) else ""))
    except AssertionError as e:
        problems.append(str(e))
    finally:
        if sender is not None:
            sender.close()
        program.kill()


# ----------------------------------------------------------------------------
# What a privileged start reads of the caller's files

# The member's home offers what the libraries under SDL would read there: an
# Xlib compose file that includes a second one, a Mesa configuration file,
# and an icon bitmap of another picture than the installed one (the home is
# the working directory).
COMPOSE = 'include "%H/.XCompose-more"\n<Multi_key> <t> <w> : "T"\n'
COMPOSE_MORE = '<Multi_key> <k> <w> : "K"\n'
DRIRC = "<driconf>\n</driconf>\n"
# The calls of the trace that open a file or make one.
OPENING = {"open", "openat", "openat2", "creat", "mkdir", "mkdirat"}
# "PID call(", the folder that a relative path starts from (strace -y), the
# path.
TRACE_LINE = re.compile(r'^\d+\s+(\w+)\((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')
SYSTEM_TOOLS += ["strace", "xauth"]


def one_colour_bmp(colour):
    """A 16 by 16 uncompressed 24-bit Windows bitmap of one colour."""
    pixels = bytes((colour & 0xFF, colour >> 8 & 0xFF, colour >> 16)) * 16 * 16
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, 16, 16, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
            + pixels)


def plant_home(home, member):
    """Puts the files above into the member's home; gives the planted
    bitmap."""
    pw = pwd.getpwnam(member)
    bmp = one_colour_bmp(0xFF0000)
    for name, data in ((".XCompose", COMPOSE.encode()), (".XCompose-more", COMPOSE_MORE.encode()),
                       (".drirc", DRIRC.encode()), ("veskal-256.bmp", bmp)):
        path = os.path.join(home, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, pw.pw_uid, pw.pw_gid)
    return bmp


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


def traced_member_run(problems, harness, xvfb, member, home, trace, label, extra_env):
    """Runs the installed program as member from its home, traced by strace
    -f as root (whose tracing leaves the binary its capability), in a
    network namespace of its own: the frames sent on lo are counted. Gives
    the window's icon."""
    probe, key, frames = 0x0A0A, 0x911F, 2
    harness.BINARY = INSTALLED
    prefix = (["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               "strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=%file"] + as_user(member))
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


def check_callers_files(problems, harness, xvfb, member, home, tmp):
    """A member who starts the installed program from a home that offers
    files to the libraries under SDL: traced with strace -f, no process
    opens a file in the home but the X authority file, none makes a Mesa
    cache there, the frames sent are counted, and the window takes the
    installed icon; root, started in the same folder, takes the home's. On
    the OpenGL path with an Xvfb that lets every client in and no authority
    file in the home, then on the software path with an Xvfb that wants the
    cookie of ~/.Xauthority (found through HOME, as without the
    capability)."""
    planted = plant_home(home, member)
    with open(os.path.join(INSTALLED_DATA, "veskal-256.bmp"), "rb") as f:
        installed = bmp_picture(f.read())
    xauthority = os.path.join(home, ".Xauthority")
    cookie_xvfb = CookieXvfb(tmp)
    try:
        runs = (("the OpenGL path", "opengl", xvfb, {"SDL_RENDER_DRIVER": "opengl",
                                                     "SDL_FRAMEBUFFER_ACCELERATION": "1"}),
                ("the software path", "software", cookie_xvfb, {}))
        for label, name, server, extra_env in runs:
            shutil.rmtree(os.path.join(home, ".cache", "mesa_shader_cache"), ignore_errors=True)
            if server is cookie_xvfb:
                cookie_xvfb.add_cookie(xauthority)
                pw = pwd.getpwnam(member)
                os.chown(xauthority, pw.pw_uid, pw.pw_gid)
            trace = os.path.join(tmp, "trace-%s.log" % name)
            icon = traced_member_run(problems, harness, server, member, home, trace, label,
                                     extra_env)
            # ThreadSanitizer's runtime looks for the vDSO by its bare name,
            # which is relative to the working directory.
            allowed = {xauthority, os.path.join(home, "linux-vdso.so.1")}
            opened = sorted(home_paths_opened(trace, home) - allowed)
            problems.check(not opened, "%s: the member's run opened or made in its home: %s"
                           % (label, ", ".join(opened)))
            problems.check(not os.path.lexists(os.path.join(home, ".cache", "mesa_shader_cache")),
                           "%s: the member's run made a Mesa shader cache in its home" % label)
            if extra_env:
                with open(trace, errors="replace") as f:
                    problems.check(re.search(r'(_dri\.so|libgallium[^"]*)", .*\) = \d', f.read()),
                                   "%s: the run loaded no Mesa driver (trace %s)" % (label, trace))
            problems.check(icon is not None and icon == installed,
                           "%s: the member's window icon is not the installed veskal-256.bmp: "
                           "%s" % (label, icon and icon[:2]))

        # Root, from the same folder: the icon comes from the working directory.
        harness.BINARY = INSTALLED
        program = harness.Program(env=dict(xvfb.env(), HOME="/root"), cwd=home)
        try:
            icon = window_icon_of(harness, xvfb, program)[1]
            problems.check(icon == bmp_picture(planted), "root's window icon is not the "
                           "veskal-256.bmp of its working directory: %s" % (icon[:2],))
        except (AssertionError, Failed) as e:
            problems.append(str(e))
        finally:
            program.kill()
    finally:
        cookie_xvfb.stop()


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


def check_group_install(problems, cmake, source_dir, tmp, gid):
    """A plain install configured with TARNWICK_CAPTURE_GROUP=tarnwick gives
    the binary the package's rights."""
    build, prefix = os.path.join(tmp, "group-build"), os.path.join(tmp, "group-prefix")
    run([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_CAPTURE_GROUP=tarnwick"],
        limit=BUILD_LIMIT)
    run([cmake, "--build", build, "-j4", "--target", "tarnwick"], limit=BUILD_LIMIT)
    run([cmake, "--install", build, "--prefix", prefix], limit=BUILD_LIMIT)
    check_group_rights(problems, "cmake --install with TARNWICK_CAPTURE_GROUP",
                       os.path.join(prefix, "bin", "tarnwick"), gid)


def check_installed_package(problems, harness, deb, unpacked, source_dir, cmake, cxx, tmp):
    """Installs the .deb, checks rights and files, captures as a member of
    the group, is refused as an outsider, and purges the package."""
    if package_status():
        raise Failed("the package tarnwick is already on this machine (%s): remove it with "
                     "apt-get purge tarnwick to let this test install its own" % package_status())
    tag = os.getpid()
    member, outsider = "tnwk-member-%d" % tag, "tnwk-outsider-%d" % tag
    users, installed, xvfb = [], False, harness.Xvfb()
    try:
        apt_get("install", "--no-install-recommends", deb)
        installed = True
        check_tree(problems, "apt-get install", "/", "/usr", source_dir)

        try:
            group = grp.getgrnam("tarnwick")
        except KeyError:
            raise Failed("installing made no group tarnwick")
        problems.check(group.gr_gid < 1000, "tarnwick is no system group: gid %d" % group.gr_gid)
        check_group_rights(problems, "the package", INSTALLED, group.gr_gid)
        override = run(["dpkg-statoverride", "--list", INSTALLED]).split()
        problems.check(override == ["root", "tarnwick", "750", INSTALLED],
                       "the override is %r" % override)

        for name, groups in ((member, ["tarnwick"]), (outsider, [])):
            home = os.path.join(tempfile.gettempdir(), name)
            run(["useradd", "--system", "--user-group", "--create-home", "--home-dir", home,
                 "--shell", "/usr/sbin/nologin", name])
            users.append(name)
            for g in groups:
                run(["usermod", "-aG", g, name])  # as the manual page tells users
        check_group_install(problems, cmake, source_dir, tmp, group.gr_gid)
        xvfb.start()
        home = pwd.getpwnam(member).pw_dir
        marker = build_marker(cxx, home)
        check_marker_loads_for_root(problems, marker, xvfb.display)
        capture_as_member(problems, harness, xvfb, member, home, marker)
        check_callers_files(problems, harness, xvfb, member, home, tmp)

        home = pwd.getpwnam(outsider).pw_dir
        p = subprocess.run(as_user(outsider) + [INSTALLED], cwd=INSTALLED_DATA,
                           env=user_env(outsider, home, xvfb.display), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT)
        err = p.stderr.decode(errors="replace")
        problems.check(p.returncode == 126 and "Permission denied" in err and not p.stdout,
                       "a user outside the group: status %d, stdout %r, stderr %r" % (
                           p.returncode, p.stdout, err))

        apt_get("purge", "tarnwick")
        installed = False
        problems.check(package_status() == "", "after purge dpkg still has tarnwick: %s" % package_status())
        left = [path for path in (os.path.join("/", os.path.relpath(os.path.join(d, n), unpacked))
                                  for d, _, names in os.walk(unpacked) for n in names)
                if os.path.lexists(path)]
        left += [d for d in (INSTALLED_DATA, "/usr/share/doc/tarnwick") if os.path.lexists(d)]
        problems.check(not left, "after purge these are left: %s" % left)
        override = subprocess.run(["dpkg-statoverride", "--list", INSTALLED], stdout=subprocess.PIPE,
                                  timeout=RUN_LIMIT).stdout.decode().strip()
        problems.check(override == "", "after purge the override is left: %r" % override)
    finally:
        xvfb.stop()
        if installed:
            apt_get("purge", "tarnwick")
        for name in users:
            subprocess.run(["userdel", "--remove", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=RUN_LIMIT)


# ----------------------------------------------------------------------------
# Builds without libcap

# What a user is told (CMake rewraps messages: compare with blanks squeezed).
NO_LIBCAP_MESSAGE = "libcap not found (package libcap-dev)"
NO_LIBCAP_OPTION = "configure with -DTARNWICK_LIBCAP=OFF"
GRANT_REFUSED = "%s refused: this build has TARNWICK_LIBCAP=OFF"
NO_RIGHTS_INSTALL = "Capture rights: none, built without libcap: only root can capture"
NO_RIGHTS_PACKAGE = "grants no capture right: only root can capture with it."
NO_RIGHTS_POSTINST = ("tarnwick: built without libcap: /usr/bin/tarnwick gets no capture right; "
                      "only root can capture with it.")


def squeezed(text):
    return " ".join(text.split())


def without_libcap_env(tmp):
    """The environment of a packager without libcap-dev: pkg-config finds
    every module of this system but libcap."""
    folder = os.path.join(tmp, "pkgconfig-without-libcap")
    os.makedirs(folder, exist_ok=True)
    for d in run(["pkg-config", "--variable", "pc_path", "pkg-config"]).strip().split(":"):
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            link = os.path.join(folder, name)
            if name.endswith(".pc") and name != "libcap.pc" and not os.path.lexists(link):
                os.symlink(os.path.join(d, name), link)
    env = dict(os.environ, PKG_CONFIG_LIBDIR=folder)
    env.pop("PKG_CONFIG_PATH", None)
    return env


def configure_refused(cmake, source_dir, build, options, env):
    """The output of a configure step that must fail; Failed if it works."""
    p = subprocess.run([cmake, "-S", source_dir, "-B", build] + options, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=BUILD_LIMIT, env=env)
    out = p.stdout.decode(errors="replace")
    if p.returncode == 0:
        raise Failed("configuring with %s worked:\n%s" % (options, out))
    return out


def links_libcap(binary):
    return "libcap.so.2" in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                       run(["readelf", "-d", binary]))


def check_builds_without_libcap(problems, cmake, cpack, source_dir, tmp):
    """As a packager without libcap-dev: configuring stops and names libcap
    and the option that does without it; with that option, each grant of a
    capture right is refused; without a grant the program builds, links no
    libcap, says at install that it has no capture right, and packs into a
    .deb that grants none and says so. Returns that .deb, or None."""
    env = without_libcap_env(tmp)
    try:
        out = configure_refused(cmake, source_dir, os.path.join(tmp, "nolibcap-default"), [], env)
        problems.check(NO_LIBCAP_MESSAGE in squeezed(out) and NO_LIBCAP_OPTION in squeezed(out),
                       "configured without libcap, the message names neither libcap-dev nor "
                       "TARNWICK_LIBCAP=OFF:\n" + out)
        for i, grant in enumerate(("TARNWICK_SETCAP=ON", "TARNWICK_CAPTURE_GROUP=tarnwick")):
            out = configure_refused(cmake, source_dir, os.path.join(tmp, "nolibcap-grant-%d" % i),
                                    ["-DTARNWICK_LIBCAP=OFF", "-D" + grant], env)
            problems.check(GRANT_REFUSED % grant in squeezed(out),
                           "with TARNWICK_LIBCAP=OFF, %s is not refused as expected:\n%s" % (grant, out))

        build, prefix = os.path.join(tmp, "nolibcap-build"), os.path.join(tmp, "nolibcap-prefix")
        run([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_LIBCAP=OFF"], limit=BUILD_LIMIT, env=env)
        run([cmake, "--build", build, "-j4", "--target", "tarnwick"], limit=BUILD_LIMIT, env=env)
        out = run([cmake, "--install", build, "--prefix", prefix], limit=BUILD_LIMIT, env=env)
        problems.check(NO_RIGHTS_INSTALL in out,
                       "cmake --install without libcap does not say %r:\n%s" % (NO_RIGHTS_INSTALL, out))
        problems.check(not links_libcap(os.path.join(prefix, "bin", "tarnwick")),
                       "built with TARNWICK_LIBCAP=OFF, the binary links libcap")

        packages = os.path.join(tmp, "nolibcap-packages")
        run([cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", packages],
            limit=BUILD_LIMIT, cwd=build, env=env)
        debs = [os.path.join(packages, n) for n in os.listdir(packages) if n.endswith(".deb")]
        if not problems.check(len(debs) == 1, "cpack without libcap made %s" % debs):
            return None
        description = squeezed(control_fields(debs[0]).get("Description", ""))
        problems.check(NO_RIGHTS_PACKAGE in description and "group tarnwick" not in description,
                       "the .deb without libcap does not say that it grants no right: " + description)
        postinst = run(["dpkg", "-I", debs[0], "postinst"])
        problems.check(NO_RIGHTS_POSTINST in postinst and "setcap" not in postinst
                       and "statoverride" not in postinst,
                       "the postinst without libcap:\n" + postinst)
        return debs[0]
    except (Failed, subprocess.TimeoutExpired) as e:
        problems.append("without libcap: %s" % e)
        return None


def check_reconfigure(problems, cmake, source_dir, tmp):
    """One build folder configured with libcap, without, and with it again
    builds each time, and links libcap exactly when it is on."""
    build = os.path.join(tmp, "reconfigure-build")
    try:
        for value in ("ON", "OFF", "ON"):
            run([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_LIBCAP=" + value],
                limit=BUILD_LIMIT)
            run([cmake, "--build", build, "-j4", "--target", "tarnwick"], limit=BUILD_LIMIT)
            problems.check(links_libcap(os.path.join(build, "tarnwick")) == (value == "ON"),
                           "reconfigured with TARNWICK_LIBCAP=%s, the binary %s libcap" % (
                               value, "does not link" if value == "ON" else "links"))
    except (Failed, subprocess.TimeoutExpired) as e:
        problems.append("reconfiguring TARNWICK_LIBCAP ON, OFF, ON: %s" % e)


def check_package_without_libcap(problems, deb):
    """As root: the package built without libcap installs with apt, says in
    its postinst that it grants no capture right, and grants none: a plain
    root:root 0755 binary with no file capability and no override."""
    if package_status():
        raise Failed("the package tarnwick is already on this machine (%s)" % package_status())
    installed = False
    try:
        out = apt_get("install", "--no-install-recommends", deb)
        installed = True
        problems.check(NO_RIGHTS_POSTINST in out,
                       "installing the package without libcap does not say %r:\n%s" % (
                           NO_RIGHTS_POSTINST, out))
        st = os.stat(INSTALLED)
        problems.check((st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, 0o755),
                       "without libcap, %s is uid %d gid %d mode %o, expected root:root 0755" % (
                           INSTALLED, st.st_uid, st.st_gid, st.st_mode & 0o7777))
        caps = run(["getcap", INSTALLED]).strip()
        problems.check(caps == "", "without libcap, getcap says %r" % caps)
        override = subprocess.run(["dpkg-statoverride", "--list", INSTALLED], stdout=subprocess.PIPE,
                                  timeout=RUN_LIMIT).stdout.decode().strip()
        problems.check(override == "", "without libcap, the package set an override: %r" % override)
    finally:
        if installed:
            apt_get("purge", "tarnwick")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cpack", default="cpack")
    ap.add_argument("--cxx", default="c++", help="compiler for the test's marking library")
    args = ap.parse_args()

    tools = [args.cmake, args.cpack, "dpkg", "dpkg-shlibdeps", "ldd", "readelf", "Xvfb", "xdotool",
             "xprop", "lintian", "desktop-file-validate", "appstreamcli"]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    build_dir = os.path.abspath(args.build_dir)
    source_dir = os.path.abspath(args.source_dir)
    if not os.path.isfile(os.path.join(build_dir, "tarnwick")):
        print("FAIL: %s/tarnwick is not built" % build_dir)
        return 1

    problems = Problems()
    xvfb, skipped = None, None
    with tempfile.TemporaryDirectory(prefix="tarnwick-install-") as tmp:
        try:
            prefix = os.path.join(tmp, "prefix")
            run([args.cmake, "--install", build_dir, "--prefix", prefix], limit=BUILD_LIMIT)
            entry = check_tree(problems, "cmake --install", prefix, prefix, source_dir)

            packages = os.path.join(tmp, "packages")
            run([args.cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                 "-B", packages], limit=BUILD_LIMIT, cwd=build_dir)
            debs = [n for n in os.listdir(packages) if n.endswith(".deb")]
            if not problems.check(len(debs) == 1, "cpack made %s, expected one .deb" % debs):
                raise Failed("no package to look into")
            deb = os.path.join(packages, debs[0])
            unpacked = os.path.join(tmp, "unpacked")
            run(["dpkg", "-x", deb, unpacked])
            check_tree(problems, "the .deb", unpacked, "/usr", source_dir)
            outside = [n for n in os.listdir(unpacked) if n != "usr"]
            problems.check(not outside, "the .deb holds %s outside /usr" % outside)

            fields = control_fields(deb)
            arch = run(["dpkg", "--print-architecture"]).strip()
            for key, value in (("Package", "tarnwick"), ("Section", "net"), ("Architecture", arch)):
                problems.check(fields.get(key) == value, "the .deb has %s: %r, expected %r" % (
                    key, fields.get(key), value))
            problems.check(fields.get("Maintainer"), "the .deb names no Maintainer")
            with open(os.path.join(source_dir, "data", "changelog"), encoding="utf-8") as f:
                latest = re.match(r"tarnwick \((\S+)\)", f.readline())
            problems.check(latest and latest.group(1) == fields.get("Version"),
                           "the changelog's latest entry is not version %s" % fields.get("Version"))
            lint = subprocess.run(["lintian", deb], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=BUILD_LIMIT)
            lint_out = lint.stdout.decode(errors="replace")
            problems.check(lint.returncode == 0 and not re.search(r"^E: ", lint_out, re.M),
                           "lintian finds errors:\n" + lint_out)
            problems.check(fields.get("Description"), "the .deb has no Description")
            # A ";" in the text is kept, not taken as a list separator.
            if links_libcap(os.path.join(prefix, "bin", "tarnwick")):
                problems.check("group tarnwick may run it;\nthey capture" in fields.get(
                    "Description", ""), "the .deb's Description lost its \";\":\n%s" % (
                        fields.get("Description")))
            depends = dependency_names(fields.get("Depends", ""))
            # libcap only in a build that found it (ldd also lists it as a
            # library of libpcap's own).
            installed_binary = os.path.join(prefix, "bin", "tarnwick")
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                run(["readelf", "-d", installed_binary]))
            owners = library_owners(installed_binary, [n for n in (
                "libSDL-1.2.so.0", "libpcap.so.0.8", "libcap.so.2") if n in needed])
            problems.check({"libSDL-1.2.so.0", "libpcap.so.0.8"} <= set(owners),
                           "ldd does not resolve both libraries: %s" % owners)
            for soname, owner in owners.items():
                names = {owner} | provided_names(owner)
                problems.check(names & depends, "%s comes from %s, which Depends (%s) names neither "
                               "itself nor through what it provides (%s)" % (
                                   soname, owner, fields.get("Depends"), ", ".join(sorted(names))))

            if entry is not None:
                xvfb, display = start_xvfb()
                env = dict(os.environ, DISPLAY=display)
                # No SDL variable: the program runs as a user starts it.
                for name in [k for k in env if k.startswith("SDL_")]:
                    del env[name]
                with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
                    run_program(problems, entry, env, f.read())
            nolibcap_deb = check_builds_without_libcap(problems, args.cmake, args.cpack,
                                                       source_dir, tmp)
            check_reconfigure(problems, args.cmake, source_dir, tmp)

            missing = [t for t in SYSTEM_TOOLS if shutil.which(t) is None]
            if os.geteuid() != 0:
                skipped = "not root"
            elif missing:
                skipped = "missing " + ", ".join(missing)
            else:
                sys.path.insert(0, os.path.join(source_dir, "tests", "e2e"))
                import harness
                lock = machine_lock()
                try:
                    check_installed_package(problems, harness, deb, unpacked, source_dir,
                                            args.cmake, args.cxx, tmp)
                    if nolibcap_deb:
                        check_package_without_libcap(problems, nolibcap_deb)
                finally:
                    lock.close()
        except (Failed, subprocess.TimeoutExpired) as e:
            problems.append(str(e))
        finally:
            if xvfb is not None:
                xvfb.terminate()
                try:
                    xvfb.wait(timeout=RUN_LIMIT)
                except subprocess.TimeoutExpired:
                    xvfb.kill()
                    xvfb.wait()

    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    if skipped:
        print("SKIP: installed tree, package and installed program as expected; the package "
              "was not installed on this machine (%s)" % skipped)
        return SKIP
    print("PASS: installed tree, package, installed program and the package on this machine "
          "as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
