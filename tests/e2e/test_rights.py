"""The capture right of root's run, read from every task in /proc, in a
private network namespace.

- While the question waits, only the holder of the capture right
  (tCaptureRight) holds cap_net_raw, permitted alone; once frames are
  counted no task holds it, and only SDL's timer holds anything
  (cap_dac_read_search, which SDL's start needs): on the software path and
  on the OpenGL path (SDL_RENDER_DRIVER=opengl).
- The holder's ways out without an open: an open that fails (lo down) and
  an interface gone before the answer leave no task with the right, while
  the window runs on.
- A program that a library runs from inside SDL_Init, as libdbus runs
  dbus-launch (exec_in_sdl_init, preloaded, runs the test's own in its
  place), starts as uid 0 with no capability at all.

tests/install/test_member.py checks a member's run of the installed
program. Needs root: the file runs itself again inside `unshare -n`.
Without root, or without `unshare` or `ip`, it reports itself skipped (exit
status 77).

    python3 tests/e2e/test_rights.py --binary PATH --exec-shim PATH-TO-libexec_in_sdl_init.so
"""

import os
import tempfile
import unittest

import harness
import procfs
import rights
import xserver
from frames import frame, raw_socket
from processes import run_tool
from scenario import answer_with, send_until_lit
from waiting import wait_for
from window import find_window, watch_heartbeat

# Set by the entry point from --exec-shim.
EXEC_SHIM = None

XVFB, setUpModule, tearDownModule = xserver.for_file()

OPENGL = {"SDL_RENDER_DRIVER": "opengl", "SDL_FRAMEBUFFER_ACCELERATION": "1"}


class Problems(list):
    """What a check found, as install_common.Problems keeps it."""

    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok


def assert_no_problems(testcase, problems, program):
    testcase.assertEqual(problems, [], program.describe())


def assert_display_runs(testcase, program, window):
    """The window is still the program's and its heartbeat still changes."""
    testcase.assertEqual(find_window(XVFB, program), window, program.describe())
    states, _ = watch_heartbeat(XVFB, window)
    if not {"white", "black"} <= set(states):
        program.fail("the heartbeat square stopped changing: %r" % states)


def start(testcase, extra_env=None):
    program = harness.Program(env=XVFB.env(), extra_env=extra_env)
    testcase.addCleanup(program.kill)
    return program, find_window(XVFB, program)


class RootCaptureTest(unittest.TestCase):
    """Root captures on lo: the right in the holder alone while the question
    waits, in no task once frames are counted."""

    def run_path(self, label, extra_env):
        program, window = start(self, extra_env)
        problems = Problems()
        program.listing()
        rights.check_while_asking(problems, label, program.pid, root=True)
        answer_with(program, "lo")
        lo = raw_socket("lo")
        self.addCleanup(lo.close)
        send_until_lit(program, lambda: lo.send(frame(0x0A0A)), [(XVFB, window)])
        # The holder ends right after it has answered the capture thread.
        wait_for(lambda: rights.HOLDER not in [t[1] for t in rights.task_table(program.pid)])
        rights.check_after_open(problems, label, program.pid, root=True)
        assert_no_problems(self, problems, program)
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())

    def test_software_path(self):
        self.run_path("the software path", None)

    def test_opengl_path(self):
        self.run_path("the OpenGL path", OPENGL)


class HolderWaysOutTest(unittest.TestCase):
    """The capture thread's ways out after the answer that open nothing: the
    holder gives the right up, and the window runs on."""

    def gives_up(self, program, window, line):
        if not program.err.wait_for(lambda s: s.endswith("\n")):
            program.fail("no error line")
        self.assertEqual(program.stderr(), line, program.describe())
        # The holder has given everything up before the line is written, and
        # its task ends a moment later.
        problems = Problems()
        tasks = rights.task_table(program.pid)
        problems.check(not rights.holding(program.pid, tasks, rights.NET_RAW),
                       "once %r is written, a task holds cap_net_raw:%s"
                       % (line, rights.describe(tasks)))
        wait_for(lambda: rights.HOLDER not in [t[1] for t in rights.task_table(program.pid)])
        rights.check_after_open(problems, "after %r" % line, program.pid, root=True)
        assert_no_problems(self, problems, program)
        assert_display_runs(self, program, window)
        program.terminate()
        self.assertEqual(program.wait(), 0, program.describe())

    def test_failed_open(self):
        run_tool(["ip", "link", "set", "lo", "down"])
        self.addCleanup(run_tool, ["ip", "link", "set", "lo", "up"])
        program, window = start(self)
        answer_with(program, "lo")
        self.gives_up(program, window, "Error opening adapter: lo: That device is not up\n")

    def test_interface_gone_before_the_answer(self):
        run_tool(["ip", "link", "add", "tR", "type", "veth", "peer", "name", "tS"])
        self.addCleanup(run_tool, ["ip", "link", "del", "tR"], check=False)
        program, window = start(self)
        names = program.listing()
        if "tR" not in names:
            program.fail("tR is not listed")
        run_tool(["ip", "link", "del", "tR"])
        program.answer("%d\n" % names["tR"])
        self.gives_up(program, window, "Error opening adapter: tR is no longer listed\n")


# Written into the test's folder and run from inside SDL_Init: leaves its own
# status in the file named by its argument.
HELPER = '#!/bin/sh\ncat /proc/$$/status > "$1"\n'


class LibraryHelperTest(unittest.TestCase):
    """A program run from inside SDL_Init, where root's start has locked the
    secure bits, starts as uid 0 with no capability."""

    def test_program_started_inside_sdl_init_gets_no_capability(self):
        folder = tempfile.mkdtemp(prefix="tarnwick-helper-")
        self.addCleanup(run_tool, ["rm", "-rf", folder])
        helper, mark = os.path.join(folder, "helper"), os.path.join(folder, "helper.status")
        with open(helper, "w") as f:
            f.write(HELPER)
        os.chmod(helper, 0o755)
        program, _ = start(self, {"LD_PRELOAD": EXEC_SHIM, "TARNWICK_SDL_INIT_RUNS": helper,
                                  "TARNWICK_SDL_INIT_ARG": mark})
        program.listing()
        if not os.path.isfile(mark):
            program.fail("the helper never ran")
        with open(mark) as f:
            status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        self.assertEqual(status["Uid"].split(), ["0"] * 4, status)
        self.assertEqual({k: int(status[k], 16) for k in ("CapPrm", "CapEff", "CapInh", "CapAmb")},
                         dict.fromkeys(("CapPrm", "CapEff", "CapInh", "CapAmb"), 0),
                         "the helper run from inside SDL_Init has a capability")


if __name__ == "__main__":
    harness.run_in_private_network("the rights tests capture in a network namespace and need root")
    EXEC_SHIM = harness.take_library_argument("--exec-shim", "exec_in_sdl_init")
    harness.main()
