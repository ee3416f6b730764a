"""Reading the program's window back: finding it (xdotool), its pixels
(ImageMagick's import), a key's cell, the cells that changed between two
pictures, the heartbeat square, its icon (xprop), and the bitmap an icon
comes from.
"""

import random
import struct
import subprocess
import time

from keys import cell_of_key
from processes import run_tool
from waiting import DEADLINE

SIZE = 512
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)
GREY = (64, 64, 64)

# The heartbeat square in the lower right corner of the window.
HEART_X, HEART_Y, HEART_SIZE = 502, 502, 10
# The 25 keys whose cells lie under it (both bytes 0xFB to 0xFF): the square
# paints over them by itself about every 31 ms.
HEART_KEYS = frozenset(column << 8 | row for column in range(HEART_X // 2, SIZE // 2)
                       for row in range(HEART_Y // 2, SIZE // 2))


def find_window(xvfb, process):
    """The window id of the one "Tarnwick" window of process: a Program
    (harness.py), whose fail() then says what went wrong, a
    subprocess.Popen, or a pid (a program started under a helper, found
    among the helper's children)."""
    pid = getattr(process, "pid", process)

    def fail(message):
        if hasattr(process, "fail"):
            process.fail(message)
        raise AssertionError(message)
    try:
        out = run_tool(["xdotool", "search", "--sync", "--all", "--pid", str(pid),
                        "--name", "^Tarnwick$"], env=xvfb.env())
    except subprocess.TimeoutExpired:
        fail("no window titled Tarnwick of process %d appeared" % pid)
    ids = out.split()
    if len(ids) != 1:
        fail("expected one Tarnwick window of process %d, found %r" % (pid, ids))
    return ids[0]


class Image:
    def __init__(self, width, height, raster):
        self.width, self.height, self.raster = width, height, raster

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.raster[i:i + 3])

    def colours(self, x, y, w, h):
        return {self.pixel(x + dx, y + dy) for dy in range(h) for dx in range(w)}

    def rows(self):
        """The raster as rows of RGB bytes, from the top."""
        stride = 3 * self.width
        return [bytes(self.raster[y * stride:(y + 1) * stride]) for y in range(self.height)]


def parse_ppm(data):
    """A binary PPM (P6) with 8-bit samples."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1  # the single white space byte before the raster
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise AssertionError("not an 8-bit P6 picture: %r, maxval %d" % (magic, maxval))
    raster = data[pos:pos + 3 * width * height]
    if len(raster) != 3 * width * height:
        raise AssertionError("PPM raster is short: %d bytes" % len(raster))
    return Image(width, height, raster)


def grab(xvfb, window):
    """The window's pixels as they are now. Without -depth 8 this
    ImageMagick writes 16 bits a sample."""
    done = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=DEADLINE, env=xvfb.env())
    if done.returncode != 0:
        raise AssertionError("import failed: %s" % done.stderr.decode(errors="replace"))
    return parse_ppm(done.stdout)


def cell_colours(image, key):
    """The colours of a key's 2x2 cell."""
    x, y = cell_of_key(key)
    return image.colours(x, y, 2, 2)


def changed_cells(before, after, heartbeat=False):
    """The keys whose cells differ between two pictures of the window
    (grab(), 512 by 512), as a set; the keys under the heartbeat square
    (HEART_KEYS) only with heartbeat, since the square changes by itself."""
    if (before.width, before.height) != (SIZE, SIZE) or \
            (after.width, after.height) != (SIZE, SIZE):
        raise AssertionError("pictures of %dx%d and %dx%d, not %dx%d" % (
            before.width, before.height, after.width, after.height, SIZE, SIZE))
    changed = set()
    for y, (old, new) in enumerate(zip(before.rows(), after.rows())):
        if old != new:
            # 6 bytes a cell: 2 pixels of red, green and blue.
            changed.update(x << 8 | y // 2 for x in range(SIZE // 2)
                           if old[6 * x:6 * x + 6] != new[6 * x:6 * x + 6])
    return changed if heartbeat else changed - HEART_KEYS


def heartbeat_state(image, side=SIZE):
    """"white" or "black" when the whole square has that colour, otherwise a
    description of what it holds. In a window of side pixels (scaled), the
    square is scaled with it."""
    x, y = HEART_X * side // SIZE, HEART_Y * side // SIZE
    size = HEART_SIZE * side // SIZE
    inside = image.colours(x, y, size, size)
    if inside == {WHITE}:
        return "white"
    if inside == {BLACK}:
        return "black"
    return "mixed %r" % sorted(inside)


def watch_heartbeat(xvfb, window, reads=8, timeout=DEADLINE, side=SIZE):
    """Reads the window at random intervals (the square changes about every
    31 ms, so evenly spaced reads could lock onto its period) until both
    states have been seen and at least `reads` pictures taken. Returns the
    states seen, in order, and the pictures in which the square was white.
    Fails if a picture is not side pixels square."""
    rng = random.Random()
    states, white_images = [], []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        image = grab(xvfb, window)
        if (image.width, image.height) != (side, side):
            raise AssertionError("a picture of %dx%d, not %dx%d"
                                 % (image.width, image.height, side, side))
        state = heartbeat_state(image, side)
        states.append(state)
        if state == "white":
            white_images.append(image)
        if len(states) >= reads and {"white", "black"} <= set(states):
            break
        time.sleep(rng.uniform(0.0, 0.12))
    return states, white_images


def window_icon(xvfb, window):
    """The window's _NET_WM_ICON as (width, height, [0xRRGGBB, ...] from the
    top row down), or None when it has none. xprop reads only the start of a
    long property unless told its length."""
    out = subprocess.run(["xprop", "-len", str(1 << 24), "-id", window,
                          "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=xvfb.env(),
                         timeout=DEADLINE).stdout.decode()
    _, sep, values = out.partition("=")
    numbers = [int(v) for v in values.replace(",", " ").split()] if sep else []
    if len(numbers) < 2 or len(numbers) < 2 + numbers[0] * numbers[1]:
        return None
    w, h = numbers[0], numbers[1]
    return w, h, [v & 0xFFFFFF for v in numbers[2:2 + w * h]]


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
