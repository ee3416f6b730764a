"""The window on a desktop that publishes a window scale, under Xvfb.

Each class has an X server of its own with a screen of HiDPI size (2880 by
1800, a laptop at scale 2) or a smaller one, and publishes the scale there
as desktops do: the resource Xft.dpi through `xrdb -merge -nocpp`, or the
XSETTINGS value Gdk/WindowScalingFactor through `xsettingsd -c FILE`. The
program picks it up, and its window opens that many times as large, cells
and heartbeat square scaled with nearest-neighbour pixels (the heartbeat
square of a window at scale 2 is 20 by 20 pixels of one colour). The user's
own SDL12COMPAT_WINDOW_SCALING wins, a window that would not fit the screen
is made smaller, a display reached over TCP is not scaled (as root only: its
X server listens in a network namespace of its own), and a value SDL cannot
use is refused with one line.

The capture thread asks for an interface on stdin; these tests never answer
and end each run by closing stdin (status 1).

    python3 tests/e2e/test_scale.py --binary PATH
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import netns
from processes import run_tool, stop
from waiting import wait_for
from window import find_window, watch_heartbeat
from xserver import Xvfb

HIDPI_SCREEN = "2880x1800x24"


def geometry(xvfb, window):
    """(x, y, width, height) of a window on the screen."""
    out = run_tool(["xdotool", "getwindowgeometry", window], env=xvfb.env())
    m = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", out, re.S)
    if m is None:
        raise AssertionError("xdotool gave no geometry: %r" % out)
    return tuple(int(v) for v in m.groups())


def screen_size(xvfb):
    out = run_tool(["xdotool", "getdisplaygeometry"], env=xvfb.env())
    width, height = out.split()
    return int(width), int(height)


class ScaleCase(unittest.TestCase):
    """A class's own X server (SCREEN, through server()), on which publish()
    publishes the scale before the class's tests run."""
    SCREEN = HIDPI_SCREEN

    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when setUpClass fails, last added first:
        # a settings service stops before its server.
        cls.xvfb = cls.server()
        cls.addClassCleanup(cls.xvfb.stop)
        cls.xvfb.start()
        cls.publish()

    @classmethod
    def server(cls):
        return Xvfb(cls.SCREEN)

    @classmethod
    def publish(cls):
        pass

    @classmethod
    def publish_dpi(cls, dpi):
        """Sets the resource Xft.dpi, as a desktop's settings service does."""
        env = cls.xvfb.env()
        with tempfile.NamedTemporaryFile("w", suffix=".xrdb") as f:
            f.write("Xft.dpi:\t%d\n" % dpi)
            f.flush()
            run_tool(["xrdb", "-merge", "-nocpp", f.name], env=env)
        if "Xft.dpi:\t%d" % dpi not in run_tool(["xrdb", "-query"], env=env):
            raise AssertionError("xrdb did not set Xft.dpi")

    @classmethod
    def serve_settings(cls, text):
        """Serves XSETTINGS from a settings file (xsettingsd's format) until
        the class's tests are done; returns once xsettingsd owns the
        selection."""
        folder = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        conf, log = os.path.join(folder, "xsettingsd.conf"), os.path.join(folder, "log")
        with open(conf, "w") as f:
            f.write(text)
        with open(log, "w") as out:
            proc = subprocess.Popen(["xsettingsd", "-c", conf], env=cls.xvfb.env(),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        cls.addClassCleanup(stop, proc)

        def owns():
            with open(log) as f:
                return "Took ownership of selection _XSETTINGS_S0" in f.read()
        if not wait_for(lambda: owns() or proc.poll() is not None) or not owns():
            with open(log) as f:
                raise AssertionError("xsettingsd did not take the settings selection:\n"
                                     + f.read())

    def start(self, extra_env=None, prefix=(), env=None):
        program = harness.Program(env=env or self.xvfb.env(), extra_env=extra_env,
                                  prefix=prefix)
        self.addCleanup(program.kill)
        return program

    def end(self, program):
        program.close_stdin()
        if program.wait() != 1:
            program.fail("closing stdin should end the process with status 1")

    def window_side(self, extra_env=None):
        """The side of the window the program opens, which is square."""
        program = self.start(extra_env)
        window = find_window(self.xvfb, program)
        _, _, width, height = geometry(self.xvfb, window)
        self.assertEqual(width, height, program.describe())
        self.end(program)
        return width

    def check_scaled_crisply(self, side):
        """The window is side pixels square, and its heartbeat square is one
        colour in every picture: white, black, white ..., never a blend of
        the square and the black cells around it."""
        program = self.start()
        window = find_window(self.xvfb, program)
        self.assertEqual(geometry(self.xvfb, window)[2:], (side, side), program.describe())
        states, _ = watch_heartbeat(self.xvfb, window, side=side)
        blended = [s for s in states if s not in ("white", "black")]
        if blended:
            self.fail("in %d of %d pictures the heartbeat square was not all white or all "
                      "black, the first held %s%s"
                      % (len(blended), len(states), blended[0], program.describe()))
        self.assertIn("white", states, program.describe())
        self.assertIn("black", states, program.describe())
        self.end(program)


class XftDpiTest(ScaleCase):
    """Xft.dpi 192: a desktop at scale 2 (96 dpi per 1)."""

    @classmethod
    def publish(cls):
        cls.publish_dpi(192)

    def test_window_is_twice_as_large_and_crisp(self):
        self.check_scaled_crisply(1024)

    def test_users_scale_wins(self):
        for value, side in (("1", 512), ("1.5", 768)):
            with self.subTest(SDL12COMPAT_WINDOW_SCALING=value):
                self.assertEqual(self.window_side({"SDL12COMPAT_WINDOW_SCALING": value}), side)


class XsettingsTest(ScaleCase):
    """Gdk/WindowScalingFactor 2 from a settings manager, as GNOME serves it,
    with no Xft.dpi beside it."""

    @classmethod
    def publish(cls):
        cls.serve_settings('Net/ThemeName "Adwaita"\nGdk/WindowScalingFactor 2\n')

    def test_window_is_twice_as_large_and_crisp(self):
        self.check_scaled_crisply(1024)


class NothingPublishedTest(ScaleCase):
    """A desktop that publishes no scale: the window stays 512; a value of
    the user's own that SDL cannot use is refused in one line."""

    def test_window_stays_512(self):
        self.assertEqual(self.window_side(), 512)

    def test_value_sdl_cannot_use_is_refused_in_one_line(self):
        # 33 is the value SDL refuses with only "Window is too large.".
        for name, value, text in (
                ("SDL12COMPAT_WINDOW_SCALING", "33",
                 'SDL12COMPAT_WINDOW_SCALING="33" makes the window larger than SDL allows: '
                 "16384 by 16384 pixels, a scale of 32"),
                ("SDL12COMPAT_WINDOW_SCALING", "two",
                 'SDL12COMPAT_WINDOW_SCALING="two" is not a number; the window\'s scale is a '
                 "number such as 1, 1.5 or 2"),
                ("SDL12COMPAT_SCALE_METHOD", "best",
                 'SDL12COMPAT_SCALE_METHOD="best" is not a scaling filter; the filters are '
                 "nearest and linear")):
            with self.subTest(**{name: value}):
                program = self.start({name: value})
                # As for a video mode that fails: status 0, no window.
                self.assertEqual(program.wait(), 0, program.describe())
                self.assertEqual(program.stderr(),
                                 "SDL_SetVideoMode failed in Tarnwick: %s\n" % text)
                self.assertEqual(program.stdout(), "", program.describe())


class SmallScreenTest(ScaleCase):
    """Scale 2 published on a screen 800 pixels high: 1024 would not fit,
    768 (scale 1.5) does."""
    SCREEN = "1280x800x24"

    @classmethod
    def publish(cls):
        cls.publish_dpi(192)

    def test_window_is_lowered_until_it_fits(self):
        program = self.start()
        window = find_window(self.xvfb, program)
        x, y, width, height = geometry(self.xvfb, window)
        screen_width, screen_height = screen_size(self.xvfb)
        self.assertEqual((width, height), (768, 768), program.describe())
        self.assertTrue(0 <= x and x + width <= screen_width and 0 <= y
                        and y + height <= screen_height,
                        "the window at %d,%d is not on the screen" % (x, y))
        self.end(program)


class RemoteDisplayTest(ScaleCase):
    """A display reached over TCP, as through ssh -X, with scale 2 published:
    the window stays 512, since every flip sends all of it. The X server
    listens on TCP in a network namespace of its own, so nothing outside
    this test can reach it; the program joins that namespace. As root."""

    @classmethod
    def setUpClass(cls):
        why = netns.unavailable("a private network namespace needs root")
        if why is None and shutil.which("nsenter") is None:
            why = "nsenter is not available"
        if why is not None:
            raise unittest.SkipTest(why)
        super().setUpClass()

    @classmethod
    def server(cls):
        return Xvfb(HIDPI_SCREEN, prefix=netns.prefix(), tcp=True)

    @classmethod
    def publish(cls):
        cls.publish_dpi(192)

    def test_window_stays_512(self):
        env = dict(self.xvfb.env(), DISPLAY="127.0.0.1:%d" % self.xvfb.number)
        program = self.start(env=env, prefix=[
            "nsenter", "--net=/proc/%d/ns/net" % self.xvfb.proc.pid, "--"])
        window = find_window(self.xvfb, program)
        self.assertEqual(geometry(self.xvfb, window)[2:], (512, 512), program.describe())
        self.end(program)


if __name__ == "__main__":
    harness.main()
