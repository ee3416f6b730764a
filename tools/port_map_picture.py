#!/usr/bin/env python3
"""Takes docs/port-map.png: the window of a real run after ten thousand ports.

Run as root. The script moves itself into a private network namespace of its
own (unshare -n, with its loopback up), starts its own Xvfb there, runs the
real program on the loopback, sends it about ten thousand IPv4 frames with
distinct port keys over a few seconds, waits until the map shows every one of
them settled dark grey and the heartbeat square white, writes that picture
as a PNG and stops the program with SIGTERM. Standard library only; needs
Xvfb, xdotool and ImageMagick's import.

    sudo python3 tools/port_map_picture.py [--binary build/tarnwick] [--out docs/port-map.png]
"""
import argparse
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IN_NAMESPACE = 'TARNWICK_PICTURE_NAMESPACE'

SIZE = 512
GREY, WHITE, BLACK = (64, 64, 64), (255, 255, 255), (0, 0, 0)
HEART = 502  # the heartbeat square: pixels 502 to 511 both ways


def fail(text):
    sys.exit('port_map_picture: ' + text)


def ports():
    """Destination ports as a busy desktop might see them: every well-known
    port, many registered ones, and a scattering over the rest, ephemeral
    ports above all."""
    rng = random.Random(1980)
    chosen = set(range(0, 1024))
    chosen.update(rng.sample(range(1024, 10000), 5000))
    chosen.update(rng.sample(range(10000, 32768), 900))
    chosen.update(rng.sample(range(32768, 61000), 2800))
    chosen.update(rng.sample(range(61000, 65536), 300))
    order = sorted(chosen)
    rng.shuffle(order)
    return order


def frame(port):
    """An Ethernet frame, EtherType IPv4, whose bytes 36 and 37 hold the port
    as a TCP or UDP header would (most significant byte first). The rest is
    zero: an IP header of version 0, which the kernel drops unanswered."""
    head = bytes(12) + b'\x08\x00' + bytes(36 - 14)
    return (head + struct.pack('>H', port)).ljust(60, b'\x00')


def cell_of(port):
    """Top left pixel of the port's cell: column port mod 256, row port div 256."""
    return 2 * (port % 256), 2 * (port // 256)


class Output:
    """Collects a child's standard output on a thread of its own."""

    def __init__(self, pipe):
        self.pipe = pipe
        self.data = b''
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            chunk = os.read(self.pipe.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode('utf-8', 'replace')

    def wait_for(self, needle, limit, process):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if needle in self.text():
                return
            if process.poll() is not None:
                fail('the program ended (status %d) before printing %r:\n%s'
                     % (process.returncode, needle, self.text()))
            time.sleep(0.05)
        fail('no %r within %d s; the output so far:\n%s' % (needle, limit, self.text()))


def start_xvfb():
    """Xvfb on a display it finds free itself; returns (process, ':N')."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ['Xvfb', '-displayfd', str(write_end), '-screen', '0', '800x600x24', '-nolisten', 'tcp'],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b''
    end = time.monotonic() + 30
    while not number.endswith(b'\n') and time.monotonic() < end:
        ready, _, _ = select.select([read_end], [], [], 0.5)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        xvfb.kill()
        fail('Xvfb did not say which display it took')
    return xvfb, ':' + number.strip().decode()


def find_window(display, limit):
    env = dict(os.environ, DISPLAY=display)
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = subprocess.run(['xdotool', 'search', '--name', '^Tarnwick$'],
                               env=env, capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0]
        time.sleep(0.2)
    fail('no window named Tarnwick on %s within %d s' % (display, limit))


def read_window(display, window):
    """The window's pixels as rows of bytes (RGB, 8 bits a sample), or None."""
    env = dict(os.environ, DISPLAY=display)
    shot = subprocess.run(['import', '-window', window, '-depth', '8', 'ppm:-'],
                          env=env, capture_output=True)
    m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+(\d+)\s', shot.stdout)
    if shot.returncode != 0 or not m:
        return None
    width, height, top = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if (width, height, top) != (SIZE, SIZE, 255):
        fail('the window reads back as %dx%d (max %d), not %dx%d'
             % (width, height, top, SIZE, SIZE))
    body = shot.stdout[m.end():]
    return [body[y * SIZE * 3:(y + 1) * SIZE * 3] for y in range(SIZE)]


def pixel(rows, x, y):
    return tuple(rows[y][3 * x:3 * x + 3])


def judge(rows, sent):
    """Counts the sent ports' cells outside the heartbeat square by colour,
    and tells whether the square itself is all white."""
    counts = {GREY: 0, WHITE: 0, 'other': 0}
    for port in sent:
        x, y = cell_of(port)
        if x >= HEART - 1 and y >= HEART - 1:
            continue  # shares pixels with the heartbeat square
        colours = {pixel(rows, x + dx, y + dy) for dx in (0, 1) for dy in (0, 1)}
        colour = colours.pop() if len(colours) == 1 else 'other'
        counts[colour if colour in counts else 'other'] += 1
    heart_white = all(pixel(rows, x, y) == WHITE
                      for y in range(HEART, SIZE) for x in range(HEART, SIZE))
    return counts, heart_white


def write_png(path, rows):
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b''.join(b'\x00' + row for row in rows)
    png = (b'\x89PNG\r\n\x1a\n'
           + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 2, 0, 0, 0))
           + chunk(b'IDAT', zlib.compress(raw, 9))
           + chunk(b'IEND', b''))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(png)


def interface_number(listing, name):
    """The number the dialogue gives the interface called name: its line
    "N. name" between the two prompts. Lines of the other threads may come
    in between, so the listing is not read as strict pairs of lines."""
    lines = listing.split('Please select an interface: ', 1)[-1]
    lines = lines.split('Select one of the above interfaces: ', 1)[0].splitlines()
    for line in lines:
        m = re.match(r'^(\d+)\. (.*)$', line)
        if m and m.group(2) == name:
            return int(m.group(1))
    fail('no interface %r in the listing:\n%s' % (name, listing))


def run(args):
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        fail('no program at ' + binary)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)

    xvfb, display = start_xvfb()
    program = None
    try:
        env = dict(os.environ, DISPLAY=display)
        env.pop('SDL_VIDEODRIVER', None)
        # The mode value and the frame marks come without an end-of-line:
        # unbuffered standard output lets them through as they are written.
        program = subprocess.Popen(['stdbuf', '-o0', binary], cwd=os.path.dirname(binary),
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=None)
        out = Output(program.stdout)
        out.wait_for('Select one of the above interfaces: ', 60, program)
        program.stdin.write(b'%d\n' % interface_number(out.text(), 'lo'))
        program.stdin.flush()
        out.wait_for('blocking mode: ', 60, program)
        window = find_window(display, 60)

        sent = ports()
        sender = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sender.bind(('lo', 0))
        bursts = 40  # over about four seconds
        for i in range(bursts):
            for port in sent[i::bursts]:
                sender.send(frame(port))
            time.sleep(0.1)
        sender.close()
        print('sent %d frames with distinct port keys' % len(sent))

        # Every cell settled grey and the heartbeat showing white: reads at
        # random spacing, since the square changes about every 31 ms.
        expected = sum(1 for p in sent if not (cell_of(p)[0] >= HEART - 1 and cell_of(p)[1] >= HEART - 1))
        rng = random.Random()
        end = time.monotonic() + 120
        counts = None
        while True:
            rows = read_window(display, window)
            if rows is not None:
                counts, heart_white = judge(rows, sent)
                if counts[GREY] == expected and heart_white:
                    break
            if time.monotonic() > end:
                fail('the map did not settle within 120 s: %r of %d cells grey, marks seen %d'
                     % (counts, expected, out.text().count('c')))
            time.sleep(rng.uniform(0.05, 0.4))
        write_png(args.out, rows)
        print('wrote %s: %d cells grey, heartbeat square white' % (args.out, counts[GREY]))

        program.send_signal(signal.SIGTERM)
        try:
            program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail('the program did not end within 60 s of SIGTERM')
        print('the program ended with status %d' % program.returncode)
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--binary', default=os.path.join(ROOT, 'build', 'tarnwick'))
    parser.add_argument('--out', default=os.path.join(ROOT, 'docs', 'port-map.png'))
    args = parser.parse_args()

    if os.environ.get(IN_NAMESPACE) == '1':
        run(args)
        return
    if os.geteuid() != 0:
        fail('run as root: the capture happens in a private network namespace')
    env = dict(os.environ, **{IN_NAMESPACE: '1'})
    again = ['unshare', '-n', '--', sys.executable, os.path.abspath(__file__),
             '--binary', os.path.abspath(args.binary), '--out', os.path.abspath(args.out)]
    sys.exit(subprocess.run(again, env=env).returncode)


if __name__ == '__main__':
    main()
