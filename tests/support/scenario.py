"""The capture scenario that the tests share: answer the question with an
interface by name, send a probe until its cell lights up (which proves the
capture open), wait until the cells of the keys sent are grey (painted and
both swing buffers empty), check the probe's count, and the exit report's
expected tail.

Probes sent before the capture opened are lost, so the probe's count is
known only as at least 1 and at most the number sent.

Used by tests/e2e/test_live.py, test_links.py, test_faults.py,
test_display.py, test_console.py, test_close.py,
tests/install/install_common.py (a member's run),
tools/port_map_picture.py and bench/remote_display.py (the answer alone).
"""

from console import QUIT_LINE, SHUTDOWN_LINES
from keys import key_of_bytes
from waiting import wait_for
from window import BLACK, GREY, cell_colours, grab

# The probe key: its port and its key are alike either way round.
PROBE = key_of_bytes(0x0A, 0x0A)

# The report's two buffer sections when both buffers are empty: blank lines.
EMPTY_BUFFERS = "\n" * 6


def answer_with(program, name):
    """Answers the interface question with the number of interface name in
    the dialogue's listing; gives that number."""
    names = program.listing()
    if name not in names:
        program.fail("%s is not listed" % name)
    program.answer("%d\n" % names[name])
    return names[name]


def answer_after_quit(program, quit, name="lo"):
    """Quits while the interface question waits (quit() sends it: SIGTERM,
    or a close as a window manager does it), then answers with interface
    name. The quit line comes at once and the event loop ends, but the
    capture thread is still asking, so no worker stops before the answer.
    Gives the program's status."""
    names = program.listing()
    quit()
    program.wait_stdout(QUIT_LINE + "\n")
    program.wait_event_loop_left()
    if SHUTDOWN_LINES[1] in program.stdout():
        program.fail("a worker stopped before the question was answered")
    if name not in names:
        program.fail("%s is not listed" % name)
    program.answer("%d\n" % names[name])
    return program.wait()


def lit(xvfb, window, key):
    """Whether key's cell has left black in the window."""
    return cell_colours(grab(xvfb, window), key) != {BLACK}


def send_until_lit(program, send, windows, key=PROBE):
    """Calls send() (one frame of key on the wire) until key's cell has left
    black in every window, an (xvfb, window) pair each, waiting up to a
    second after each frame; gives the number of frames sent."""
    sent = 0

    def once():
        nonlocal sent
        send()
        sent += 1
        return wait_for(lambda: all(lit(x, w, key) for x, w in windows), timeout=1.0)
    if not wait_for(once):
        program.fail("the cell of key 0x%04X never lit up: no capture" % key)
    return sent


def grey_image(xvfb, window, keys):
    """Waits until the cell of every key is grey; gives that picture, or
    None if that never happens."""
    def all_grey():
        image = grab(xvfb, window)
        return image if all(cell_colours(image, k) == {GREY} for k in keys) else None
    return wait_for(all_grey)


def wait_grey(program, xvfb, window, keys):
    """grey_image(), failing the program if the cells never all turn grey."""
    image = grey_image(xvfb, window, keys)
    if image is None:
        program.fail("not every cell of keys %s turned grey"
                     % ", ".join("0x%04X" % k for k in sorted(keys)))
    return image


def probe_count(program, counts, probes, key=PROBE):
    """The probe's count in counts ({key: count}), failing the program unless
    it lies between 1 and probes, the number sent."""
    got = counts.get(key, 0)
    if not 1 <= got <= probes:
        program.fail("probe key 0x%04X counted %d times, sent %d times" % (key, got, probes))
    return got


def expected_tail(counts, stop_lines=SHUTDOWN_LINES, report=EMPTY_BUFFERS):
    """Standard output after the quit line of an ordered stop: the stop
    lines, the two buffer sections (empty by default) and the count table
    of counts ({key: count}) in key order."""
    return ("\n".join(stop_lines) + "\n" + report
            + "".join("%d: %d\n" % kv for kv in sorted(counts.items())))
