#!/usr/bin/env python3
"""Takes docs/port-map.png: the window of a real run after ten thousand ports.

Run as root. The script moves itself into a private network namespace of its
own (unshare -n, with its loopback up), starts its own Xvfb there, runs the
real program on the loopback, sends it about ten thousand IPv4 frames with
distinct port keys over a few seconds, waits until the map shows every one of
them settled dark grey and the heartbeat square white, writes that picture
as a PNG and stops the program with SIGTERM. Standard library only; needs
Xvfb, xdotool and ImageMagick's import. Built on the tests' own helpers
(tests/support, and the program's run in tests/e2e/harness.py).

    sudo python3 tools/port_map_picture.py [--binary build/tarnwick] [--out docs/port-map.png]
"""
import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402  (puts tests/support on the path)
import netns  # noqa: E402
from frames import frame, raw_socket  # noqa: E402
from keys import cell_of_key, key_of_port  # noqa: E402
from scenario import answer_with  # noqa: E402
from waiting import wait_for  # noqa: E402
from window import (GREY, HEART_SIZE, HEART_X, HEART_Y, SIZE, WHITE, cell_colours,  # noqa: E402
                    find_window, grab)
from xserver import Xvfb  # noqa: E402
from png import write_png  # noqa: E402  (tools/, beside this script)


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


def beside_heart(port):
    """Whether the port's cell shares pixels with the heartbeat square."""
    x, y = cell_of_key(key_of_port(port))
    return x >= HEART_X - 1 and y >= HEART_Y - 1


def judge(image, sent):
    """Counts the sent ports' cells outside the heartbeat square by colour,
    and tells whether the square itself is all white."""
    counts = {GREY: 0, WHITE: 0, 'other': 0}
    for port in sent:
        if beside_heart(port):
            continue
        colours = cell_colours(image, key_of_port(port))
        colour = colours.pop() if len(colours) == 1 else 'other'
        counts[colour if colour in counts else 'other'] += 1
    heart_white = image.colours(HEART_X, HEART_Y, HEART_SIZE, HEART_SIZE) == {WHITE}
    return counts, heart_white


def run(args):
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        fail('no program at ' + binary)

    xvfb = Xvfb()
    xvfb.start()
    program = None
    try:
        # The mode value and the frame marks come without an end-of-line:
        # unbuffered standard output lets them through as they are written.
        program = harness.Program(env=xvfb.env(), prefix=['stdbuf', '-o0'], binary=binary)
        answer_with(program, 'lo')
        program.wait_stdout('blocking mode: ')
        window = find_window(xvfb, program)

        sent = ports()
        sender = raw_socket('lo')
        bursts = 40  # over about four seconds
        for i in range(bursts):
            for port in sent[i::bursts]:
                sender.send(frame(key_of_port(port)))
            time.sleep(0.1)
        sender.close()
        print('sent %d frames with distinct port keys' % len(sent))

        # Every cell settled grey and the heartbeat showing white: reads at
        # random spacing, since the square changes about every 31 ms.
        expected = sum(1 for p in sent if not beside_heart(p))
        rng = random.Random()
        seen = {}

        def settled():
            time.sleep(rng.uniform(0.05, 0.4))
            image = grab(xvfb, window)
            if (image.width, image.height) != (SIZE, SIZE):
                fail('the window reads back as %dx%d, not %dx%d'
                     % (image.width, image.height, SIZE, SIZE))
            counts, heart_white = judge(image, sent)
            seen.update(image=image, counts=counts)
            return seen['counts'][GREY] == expected and heart_white
        if not wait_for(settled, timeout=120, interval=0):
            fail('the map did not settle within 120 s: %r of %d cells grey, marks seen %d'
                 % (seen['counts'], expected, program.stdout().count('c')))
        image, counts = seen['image'], seen['counts']
        write_png(args.out, SIZE, SIZE, image.rows())
        print('wrote %s: %d cells grey, heartbeat square white' % (args.out, counts[GREY]))

        program.terminate()
        print('the program ended with status %d' % program.wait())
    except AssertionError as e:
        fail(str(e))
    finally:
        if program is not None:
            program.kill()
        xvfb.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--binary', default=os.path.join(ROOT, 'build', 'tarnwick'))
    parser.add_argument('--out', default=os.path.join(ROOT, 'docs', 'port-map.png'))
    args = parser.parse_args()

    if os.environ.get(netns.INSIDE) != '1':
        reason = netns.unavailable('run as root: the capture happens in a private network namespace')
        if reason:
            fail(reason)
        args.binary, args.out = os.path.abspath(args.binary), os.path.abspath(args.out)
        sys.argv[1:] = ['--binary', args.binary, '--out', args.out]
        netns.rerun_inside()
    run(args)


if __name__ == '__main__':
    main()
