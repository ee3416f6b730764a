#!/usr/bin/env python3
"""Draws the icon: a small port map, as data/veskal-256.bmp (the window icon)
and data/tarnwick.png (the same picture for the desktop's icon theme).

A 256 by 256 picture: a black field with dark grey cells scattered like ports
seen over a run, a few white ones just flashed, and the white heartbeat square
in the lower right corner. The bitmap is a 24 bits per pixel Windows bitmap,
the PNG 8-bit RGB. Standard library only.

    python3 tools/make_icon.py [BMP [PNG]]
"""
import random
import struct
import sys

from png import write_png

SIZE = 256
BLACK, GREY, WHITE = (0, 0, 0), (64, 64, 64), (255, 255, 255)


def draw():
    rng = random.Random(80)
    px = [[BLACK] * SIZE for _ in range(SIZE)]

    def cell(x, y, colour, side=8):
        for yy in range(y, min(y + side, SIZE)):
            for xx in range(x, min(x + side, SIZE)):
                px[yy][xx] = colour

    # The low ports are busiest: more cells near the top rows.
    for row in range(0, SIZE - 16, 8):
        for col in range(0, SIZE, 8):
            if rng.random() < 0.55 * (1 - row / SIZE) + 0.04:
                cell(col, row, GREY, 6)
    for _ in range(12):
        cell(rng.randrange(0, SIZE // 8) * 8, rng.randrange(0, 20) * 8, WHITE, 6)
    cell(SIZE - 40, SIZE - 40, WHITE, 40)
    return px


def write_bmp(path, px):
    row_bytes = SIZE * 3  # 768, already a multiple of 4
    image = bytearray()
    for y in range(SIZE - 1, -1, -1):  # bottom-up
        for r, g, b in px[y]:
            image += bytes((b, g, r))
    header = struct.pack('<2sIHHI', b'BM', 54 + len(image), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE, 1, 24, 0,
                       row_bytes * SIZE, 2835, 2835, 0, 0)
    with open(path, 'wb') as f:
        f.write(header + info + image)


if __name__ == '__main__':
    picture = draw()
    write_bmp(sys.argv[1] if len(sys.argv) > 1 else 'data/veskal-256.bmp', picture)
    write_png(sys.argv[2] if len(sys.argv) > 2 else 'data/tarnwick.png', SIZE, SIZE,
              [bytes(v for pixel in row for v in pixel) for row in picture])
