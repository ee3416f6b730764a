"""What two or more of Tarnwick's install tests share.

Each test file in this folder checks one theme of the installation and is a
ctest entry of its own, install_NAME for test_NAME.py; what serves one test
lives in that test.

Here: the checks of an installed tree, the .deb's control fields and
whether a binary links libcap, a copy of the source tree, the machine lock
and the package installed and purged, dpkg's override of the installed
binary, temporary users, and a member's run of the installed program;
main() runs a test file. The jobs that every test shares (an X server,
running a tool, reading the console, waiting, frames, /proc, the capture
scenario) come from tests/support, which importing this module puts on
sys.path, as it puts tests/e2e for harness.Program. A test file imports
this module by path. Standard library only.
"""
import argparse
import collections
import fcntl
import grp
import gzip
import os
import pwd
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import netns  # noqa: E402
import procfs  # noqa: E402
from frames import frame  # noqa: E402
from harness import Program  # noqa: E402
from processes import run_tool, stop  # noqa: E402
from scenario import PROBE, answer_with, expected_tail, probe_count, send_and_paint  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402
from window import bmp_picture, find_window, window_icon  # noqa: E402

SKIP = 77
# A build, an install or apt-get, and the wait for the machine lock: generous,
# since machines may have 2 cores shared with other runs. It bounds a wait; it
# is not measured. Anything else waits up to waiting.DEADLINE.
BUILD_LIMIT = 1200

INSTALLED = "/usr/bin/tarnwick"
INSTALLED_DATA = "/usr/share/tarnwick"
# What the tests that change this machine need.
SYSTEM_TOOLS = ["apt-get", "dpkg-query", "dpkg-statoverride", "getcap", "setpriv", "nsenter",
                "unshare", "ip", "useradd", "usermod", "userdel"]

# What the package built without libcap says when it is installed.
NO_RIGHTS_POSTINST = ("tarnwick: built without libcap: /usr/bin/tarnwick gets no capture right; "
                      "only root can capture with it.")


class Problems(list):
    """The failed checks of a test file's run, as messages; a failure that
    ends the run is an AssertionError instead."""

    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok


# ----------------------------------------------------------------------------
# An installed tree and the .deb

DESKTOP_GROUP = "[Desktop Entry]"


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

    report = os.path.join(prefix, "bin", "tarnwick-report")
    for program in (binary, report):
        if problems.check(os.path.isfile(under(program)) and os.access(under(program), os.X_OK),
                          "%s: no executable %s" % (label, program)):
            with open(under(program), "rb") as f:
                problems.check(f.read(4) == b"\x7fELF", "%s: %s is no ELF file" % (label, program))
    if os.access(under(report), os.X_OK):
        usage = subprocess.run([under(report), "-h"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=DEADLINE)
        problems.check(usage.returncode == 0 and usage.stdout.startswith(b"usage: tarnwick-report")
                       and not usage.stderr,
                       "%s: %s -h: status %d, stdout %r, stderr %r" % (
                           label, report, usage.returncode, usage.stdout, usage.stderr))

    with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
        bmp = f.read()
    if problems.check(os.path.isfile(under(icon)), "%s: no icon %s" % (label, icon)):
        with open(under(icon), "rb") as f:
            problems.check(f.read() == bmp, "%s: %s differs from the source" % (label, icon))

    for source_page in ("tarnwick.1", "tarnwick-report.1"):
        with open(os.path.join(source_dir, "data", source_page), "rb") as f:
            page = f.read()
        pages = [n for n in (source_page + ".gz", source_page)
                 if os.path.isfile(under(os.path.join(man1, n)))]
        if problems.check(len(pages) == 1, "%s: manual pages %s in %s: %s" % (
                label, source_page, man1, pages)):
            path = under(os.path.join(man1, pages[0]))
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rb") as f:
                problems.check(f.read() == page, "%s: %s is not data/%s" % (label, path, source_page))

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
                              stderr=subprocess.STDOUT, timeout=DEADLINE)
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
                              stderr=subprocess.STDOUT, timeout=DEADLINE)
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


def control_fields(deb):
    """The control fields of a .deb, by name."""
    fields, name = {}, None
    for line in run_tool(["dpkg", "-I", deb, "control"]).splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def links_libcap(binary):
    """Whether binary needs libcap."""
    return "libcap.so.2" in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                                       run_tool(["readelf", "-d", binary]))


def file_capabilities(path):
    """What getcap says of path after its name: "" for none."""
    return run_tool(["getcap", path]).strip()[len(path):].strip()


def check_binary_rights(problems, label, binary, owner, group, mode, caps):
    """binary belongs to owner:group with mode (a number: 0o750 ...; so no
    setuid bit unless given) and carries exactly the file capabilities caps,
    as getcap writes them ("" for none)."""
    st = os.stat(binary)

    def name(lookup, number):
        try:
            return lookup(number)[0]
        except KeyError:
            return str(number)
    found = (name(pwd.getpwuid, st.st_uid), name(grp.getgrgid, st.st_gid), st.st_mode & 0o7777)
    problems.check(found == (owner, group, mode), "%s: %s is %s:%s mode %04o, expected %s:%s %04o"
                   % ((label, binary) + found + (owner, group, mode)))
    got = file_capabilities(binary)
    problems.check(got == caps, "%s: %s carries the file capabilities %r, expected %r"
                   % (label, binary, got, caps))


def shared_deb(package_dir):
    """(the .deb, the folder it is unpacked in) that the test which packs it
    (install_deb, install_without_libcap) left in package_dir."""
    packages = os.path.join(package_dir or "", "packages")
    debs = sorted(n for n in os.listdir(packages) if n.endswith(".deb")) \
        if os.path.isdir(packages) else []
    if len(debs) != 1:
        raise AssertionError("%s holds %s, expected the one .deb packed for this test"
                             % (packages, debs))
    return os.path.join(packages, debs[0]), os.path.join(package_dir, "unpacked")


# ----------------------------------------------------------------------------
# A copy of the source tree


def git_env(env):
    """env without GIT_DIR and the like, which would point git elsewhere."""
    return {k: v for k, v in env.items() if not k.startswith("GIT_")}


def source_files(source, git=None, env=None):
    """The source's files, relative to it, without any build folder (one
    that holds a CMakeCache.txt, wherever it is, or named build*): those git
    would commit (tracked and not ignored) when git is given and the source
    is the top of a git work tree, else every file outside .git and
    Python's caches. A build folder inside the tree is left out either way:
    the tests write into it while a copy is made."""
    env = git_env(os.environ if env is None else env)
    shown = subprocess.run([git, "-C", source, "rev-parse", "--show-toplevel"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env, timeout=DEADLINE) if git else None
    if shown is not None and shown.returncode == 0 and \
            os.path.realpath(shown.stdout.decode().strip()) == os.path.realpath(source):
        out = run_tool([git, "-C", source, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard"], env=env)
        listed = [p for p in set(out.split("\0")) if p and os.path.isfile(os.path.join(source, p))]
    else:
        listed = []
        for top, dirs, names in os.walk(source):
            dirs[:] = [d for d in dirs if d not in (".git", "__pycache__")]
            listed += [os.path.relpath(os.path.join(top, n), source) for n in names
                       if n != ".git" and not n.endswith(".pyc")]
    build_folder = {}

    def in_build_folder(rel):
        folder = os.path.dirname(rel)
        while folder:
            if folder not in build_folder:
                build_folder[folder] = os.path.basename(folder).startswith("build") or \
                    os.path.isfile(os.path.join(source, folder, "CMakeCache.txt"))
            if build_folder[folder]:
                return True
            folder = os.path.dirname(folder)
        return False
    return sorted(p for p in listed if not in_build_folder(p))


def copy_source(source, dest, git=None, env=None):
    """Copies source_files(source, git, env) to dest, with their modes and
    times."""
    for rel in source_files(source, git, env):
        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
        shutil.copy2(os.path.join(source, rel), os.path.join(dest, rel))


# ----------------------------------------------------------------------------
# What a test changes on this machine (as root)

# Two tests that change the machine (for instance those of two builds run
# side by side) must not install and purge the package, or add users, at the
# same time.
MACHINE_LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir(),
                            "tarnwick-install-test.lock")


def machine_lock():
    """Takes the machine-wide lock of the tests that change the machine."""
    lock = open(MACHINE_LOCK, "w")

    def taken():
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
    if not wait_for(taken, timeout=BUILD_LIMIT, interval=1):
        lock.close()
        raise AssertionError("another run held %s for %d s" % (MACHINE_LOCK, BUILD_LIMIT))
    return lock


def package_status():
    """dpkg's state of the package tarnwick ("installed", "config-files", ...),
    or "" when dpkg does not know it."""
    p = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "tarnwick"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=DEADLINE)
    state = p.stdout.decode().strip() if p.returncode == 0 else ""
    return "" if state == "not-installed" else state


def statoverride(path=INSTALLED):
    """The override that dpkg records for path, as (owner, group, octal
    mode), or None when there is none; AssertionError when dpkg-statoverride
    fails or lists anything but that one path."""
    p = subprocess.run(["dpkg-statoverride", "--list", path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=DEADLINE)
    lines = p.stdout.decode().splitlines()
    # Status 1 with nothing listed: no override.
    if p.returncode == 1 and not lines:
        return None
    if p.returncode != 0 or len(lines) != 1 or len(lines[0].split()) != 4 \
            or lines[0].split()[3] != path:
        raise AssertionError("dpkg-statoverride --list %s: status %d, %r %s" % (
            path, p.returncode, p.stdout.decode(), p.stderr.decode(errors="replace")))
    return tuple(lines[0].split()[:3])


def refuse_installed_package():
    """AssertionError if a package tarnwick is on this machine already."""
    if package_status():
        raise AssertionError("the package tarnwick is already on this machine (%s): remove it "
                             "with apt-get purge tarnwick to let this test install its own"
                             % package_status())


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return run_tool(["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y"] + list(args),
                    timeout=BUILD_LIMIT, env=env)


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
        run_tool(["useradd", "--system", "--user-group", "--create-home", "--home-dir", home,
                  "--shell", "/usr/sbin/nologin", name])
        self.users.append(name)
        for g in groups:
            run_tool(["usermod", "-aG", g, name])  # as the manual page tells users
        return pwd.getpwnam(name).pw_dir

    def undo(self):
        try:
            if self.installed and package_status():
                self.purge()
        finally:
            for name in self.users:
                subprocess.run(["userdel", "--remove", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=DEADLINE)
            self.users = []


# ----------------------------------------------------------------------------
# A user's run of the installed program


def as_user(name):
    """A command prefix that runs the command after it as user name, with the
    groups /etc/group gives the user, as after a login. setpriv keeps its own
    capabilities up to its exec, which would let it start a file the user may
    not; the shell it starts holds none and runs the program as the user."""
    return ["setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups", "--",
            "sh", "-c", 'exec "$0" "$@"']


def login_env(name, home, display=None, **extra):
    """A user's environment as after a login: its own home, the X display
    given (none if None), and extra."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "USER": name, "LOGNAME": name}
    if display is not None:
        env["DISPLAY"] = display
    env.update(extra)
    return env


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


class LoSender:
    """A sender of frames on lo in the network namespace of process pid,
    which this test, outside that namespace, cannot reach itself."""

    def __init__(self, pid):
        self.proc = subprocess.Popen(["nsenter", "--net=/proc/%d/ns/net" % pid,
                                      sys.executable, "-c", SENDER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, key):
        """One frame of key (frames.frame) on lo."""
        self.proc.stdin.write(frame(key).hex().encode() + b"\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != b"sent\n":
            raise AssertionError("the sender on lo failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=DEADLINE)


def traced_program_pid(tracer):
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
    return wait_for(find)


def window_icon_of(xvfb, program):
    """The program's window and its icon as (width, height, [0xRRGGBB, ...])."""
    window = find_window(xvfb, program)
    # The icon is set just after the title.
    icon = wait_for(lambda: window_icon(xvfb, window))
    if icon is None:
        program.fail("the window has no icon (_NET_WM_ICON)")
    return window, icon


# What a member's run captures after the probe.
KEY, FRAMES = 0x901F, 3

# What member_run gives of a run that went through: the window's icon as
# (width, height, [0xRRGGBB, ...]) and the program's standard error.
MemberRun = collections.namedtuple("MemberRun", "icon stderr")


def member_run(problems, xvfb, member, label, env, cwd, trace=None, calls="%file",
               while_asking=None, while_capturing=None):
    """Runs the installed program as member with env from cwd, in a network
    namespace of its own with lo up; with trace, under strace -f -y as root
    (whose tracing leaves the binary its capability), which writes the
    system calls named by calls (strace's trace= set) into the file trace.

    The run: the window and its icon, while_asking(pid) if given once the
    question waits, the member's user ids, the answer lo, a probe until its
    cell lights (the capture is open), while_capturing(pid) if given, FRAMES frames of KEY until both cells are grey, SIGTERM; then
    status 0 and standard output after the quit line exactly the stop lines,
    the empty buffers and the counts of the probe and KEY. Each problem goes
    to problems with label in front. Gives a MemberRun, or None when the run
    failed before its end."""
    prefix = netns.prefix()
    if trace is not None:
        prefix += ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=" + calls]
    program = Program(env=env, cwd=cwd, prefix=prefix + as_user(member), binary=INSTALLED)
    sender, result = None, None
    try:
        if trace is not None:
            pid = traced_program_pid(program.proc.pid)
            if pid is None:
                program.fail("strace never ran %s" % INSTALLED)
            # From here on the program is signalled and found by its own pid.
            program.pid = pid
        window, icon = window_icon_of(xvfb, program)
        if while_asking is not None:
            program.listing()
            while_asking(program.pid)
        answer_with(program, "lo")
        uid = str(pwd.getpwnam(member).pw_uid)
        uids = procfs.status_fields(program.pid)["Uid"].split()
        problems.check(uids == [uid] * 4, "%s: the member's run has user ids %s, expected %s"
                       % (label, " ".join(uids), uid))
        sender = LoSender(program.pid)
        between = None
        if while_capturing is not None:
            def between():
                while_capturing(program.pid)
        probes = send_and_paint(program, xvfb, window, sender.send, {KEY: FRAMES}, between)
        program.terminate()
        status = program.wait()
        problems.check(status == 0, "%s: the member's run ended with %s" % (label, status)
                       + program.describe())
        counts = {PROBE: probe_count(program, program.report_counts(), probes), KEY: FRAMES}
        problems.check(program.tail_after_quit() == expected_tail(counts),
                       "%s: the member's exit report does not end with the stop lines and "
                       "counts %r" % (label, counts) + program.describe())
        result = MemberRun(icon, program.stderr())
    except AssertionError as e:
        problems.append("%s: %s" % (label, e))
    finally:
        if sender is not None:
            sender.close()
        # A killed strace leaves the program running: it goes first.
        if program.pid != program.proc.pid and program.proc.poll() is None:
            stop(program.pid, grace=0)
        program.kill()
    return result


# ----------------------------------------------------------------------------
# One test file's run


def main(doc, tools, body, passed, root=False, machine=False):
    """Runs body(problems, args, tmp) with a temporary folder of its own and
    prints each problem, or what passed. A test that needs root but leaves
    the machine as it was (root=True: it sets a file capability in its own
    folder) is skipped without root; one that changes the machine
    (machine=True: it installs the package, adds users, runs apt) needs root
    too and holds the machine lock while body runs. Exit status 77
    (skipped) when a tool is missing or without the root it needs; 1 on a
    problem, or when body raises AssertionError (or a tool's run times
    out)."""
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
    if (root or machine) and os.geteuid() != 0:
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
        except (AssertionError, subprocess.TimeoutExpired) as e:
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
