#!/usr/bin/env python3
"""The package installed on this machine, with its group's capture right.

As root, the .deb that test_deb.py packed (--package-dir) is installed with
apt-get on this machine. The binary is then root:tarnwick mode 0750 with
cap_net_raw=p, an override records owner and mode, and tarnwick is a system
group. A temporary user in that group runs the installed program in a
private network namespace and captures on lo without root, with
SDL_DYNAMIC_API naming a library that the test builds: the library leaves no
mark (run by root, where the environment is left alone, it does), and while
the question waits only the holder of the capture right holds a capability
(cap_net_raw, permitted alone), and once frames are counted no task holds
any, on the software path and on the OpenGL path. Root captures the same
way: only the holder holds cap_net_raw while the question waits, no task
after the open, and SDL's timer no more than docs/security.md says. A temporary user outside
the group may
not run it. On a screen at scale 2 (Xft.dpi 192) a member's window opens
at twice the size, or at the size of the member's own
SDL12COMPAT_WINDOW_SCALING. Purging the package leaves neither the files nor
the override behind. A plain install configured with TARNWICK_CAPTURE_GROUP=tarnwick gives
its binary the same rights.

Holds the machine lock throughout and purges the package and removes its
users again, also on failure. Without root it is skipped (77), and so it is
when a tool it needs is missing. Standard library only.
"""
import grp
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (BUILD_LIMIT, INSTALLED, INSTALLED_DATA, SYSTEM_TOOLS, MachineChanges,
                            Program, as_user, check_binary_rights, check_tree, login_env, main,
                            member_run, package_status, refuse_installed_package, shared_deb,
                            statoverride)
import rights  # noqa: E402  (tests/support, on sys.path through install_common)
from processes import run_tool  # noqa: E402
from waiting import DEADLINE  # noqa: E402
from window import find_window  # noqa: E402
from xserver import Xvfb  # noqa: E402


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


def with_sanitizer_options(env, home):
    """env with the sanitizer options of this run, any suppressions file
    copied into home, where the user may read it."""
    env = dict(env)
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if key in os.environ:
            def copy(m):
                path = os.path.join(home, os.path.basename(m.group(2)))
                shutil.copyfile(m.group(2), path)
                return m.group(1) + path
            env[key] = re.sub(r"(suppressions=)([^:]+)", copy, os.environ[key])
    return env


def build_marker(cxx, home):
    """The marking library, in home for its user to load; (library, mark)."""
    library, mark = os.path.join(home, "marker.so"), os.path.join(home, "marker.status")
    source = os.path.join(home, "marker.cpp")
    with open(source, "w") as f:
        f.write(MARKER_SOURCE)
    run_tool([cxx, "-shared", "-fPIC", "-DMARK=%s" % json.dumps(mark), "-o", library, source],
             timeout=BUILD_LIMIT)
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
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE)
    problems.check(os.path.isfile(mark), "run by root, the program did not load %s" % library)
    if os.path.lexists(mark):
        os.remove(mark)


def rights_checks(problems, label, root=False):
    """member_run's while_asking and while_capturing: the capabilities of
    every task (tests/support/rights.py)."""
    return dict(while_asking=lambda pid: rights.check_while_asking(problems, label, pid, root),
                while_capturing=lambda pid: rights.check_after_open(problems, label, pid, root))


# The OpenGL path, which a member's run takes when asked: Mesa's threads are
# born in the video mode.
OPENGL = {"SDL_RENDER_DRIVER": "opengl", "SDL_FRAMEBUFFER_ACCELERATION": "1"}


def capture_as_member(problems, xvfb, member, home, marker):
    """Runs the installed program as member in a network namespace of its own,
    with SDL_DYNAMIC_API naming the marking library, and has it capture
    frames on lo (install_common.member_run), on the software path and on
    the OpenGL path; standard error must stay empty, the library must leave
    no mark, and no capability may be left where it is not needed."""
    library, mark = marker
    for path, extra in (("the software path", {}), ("the OpenGL path", OPENGL)):
        label = "capturing as a member on " + path
        env = with_sanitizer_options(login_env(member, home, xvfb.display,
                                               SDL_DYNAMIC_API=library, **extra), home)
        result = member_run(problems, xvfb, member, label, env, INSTALLED_DATA,
                            **rights_checks(problems, label))
        if result is not None:
            problems.check(result.stderr == "", "%s: the member's run wrote on standard "
                           "error:\n%s" % (label, result.stderr))
        problems.check(not os.path.lexists(mark), "%s: the member's run loaded %s, which "
                       "saw:\n%s" % (label, library,
                                     open(mark).read() if os.path.isfile(mark) else ""))


def capture_as_root(problems, xvfb):
    """Root runs the installed program as a member does and captures on lo:
    standard error stays empty, only the holder holds cap_net_raw while the
    question waits, and after the open root's capabilities are gone but for
    what docs/security.md says SDL's timer keeps."""
    sanitizers = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    label = "capturing as root"
    result = member_run(problems, xvfb, "root", label,
                        login_env("root", "/root", xvfb.display, **sanitizers), INSTALLED_DATA,
                        **rights_checks(problems, label, root=True))
    if result is not None:
        problems.check(result.stderr == "", "root's run wrote on standard error:\n"
                       + result.stderr)


def check_member_window_scale(problems, member, home, tmp):
    """A member's privileged start scales its window as anybody's start
    does: on a screen of 2880 by 1800 whose desktop publishes Xft.dpi 192
    (scale 2) the window is 1024 pixels square, and the member's own
    SDL12COMPAT_WINDOW_SCALING, which a privileged start keeps, wins."""
    # The server runs with -noreset: it would otherwise reset, and drop the
    # resources, when xrdb leaves as its last client.
    screen = Xvfb(screen="2880x1800x24")
    try:
        screen.start()
        resources = os.path.join(tmp, "scale.xrdb")
        with open(resources, "w") as f:
            f.write("Xft.dpi:\t192\n")
        run_tool(["xrdb", "-merge", "-nocpp", resources], env=screen.env())
        for extra, side in (({}, 1024), ({"SDL12COMPAT_WINDOW_SCALING": "1.5"}, 768)):
            env = with_sanitizer_options(login_env(member, home, screen.display, **extra), home)
            program = Program(env=env, cwd=INSTALLED_DATA, prefix=as_user(member),
                              binary=INSTALLED)
            try:
                window = find_window(screen, program)
                size = run_tool(["xdotool", "getwindowgeometry", window], env=screen.env())
                problems.check("Geometry: %dx%d" % (side, side) in size,
                               "a member's window with %r on a screen at scale 2: %r, expected "
                               "%dx%d" % (extra, size, side, side) + program.describe())
                program.close_stdin()
                problems.check(program.wait() == 1, "closing stdin did not end the member's run "
                               "with status 1" + program.describe())
            except AssertionError as e:
                problems.append(str(e))
            finally:
                program.kill()
    finally:
        screen.stop()


def check_group_rights(problems, label, binary):
    """binary is root:tarnwick mode 0750 (never setuid) with cap_net_raw in
    its permitted set alone."""
    check_binary_rights(problems, label, binary, "root", "tarnwick", 0o750, "cap_net_raw=p")


def check_group_install(problems, cmake, source_dir, tmp):
    """A plain install configured with TARNWICK_CAPTURE_GROUP=tarnwick gives
    the binary the package's rights."""
    build, prefix = os.path.join(tmp, "group-build"), os.path.join(tmp, "group-prefix")
    run_tool([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_CAPTURE_GROUP=tarnwick"],
             timeout=BUILD_LIMIT)
    run_tool([cmake, "--build", build, "-j4", "--target", "tarnwick", "tarnwick-report"],
             timeout=BUILD_LIMIT)
    run_tool([cmake, "--install", build, "--prefix", prefix], timeout=BUILD_LIMIT)
    check_group_rights(problems, "cmake --install with TARNWICK_CAPTURE_GROUP",
                       os.path.join(prefix, "bin", "tarnwick"))


def check_installed_package(problems, args, tmp):
    """Installs the .deb, checks rights and files, captures as a member of
    the group, is refused as an outsider, and purges the package."""
    deb, unpacked = shared_deb(args.package_dir)
    refuse_installed_package()
    tag = os.getpid()
    member, outsider = "tnwk-member-%d" % tag, "tnwk-outsider-%d" % tag
    changes, xvfb = MachineChanges(), Xvfb()
    try:
        changes.install(deb)
        check_tree(problems, "apt-get install", "/", "/usr", args.source_dir)

        try:
            group = grp.getgrnam("tarnwick")
        except KeyError:
            raise AssertionError("installing made no group tarnwick")
        problems.check(group.gr_gid < 1000, "tarnwick is no system group: gid %d" % group.gr_gid)
        check_group_rights(problems, "the package", INSTALLED)
        override = statoverride()
        problems.check(override == ("root", "tarnwick", "750"), "the override is %r" % (override,))

        home = changes.add_user(member, ["tarnwick"])
        outsider_home = changes.add_user(outsider)
        check_group_install(problems, args.cmake, args.source_dir, tmp)
        xvfb.start()
        marker = build_marker(args.cxx, home)
        check_marker_loads_for_root(problems, marker, xvfb.display)
        capture_as_member(problems, xvfb, member, home, marker)
        capture_as_root(problems, xvfb)
        check_member_window_scale(problems, member, home, tmp)

        env = with_sanitizer_options(login_env(outsider, outsider_home, xvfb.display),
                                     outsider_home)
        p = subprocess.run(as_user(outsider) + [INSTALLED], cwd=INSTALLED_DATA, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=DEADLINE)
        err = p.stderr.decode(errors="replace")
        problems.check(p.returncode == 126 and "Permission denied" in err and not p.stdout,
                       "a user outside the group: status %d, stdout %r, stderr %r" % (
                           p.returncode, p.stdout, err))

        changes.purge()
        problems.check(package_status() == "", "after purge dpkg still has tarnwick: %s" % package_status())
        left = [path for path in (os.path.join("/", os.path.relpath(os.path.join(d, n), unpacked))
                                  for d, _, names in os.walk(unpacked) for n in names)
                if os.path.lexists(path)]
        left += [d for d in (INSTALLED_DATA, "/usr/share/doc/tarnwick") if os.path.lexists(d)]
        problems.check(not left, "after purge these are left: %s" % left)
        override = statoverride()
        problems.check(override is None, "after purge the override is left: %r" % (override,))
    finally:
        xvfb.stop()
        changes.undo()


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake", "dpkg", "Xvfb", "xdotool", "xrdb", "desktop-file-validate",
                            "appstreamcli"] + SYSTEM_TOOLS,
                  check_installed_package, "the package on this machine and its group's rights",
                  machine=True))
