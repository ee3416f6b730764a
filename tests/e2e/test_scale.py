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
import random
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

HIDPI_SCREEN = "2880x1800"


class Display:
    """An Xvfb of this file's own with one screen of the given size. With
    prefix, the server runs under that command, in a network namespace of
    its own, where it may listen on TCP (tcp)."""

    def __init__(self, size, prefix=(), tcp=False):
        self.helpers = []
        options = ["-screen", "0", size + "x24", "-noreset"] + (
            ["-listen", "tcp"] if tcp else ["-nolisten", "tcp"])
        if prefix:
            self.proc, self.number = self._start_numbered(list(prefix), options)
        else:
            self.proc, self.number = self._start_picking(options)
        self.display = ":%d" % self.number
        # Pointer out of the window's way.
        harness.run(["xdotool", "mousemove", "--sync", "0", "0"], env=self.env())

    @staticmethod
    def _start_picking(options):
        """The server picks a free display number (-displayfd) and says it."""
        r, w = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w)] + options, pass_fds=(w,),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        end = time.monotonic() + harness.DEADLINE
        while not number.endswith(b"\n") and time.monotonic() < end:
            if select.select([r], [], [], 1)[0]:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip().isdigit():
            proc.kill()
            proc.wait()
            raise AssertionError("Xvfb did not start")
        return proc, int(number)

    @staticmethod
    def _start_numbered(prefix, options):
        """A server in another network namespace cannot see which numbers
        the servers outside it listen on (-displayfd would take one of
        theirs and replace its socket file): a number is chosen whose socket
        and lock files are free, and the server locks it in its lock file."""
        candidates = list(range(100, 1000))
        random.shuffle(candidates)
        for n in candidates:
            socket, lock = "/tmp/.X11-unix/X%d" % n, "/tmp/.X%d-lock" % n
            if os.path.exists(socket) or os.path.exists(lock):
                continue
            proc = subprocess.Popen(prefix + ["Xvfb", ":%d" % n] + options,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)

            def owns():
                try:
                    with open(lock) as f:
                        return os.path.exists(socket) and int(f.read().strip() or 0) == proc.pid
                except (OSError, ValueError):
                    return False
            harness.poll(lambda: proc.poll() is not None or owns())
            if proc.poll() is None and owns():
                return proc, n
            proc.kill()
            proc.wait()
        raise AssertionError("no free X display number for Xvfb")

    def env(self):
        """The test's environment on this display, without any variable of
        SDL's or sdl12-compat's."""
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SDL_", "SDL12COMPAT_"))}
        env["DISPLAY"] = self.display
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def publish_dpi(self, dpi):
        """Sets the resource Xft.dpi, as a desktop's settings service does."""
        with tempfile.NamedTemporaryFile("w", suffix=".xrdb") as f:
            f.write("Xft.dpi:\t%d\n" % dpi)
            f.flush()
            harness.run(["xrdb", "-merge", "-nocpp", f.name], env=self.env())
        if "Xft.dpi:\t%d" % dpi not in harness.run(["xrdb", "-query"], env=self.env()):
            raise AssertionError("xrdb did not set Xft.dpi")

    def serve_settings(self, text):
        """Serves XSETTINGS from a settings file (xsettingsd's format) until
        the display stops; returns once xsettingsd owns the selection."""
        folder = tempfile.mkdtemp()
        conf, log = os.path.join(folder, "xsettingsd.conf"), os.path.join(folder, "log")
        with open(conf, "w") as f:
            f.write(text)
        with open(log, "w") as out:
            proc = subprocess.Popen(["xsettingsd", "-c", conf], env=self.env(),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.helpers.append((proc, folder))

        def owns():
            with open(log) as f:
                return "Took ownership of selection _XSETTINGS_S0" in f.read()
        if not harness.poll(lambda: owns() or proc.poll() is not None) or not owns():
            raise AssertionError("xsettingsd did not take the settings selection:\n"
                                 + open(log).read())

    def stop(self):
        for proc, folder in self.helpers:
            proc.terminate()
            proc.wait()
            shutil.rmtree(folder, ignore_errors=True)
        self.helpers = []
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=harness.DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def geometry(display, window):
    """(x, y, width, height) of a window on the screen."""
    out = harness.run(["xdotool", "getwindowgeometry", window], env=display.env())
    m = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", out, re.S)
    if m is None:
        raise AssertionError("xdotool gave no geometry: %r" % out)
    return tuple(int(v) for v in m.groups())


def screen_size(display):
    out = harness.run(["xdotool", "getdisplaygeometry"], env=display.env())
    width, height = out.split()
    return int(width), int(height)


def heartbeat_reads(display, window, side, reads=8):
    """The heartbeat square's colours in pictures of the window taken at
    random moments (it changes about every 31 ms) until at least `reads`
    have been taken and both of its colours seen, or one picture has shown
    it in more than one colour: a list of the sets of colours inside the
    square, scaled to a window of `side` pixels."""
    at, size = harness.HEART_X * side // 512, harness.HEART_SIZE * side // 512
    rng = random.Random()
    seen = []
    end = time.monotonic() + harness.DEADLINE
    while time.monotonic() < end:
        image = harness.grab(display, window)
        if (image.width, image.height) != (side, side):
            raise AssertionError("a picture of %dx%d" % (image.width, image.height))
        seen.append(image.colours(at, at, size, size))
        blended = any(len(colours) > 1 for colours in seen)
        if len(seen) >= reads and (blended or {harness.WHITE} in seen and {harness.BLACK} in seen):
            break
        time.sleep(rng.uniform(0.0, 0.12))
    return seen


class ScaleCase(unittest.TestCase):
    SCREEN = HIDPI_SCREEN

    @classmethod
    def setUpClass(cls):
        cls.display = Display(cls.SCREEN)
        try:
            cls.publish(cls.display)
        except BaseException:
            cls.display.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    @classmethod
    def publish(cls, display):
        pass

    def start(self, extra_env=None, prefix=(), env=None):
        program = harness.Program(env=env or self.display.env(), extra_env=extra_env,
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
        window = harness.find_window(self.display, program)
        _, _, width, height = geometry(self.display, window)
        self.assertEqual(width, height, program.describe())
        self.end(program)
        return width

    def check_scaled_crisply(self, side):
        """The window is side pixels square, and its heartbeat square is one
        colour in every picture: white, black, white ..., never a blend of
        the square and the black cells around it."""
        program = self.start()
        window = harness.find_window(self.display, program)
        self.assertEqual(geometry(self.display, window)[2:], (side, side), program.describe())
        seen = heartbeat_reads(self.display, window, side)
        blended = [c for c in seen if len(c) > 1]
        if blended:
            self.fail("in %d of %d pictures the heartbeat square was not one colour, the "
                      "first held %d colours%s"
                      % (len(blended), len(seen), len(blended[0]), program.describe()))
        self.assertIn({harness.WHITE}, seen, program.describe())
        self.assertIn({harness.BLACK}, seen, program.describe())
        self.end(program)


class XftDpiTest(ScaleCase):
    """Xft.dpi 192: a desktop at scale 2 (96 dpi per 1)."""

    @classmethod
    def publish(cls, display):
        display.publish_dpi(192)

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
    def publish(cls, display):
        display.serve_settings('Net/ThemeName "Adwaita"\nGdk/WindowScalingFactor 2\n')

    def test_window_is_twice_as_large_and_crisp(self):
        self.check_scaled_crisply(1024)


class NothingPublishedTest(ScaleCase):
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
    SCREEN = "1280x800"

    @classmethod
    def publish(cls, display):
        display.publish_dpi(192)

    def test_window_is_lowered_until_it_fits(self):
        program = self.start()
        window = harness.find_window(self.display, program)
        x, y, width, height = geometry(self.display, window)
        screen_width, screen_height = screen_size(self.display)
        self.assertEqual((width, height), (768, 768), program.describe())
        self.assertTrue(0 <= x and x + width <= screen_width and 0 <= y
                        and y + height <= screen_height,
                        "the window at %d,%d is not on the screen" % (x, y))
        self.end(program)


def why_no_namespace():
    if os.geteuid() != 0:
        return "a private network namespace needs root"
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            return "%s is not available" % tool
    return None


class RemoteDisplayTest(ScaleCase):
    """A display reached over TCP, as through ssh -X, with scale 2 published:
    the window stays 512, since every flip sends all of it. The X server
    listens on TCP in a network namespace of its own, so nothing outside
    this test can reach it; the program joins that namespace. As root."""

    @classmethod
    def setUpClass(cls):
        why = why_no_namespace()
        if why is not None:
            raise unittest.SkipTest(why)
        cls.display = Display(HIDPI_SCREEN, tcp=True, prefix=[
            "unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"])
        try:
            cls.display.publish_dpi(192)
        except BaseException:
            cls.display.stop()
            raise

    def test_window_stays_512(self):
        env = dict(self.display.env(), DISPLAY="127.0.0.1:%d" % self.display.number)
        program = self.start(env=env, prefix=[
            "nsenter", "--net=/proc/%d/ns/net" % self.display.proc.pid, "--"])
        window = harness.find_window(self.display, program)
        self.assertEqual(geometry(self.display, window)[2:], (512, 512), program.describe())
        self.end(program)


if __name__ == "__main__":
    harness.main()
