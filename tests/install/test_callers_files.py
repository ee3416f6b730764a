#!/usr/bin/env python3
"""What a privileged start reads of the caller's files.

As root, the .deb that make_deb.py packed (--package-dir) is installed with
apt-get on this machine and a temporary user joins its group tarnwick. The
member runs the installed program from a home that holds a ~/.XCompose
including a second file, a ~/.drirc and a veskal-256.bmp of another
picture, traced with strace -f, on the OpenGL path and, against an Xvfb that
wants the cookie of ~/.Xauthority, on the software path: no file of the
home is opened but the authority file, no Mesa shader cache is made there,
the frames are counted, and the window's icon is the installed one (root,
started there, takes the home's).

Holds the machine lock throughout and purges the package and removes its
user again, also on failure. Without root it is skipped (77), and so it is
when a tool it needs is missing. Standard library only.
"""
import os
import pwd
import re
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (INSTALLED, INSTALLED_DATA, SYSTEM_TOOLS, CookieXvfb, Failed,
                            MachineChanges, bmp_picture, home_paths_opened, import_harness,
                            install_with_member, main, shared_deb, traced_member_run,
                            window_icon_of)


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


def check_member_home(problems, args, tmp):
    harness = import_harness(args.source_dir)
    deb, _ = shared_deb(args.package_dir)
    member = "tnwk-member-%d" % os.getpid()
    changes, xvfb = MachineChanges(), harness.Xvfb()
    try:
        home = install_with_member(changes, deb, member)
        xvfb.start()
        check_callers_files(problems, harness, xvfb, member, home, tmp)
    finally:
        xvfb.stop()
        changes.undo()


if __name__ == "__main__":
    sys.exit(main(__doc__, ["Xvfb", "xdotool", "xprop"] + SYSTEM_TOOLS + ["strace", "xauth"],
                  check_member_home, "what a privileged start reads of the caller's files",
                  machine=True))
