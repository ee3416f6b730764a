#!/usr/bin/env python3
"""The README's first command, run as a newcomer with sudo, and the test build
after it in the same clone.

As root: a temporary user with password-free sudo gets a copy of the source
tree in a folder of its own and runs `sh scripts/start.sh` there, with an
Xvfb of the test's own as its display and a pipe as standard input, up to the
interface question. The window must then show Tarnwick's icon (the binary
runs with its capture right, so the icon must come from the installed data
folder, root's file, mode 0644), and the program ends after SIGTERM and the
end of its input. Then, in the same clone, the user configures and builds
the program the way scripts/test.sh does: the test build's tarnwick must
carry no file capability, also after the capability is set on it by hand,
as the README shows.

Everything start.sh installs on the machine (the icon under
/usr/local/share/tarnwick) is removed again, and so are the user and its
sudoers file; all of it under the machine lock that the install test takes.
Exits with 77 (skipped) without root or without a tool it needs. Standard
library only.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, as_user, copy_source, file_capabilities, main
from console import QUESTION, Reader  # noqa: E402  (tests/support, on sys.path through install_common)
from processes import run_tool, stop  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402
from window import bmp_picture, find_window, window_icon  # noqa: E402
from xserver import Xvfb  # noqa: E402

# Where a privileged start of a build for the default prefix reads its icon.
ICON_DIR = "/usr/local/share/tarnwick"
ICON = os.path.join(ICON_DIR, "veskal-256.bmp")
TOOLS = ["sudo", "setpriv", "useradd", "userdel", "getcap", "setcap", "Xvfb", "xdotool", "xprop",
         "cmake"]


def start_script(problems, xvfb, user, clone, bmp):
    """start.sh as the user up to the question; checks the window's icon and
    ends the program by its pid."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": clone,
           "USER": user, "LOGNAME": user, "DISPLAY": xvfb.display}
    # Every command of the script execs the next, so the pid is the program's.
    proc = subprocess.Popen(as_user(user) + ["sh", "scripts/start.sh"], cwd=clone, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = Reader(proc.stdout)
    try:
        if not out.wait_for(lambda text: QUESTION in text, BUILD_LIMIT):
            raise AssertionError("start.sh did not reach the question (status %s):\n%s"
                                 % (proc.poll(), out.text()))
        try:
            window = find_window(xvfb, proc)
        except AssertionError as e:
            # The test build's checks after this still run.
            problems.append(str(e))
            return
        # The icon is set before the interfaces are listed.
        icon = wait_for(lambda: window_icon(xvfb, window), timeout=30, interval=0.2)
        width, height, pixels = bmp_picture(bmp)
        if problems.check(icon, "the window that start.sh opened has no icon (_NET_WM_ICON)"):
            problems.check(icon[:2] == (width, height) and icon[2] == pixels,
                           "the window's icon is not veskal-256.bmp (%dx%d)" % icon[:2])
        status = os.stat(ICON) if os.path.exists(ICON) else None
        problems.check(status and status.st_uid == 0 and status.st_gid == 0
                       and status.st_mode & 0o7777 == 0o644,
                       "%s is not root's, mode 0644: %s" % (ICON, status))
    finally:
        # SIGTERM while the question waits is noted, and the program goes on
        # waiting; the end of its input then ends it.
        if proc.poll() is None:
            proc.terminate()
            proc.stdin.close()
            if stop(proc) == -signal.SIGKILL:
                problems.append("start.sh's program did not end after SIGTERM and the end "
                                "of its input")
        out.join(DEADLINE)
        proc.stdout.close()


def test_build(problems, user, clone, cmake):
    """The test build in the clone, as scripts/test.sh configures it: its
    binary carries no file capability, also after one was set on it."""
    build = os.path.join(clone, "build")
    binary = os.path.join(build, "tarnwick")
    jobs = "-j%d" % (os.cpu_count() or 2)
    run_tool(as_user(user) + [cmake, "-S", ".", "-B", "build", "-DTARNWICK_TESTS=ON"],
             timeout=BUILD_LIMIT, cwd=clone)
    run_tool(as_user(user) + [cmake, "--build", "build", jobs, "--target", "tarnwick"],
             timeout=BUILD_LIMIT, cwd=clone)
    caps = file_capabilities(binary)
    problems.check(caps == "", "after start.sh, the test build's binary carries a file "
                   "capability: %s" % caps)
    # The README's own command, then the test build again.
    run_tool(["setcap", "cap_net_raw=p", binary])
    run_tool(as_user(user) + [cmake, "--build", "build", jobs, "--target", "tarnwick"],
             timeout=BUILD_LIMIT, cwd=clone)
    caps = file_capabilities(binary)
    problems.check(caps == "", "after setcap by hand, the test build kept a binary with a "
                   "file capability: %s" % caps)


def check_start_script(problems, args, tmp):
    with open(os.path.join(args.source_dir, "data", "veskal-256.bmp"), "rb") as f:
        bmp = f.read()
    user = "tnwk-start-%d" % os.getpid()
    home = os.path.join(tempfile.gettempdir(), user)
    sudoers = "/etc/sudoers.d/" + user
    aside = ICON_DIR + ".before-" + user
    made_user = moved_aside = False
    xvfb = Xvfb()
    try:
        # What was there before stays out of the way and comes back after.
        if os.path.lexists(ICON_DIR):
            os.rename(ICON_DIR, aside)
            moved_aside = True
        run_tool(["useradd", "--system", "--user-group", "--create-home", "--home-dir", home,
             "--shell", "/bin/sh", user])
        made_user = True
        with open(sudoers + ".tmp", "w") as f:
            f.write("%s ALL=(ALL) NOPASSWD: ALL\n" % user)
        os.chmod(sudoers + ".tmp", 0o440)
        os.rename(sudoers + ".tmp", sudoers)

        # A clone of the user's own, without the caller's build folders.
        clone = os.path.join(home, "tarnwick")
        copy_source(args.source_dir, clone, shutil.which("git"))
        run_tool(["chown", "-R", "%s:%s" % (user, user), home])

        xvfb.start()
        start_script(problems, xvfb, user, clone, bmp)
        test_build(problems, user, clone, args.cmake)
    finally:
        xvfb.stop()
        if os.path.lexists(sudoers):
            os.remove(sudoers)
        if made_user:
            subprocess.run(["userdel", "--remove", user], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=DEADLINE)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(ICON_DIR, ignore_errors=True)
        if moved_aside:
            os.rename(aside, ICON_DIR)


if __name__ == "__main__":
    sys.exit(main(__doc__, TOOLS, check_start_script,
                  "start.sh as a user with sudo showed the icon, and the test build after it "
                  "runs no binary with a file capability", machine=True))
