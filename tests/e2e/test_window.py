"""The real program in a real window under Xvfb, with no capture.

The capture thread asks for an interface on stdin as soon as it starts. These
tests never give it a valid answer (outside a private network namespace that
would open a real interface); a run ends when stdin is closed or holds an
invalid answer, which ends the process with status 1.

    python3 tests/e2e/test_window.py --binary PATH
"""

import os
import shutil
import tempfile
import unittest

import harness
import xserver
from console import QUESTION, QUIT_LINE
from processes import run_tool
from window import bmp_picture, find_window, grab, window_icon

XVFB, setUpModule, tearDownModule = xserver.for_file()


class ProgramCase(unittest.TestCase):
    def start(self, **kwargs):
        kwargs.setdefault("env", XVFB.env())
        program = harness.Program(**kwargs)
        self.addCleanup(program.kill)
        return program

    def end_by_closing_stdin(self, program):
        program.close_stdin()
        status = program.wait()
        if status != 1:
            program.fail("closing stdin should end the process with status 1")


class WindowTest(ProgramCase):
    """The window: 512 by 512, titled Tarnwick, its icon the bitmap of the
    working directory (or none)."""

    def test_window_is_512_by_512_and_titled_tarnwick(self):
        program = self.start()
        window = find_window(XVFB, program)

        geometry = run_tool(["xdotool", "getwindowgeometry", window], env=XVFB.env())
        self.assertIn("Geometry: 512x512", geometry, program.describe())
        name = run_tool(["xdotool", "getwindowname", window], env=XVFB.env())
        self.assertEqual(name, "Tarnwick\n", program.describe())
        image = grab(XVFB, window)
        self.assertEqual((image.width, image.height), (512, 512))

        self.end_by_closing_stdin(program)

    def test_icon_is_the_bitmap_of_the_working_directory_or_none(self):
        # Beside the binary lies veskal-256.bmp: the icon is that picture,
        # pixel for pixel. An empty folder has none, which leaves the default
        # icon: no _NET_WM_ICON at all.
        beside = os.path.dirname(harness.BINARY)
        with open(os.path.join(beside, "veskal-256.bmp"), "rb") as f:
            bitmap = bmp_picture(f.read())
        self.assertIsNotNone(bitmap[2], "veskal-256.bmp is not a plain 24 or 32 bit bitmap")
        empty = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, empty)
        for cwd, expected in ((beside, bitmap), (empty, None)):
            with self.subTest(cwd=cwd):
                program = self.start(cwd=cwd)
                window = find_window(XVFB, program)
                # The icon is set before the interfaces are listed.
                program.wait_stdout(QUESTION)
                icon = window_icon(XVFB, window)
                if expected is None:
                    self.assertIsNone(icon, program.describe())
                    prop = run_tool(["xprop", "-id", window, "_NET_WM_ICON"], env=XVFB.env())
                    self.assertIn("not found", prop, program.describe())
                else:
                    self.assertIsNotNone(icon, "no icon set" + program.describe())
                    self.assertEqual(icon[:2], bitmap[:2], program.describe())
                    self.assertTrue(icon[2] == bitmap[2],
                                    "the icon's pixels are not veskal-256.bmp's" + program.describe())
                # The window is there with its title either way.
                self.assertEqual(run_tool(["xdotool", "getwindowname", window],
                                          env=XVFB.env()), "Tarnwick\n")
                self.end_by_closing_stdin(program)


def gl_libraries(pid):
    """The OpenGL libraries mapped into a process: libGL, libGLX,
    libGLdispatch ..., and Mesa's drivers (swrast_dri, libgallium) with
    libLLVM."""
    with open("/proc/%d/maps" % pid) as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return sorted(p for p in paths
                  if os.path.basename(p).startswith(("libGL", "libLLVM", "libgallium"))
                  or "swrast" in os.path.basename(p))


class VideoPathTest(ProgramCase):
    """On X11 the program asks SDL for its software framebuffer, which needs
    no OpenGL, unless the user's environment asks for the GL path; X11 named
    as SDL takes it (any case, first of a list) is X11."""

    def test_gl_is_loaded_only_when_the_user_asks_for_it(self):
        have_gl = any(os.path.exists(os.path.join(d, "libGL.so.1")) for d in (
            "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"))
        for user_env, loads_gl in (({}, False),
                                   ({"SDL_VIDEODRIVER": "X11"}, False),
                                   ({"SDL_VIDEODRIVER": "x11,wayland"}, False),
                                   ({"SDL_RENDER_DRIVER": "opengl"}, True),
                                   ({"SDL_FRAMEBUFFER_ACCELERATION": "1"}, True)):
            with self.subTest(user_env=user_env):
                if loads_gl and not have_gl:
                    self.skipTest("no libGL.so.1 on this machine")
                program = self.start(extra_env=user_env)
                find_window(XVFB, program)
                program.wait_stdout("SDL_SetVideoMode() called successfully.\n")
                found = gl_libraries(program.pid)
                if loads_gl:
                    self.assertNotEqual(found, [], program.describe())
                    # Ended without its exit checked: under the sanitizers the
                    # GL driver's own threads and allocations would be
                    # reported, which are not the program's.
                    program.kill()
                else:
                    self.assertEqual(found, [], program.describe())
                    self.end_by_closing_stdin(program)


class MouseEventTest(ProgramCase):
    """Pointer motion and button presses are written, in order; a button
    release and a key press are not; SIGTERM writes the quit line."""

    def test_motion_and_button_press_are_printed_release_and_key_are_not(self):
        program = self.start()
        window = find_window(XVFB, program)
        program.wait_stdout(QUESTION)

        # One xdotool run, so the X server handles the steps in this order.
        # The click (press and release) and the key press lie between two
        # printed events, so their lack of output shows in the sequence.
        run_tool(["xdotool",
                  "mousemove", "--window", window, "--sync", "300", "300",
                  "mousemove", "--window", window, "--sync", "250", "270",
                  "click", "1",
                  "key", "a",
                  "mousemove", "--window", window, "--sync", "200", "220"],
                 env=XVFB.env())
        # A round trip to the server: the events above have been sent to the
        # program before the quit arrives.
        run_tool(["xdotool", "getmouselocation"], env=XVFB.env())
        program.terminate()
        # Each event line is flushed as it is written: all of them reach the
        # pipe while the capture thread still waits for its answer.
        program.wait_stdout(QUIT_LINE + "\n")
        out = program.stdout()
        self.end_by_closing_stdin(program)
        first = out.find(" to (300,300).\n")
        if first < 0:
            program.fail("the first mouse move was not reported")
        # The display thread's start line may come at any point.
        after = [line for line in out[out.index("\n", first) + 1:].splitlines()
                 if line != "Starting up tUIHandler()."]
        self.assertEqual(after, [
            "Mouse moved by -50,-30 to (250,270).",
            "Mouse button 1 pressed at (250,270).",
            "Mouse moved by -50,-50 to (200,220).",
            QUIT_LINE,
        ], program.describe())


class ExposeEventTest(ProgramCase):
    """The window unmapped and mapped again, as a desktop does when it hides
    and shows it: the exposed window writes the expose line."""

    EXPOSE_LINE = "SDL_VIDEOEXPOSE signal received.\n"

    def test_window_mapped_again_writes_the_expose_line(self):
        program = self.start()
        window = find_window(XVFB, program)
        program.wait_stdout(QUESTION)
        before = program.stdout().count(self.EXPOSE_LINE)
        run_tool(["xdotool", "windowunmap", "--sync", window,
                  "windowmap", "--sync", window], env=XVFB.env())
        if not program.out.wait_for(lambda out: out.count(self.EXPOSE_LINE) > before):
            program.fail("no expose line after the window was mapped again")
        self.end_by_closing_stdin(program)


class SdlInitFailureTest(ProgramCase):
    """SDL_Init fails (the x11 driver asked for, no display): its line with
    SDL's text on stderr, nothing on stdout, status 255."""

    def test_sdl_init_failure_is_reported_with_status_255(self):
        env = dict(XVFB.env())
        del env["DISPLAY"]
        program = self.start(env=env, extra_env={"SDL_VIDEODRIVER": "x11"})
        status = program.wait()
        prefix = "SDL_Init failed in Tarnwick: "
        err = program.stderr()
        self.assertEqual(status, 255, program.describe())
        self.assertTrue(err.startswith(prefix) and err.endswith("\n"), program.describe())
        self.assertTrue(err[len(prefix):].strip(), "no SDL error text" + program.describe())
        self.assertEqual(err.count("\n"), 1, program.describe())
        self.assertEqual(program.stdout(), "", program.describe())


class InvalidAnswerTest(ProgramCase):
    """An answer that names no listed interface, or none at all, ends the
    process with status 1, no message and no interface opened."""

    def test_invalid_answer_ends_with_status_1_and_no_message(self):
        # None: stdin closed without an answer. "count+1": one more than the
        # number of interfaces listed. No case may open an interface.
        for answer in (None, "0\n", "-1\n", "abc\n", "count+1"):
            with self.subTest(answer=answer):
                program = self.start()
                count = len(program.listing())
                if answer == "count+1":
                    answer = "%d\n" % (count + 1)
                if answer is not None:
                    program.answer(answer)
                program.close_stdin()
                status = program.wait()
                self.assertEqual(status, 1, program.describe())
                self.assertEqual(program.stderr(), "", program.describe())
                self.assertNotIn("blocking mode", program.stdout(), program.describe())


if __name__ == "__main__":
    harness.main()
