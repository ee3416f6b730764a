#!/usr/bin/env python3
"""What a privileged start reads of the caller's files.

As root, the .deb that test_deb.py packed (--package-dir) is installed with
apt-get on this machine and a temporary user joins its group tarnwick. The
member runs the installed program from a home that holds a ~/.XCompose
including a second file, a ~/.drirc and a veskal-256.bmp of another
picture, traced with strace -f, on the OpenGL path and, against an Xvfb that
wants the cookie of ~/.Xauthority, on the software path (which loads no
Mesa driver): no file of the home is opened but the authority file, no Mesa
shader cache is made there, the frames are counted, and the window's icon
is the installed one (root, started there, takes the home's). In a Wayland
session's environment (WAYLAND_DISPLAY and XDG_RUNTIME_DIR naming a
listening socket, SDL_VIDEODRIVER=wayland), traced for connect(), the
member's run never connects to that socket, opens its window on the X
display and counts the frames; without DISPLAY it fails with the missing
display's message and status 255, again without a connect.

Holds the machine lock throughout and purges the package and removes its
user again, also on failure. Without root it is skipped (77), and so it is
when a tool it needs is missing. Standard library only.
"""
import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (INSTALLED, INSTALLED_DATA, SYSTEM_TOOLS, MachineChanges, Program,
                            as_user, login_env, main, member_run, refuse_installed_package,
                            shared_deb, window_icon_of)
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)
from waiting import DEADLINE  # noqa: E402
from window import bmp_picture  # noqa: E402
from xserver import Xvfb  # noqa: E402


# The member's home offers what the libraries under SDL would read there: an
# Xlib compose file that includes a second one, a Mesa configuration file,
# and an icon bitmap of another picture than the installed one (the home is
# the working directory).
COMPOSE = 'include "%H/.XCompose-more"\n<Multi_key> <t> <w> : "T"\n'
COMPOSE_MORE = '<Multi_key> <k> <w> : "K"\n'
DRIRC = "<driconf>\n</driconf>\n"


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


# The calls of the trace that open a file or make one.
OPENING = {"open", "openat", "openat2", "creat", "mkdir", "mkdirat"}
# "PID call(", the folder that a relative path starts from (strace -y), the
# path.
TRACE_LINE = re.compile(r'^\d+\s+(\w+)\((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')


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


class CookieXvfb(Xvfb):
    """An Xvfb that lets in only the clients that show its cookie. env()
    reaches it as root, with the test's own authority file."""

    def __init__(self, folder):
        self.cookie = os.urandom(16).hex()
        server = os.path.join(folder, "xvfb-server.auth")
        # The server takes every cookie in its file, whatever display it names.
        run_tool(["xauth", "-q", "-f", server, "add", ":0", ".", self.cookie])
        self.client = os.path.join(folder, "xvfb-client.auth")
        # No client may park the pointer before the server's number, and so
        # the client's cookie, is known.
        super().__init__(options=["-auth", server], park_pointer=False)

    def start(self, **options):
        super().start(**options)
        self.add_cookie(self.client)

    def add_cookie(self, path):
        run_tool(["xauth", "-q", "-f", path, "add", self.display, ".", self.cookie])

    def env(self):
        return dict(super().env(), XAUTHORITY=self.client)


def check_callers_files(problems, xvfb, member, home, tmp):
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
        cookie_xvfb.start()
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
            env = login_env(member, home, server.display, LANG="C.UTF-8", **extra_env)
            result = member_run(problems, server, member, label, env, home, trace=trace)
            icon = result and result.icon
            # ThreadSanitizer's runtime looks for the vDSO by its bare name,
            # which is relative to the working directory.
            allowed = {xauthority, os.path.join(home, "linux-vdso.so.1")}
            opened = sorted(home_paths_opened(trace, home) - allowed)
            problems.check(not opened, "%s: the member's run opened or made in its home: %s"
                           % (label, ", ".join(opened)))
            problems.check(not os.path.lexists(os.path.join(home, ".cache", "mesa_shader_cache")),
                           "%s: the member's run made a Mesa shader cache in its home" % label)
            # The OpenGL path loads a Mesa driver; the software path none, on
            # SDL 3 too, where sdl12-compat would make an OpenGL window.
            with open(trace, errors="replace") as f:
                loaded = re.search(r'(_dri\.so|libgallium[^"]*)", .*\) = \d', f.read())
            problems.check(bool(loaded) == bool(extra_env), "%s: the run loaded %s Mesa driver "
                           "(trace %s)" % (label, "no" if extra_env else "a", trace))
            problems.check(icon is not None and icon == installed,
                           "%s: the member's window icon is not the installed veskal-256.bmp: "
                           "%s" % (label, icon and icon[:2]))

        # Root, from the same folder: the icon comes from the working directory.
        program = Program(env=dict(xvfb.env(), HOME="/root"), cwd=home, binary=INSTALLED)
        try:
            icon = window_icon_of(xvfb, program)[1]
            problems.check(icon == bmp_picture(planted), "root's window icon is not the "
                           "veskal-256.bmp of its working directory: %s" % (icon[:2],))
        except AssertionError as e:
            problems.append(str(e))
        finally:
            program.kill()
    finally:
        cookie_xvfb.stop()


class WaylandListener(threading.Thread):
    """A Wayland socket in a runtime folder of the member's, where a
    compositor would listen: every client is let in and hung up on at once,
    so that a program that tries the Wayland display fails soon instead of
    waiting for an answer. Counts the clients."""

    def __init__(self, folder, member):
        super().__init__(daemon=True)
        pw = pwd.getpwnam(member)
        self.runtime = os.path.join(folder, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, pw.pw_uid, pw.pw_gid)
        self.name = "wayland-tarnwick"
        self.path = os.path.join(self.runtime, self.name)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chown(self.path, pw.pw_uid, pw.pw_gid)
        self.server.listen(8)
        self.clients = 0
        self.start()

    def run(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            self.clients += 1
            client.close()

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()


def connects_to(trace, path):
    """The traced connect calls that name path."""
    with open(trace, errors="replace") as f:
        return [line.strip() for line in f if "connect(" in line and path in line]


def check_stays_on_x11(problems, xvfb, member, home, tmp):
    """A member's privileged start in a Wayland desktop's session, with
    WAYLAND_DISPLAY and XDG_RUNTIME_DIR naming a listening Wayland socket
    and SDL_VIDEODRIVER=wayland: traced with strace -f, no process connects
    to that socket; the window opens on the X display that DISPLAY names
    and the frames sent are counted. Without DISPLAY the start fails with
    the message of a machine without a display and status 255, again
    without a connect."""
    listener = WaylandListener(home, member)
    wayland = {"WAYLAND_DISPLAY": listener.name, "XDG_RUNTIME_DIR": listener.runtime,
               "SDL_VIDEODRIVER": "wayland"}
    try:
        trace = os.path.join(tmp, "trace-wayland.log")
        env = login_env(member, home, xvfb.display, LANG="C.UTF-8", **wayland)
        member_run(problems, xvfb, member, "a Wayland session", env, home, trace=trace,
                   calls="connect")
        connects = connects_to(trace, listener.path)
        problems.check(not connects and listener.clients == 0,
                       "a Wayland session: the member's run connected to the Wayland socket "
                       "(%d clients):\n%s" % (listener.clients, "\n".join(connects)))

        trace = os.path.join(tmp, "trace-wayland-alone.log")
        env = login_env(member, home, LANG="C.UTF-8", **wayland)
        p = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=connect"]
                           + as_user(member) + [INSTALLED], cwd=home, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=DEADLINE)
        err = p.stderr.decode(errors="replace")
        problems.check(p.returncode == 255 and err == "SDL_Init failed in Tarnwick: no display "
                       "found, DISPLAY is not set\n",
                       "Wayland without DISPLAY: status %d, stderr %r, expected 255 and the "
                       "message of a missing display" % (p.returncode, err))
        connects = connects_to(trace, listener.path)
        problems.check(not connects and listener.clients == 0,
                       "Wayland without DISPLAY: the member's run connected to the Wayland "
                       "socket (%d clients):\n%s" % (listener.clients, "\n".join(connects)))
    finally:
        listener.close()


def check_member_home(problems, args, tmp):
    deb, _ = shared_deb(args.package_dir)
    member = "tnwk-member-%d" % os.getpid()
    changes, xvfb = MachineChanges(), Xvfb()
    try:
        refuse_installed_package()
        changes.install(deb)
        home = changes.add_user(member, ["tarnwick"])
        xvfb.start()
        check_callers_files(problems, xvfb, member, home, tmp)
        check_stays_on_x11(problems, xvfb, member, home, tmp)
    finally:
        xvfb.stop()
        changes.undo()


if __name__ == "__main__":
    sys.exit(main(__doc__, ["Xvfb", "xdotool", "xprop"] + SYSTEM_TOOLS + ["strace", "xauth"],
                  check_member_home, "what a privileged start reads of the caller's files",
                  machine=True))
