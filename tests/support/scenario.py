"""The capture scenario that the tests share: start the program and answer
the question with an interface by name, send a probe until its cell lights
up (which proves the capture open), send frames and wait until the cells of
the keys sent are grey (painted and both swing buffers empty), then check
the exit report: its tail, and its counts against what was sent, with the
kernel's drops line taken for what it says.

Probes sent before the capture opened are lost, so the probe's count is
known only as at least 1 and at most the number sent.
"""

from console import QUIT_LINE, SHUTDOWN_LINES, drops_after
from keys import key_of_bytes
from waiting import wait_for
from window import BLACK, GREY, cell_colours, find_window, grab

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


def start_answered(testcase, xvfb, name="lo", **options):
    """Starts the program on xvfb (options as harness.Program's: prefix,
    extra_env ...), killed at the test's end, waits for its window and
    answers the question with interface name. Gives (program, window)."""
    import harness  # beside the e2e files, which put this folder on sys.path
    program = harness.Program(env=xvfb.env(), **options)
    testcase.addCleanup(program.kill)
    window = find_window(xvfb, program)
    answer_with(program, name)
    return program, window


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


def send_and_paint(program, xvfb, window, send, sent, between=None, probe=PROBE):
    """The capture steps after the answer, send(key) putting one frame of
    key on the wire: the probe until its cell lights up (the capture is
    open), between() if given, the frames of sent ({key: frames}), then a
    wait until the cells of the probe and of every sent key are grey (every
    frame painted, both buffers empty). Gives the number of probes sent."""
    probes = send_until_lit(program, lambda: send(probe), [(xvfb, window)], probe)
    if between is not None:
        between()
    for key, times in sent.items():
        for _ in range(times):
            send(key)
    wait_grey(program, xvfb, window, set(sent) | {probe})
    return probes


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


def without_probe(program, counts, probes, key=PROBE):
    """counts ({key: count}) without the probe's entry, once probe_count has
    checked it."""
    probe_count(program, counts, probes, key)
    return {k: n for k, n in counts.items() if k != key}


def count_problem(counts, sent, dropped):
    """What is wrong with counts ({key: count}, the probe's aside) for the
    frames of sent ({key: frames}) when the kernel dropped `dropped` of
    them, or None: without drops the two are equal; with drops every key
    counted was sent, none more often, and counted + dropped = sent."""
    if dropped == 0:
        return None if counts == sent else "counted %r, sent %r" % (counts, sent)
    over = sorted(k for k, n in counts.items() if n > sent.get(k, 0))
    if over or sum(counts.values()) + dropped != sum(sent.values()):
        return "counted %d (%r) + dropped %d != sent %d (%r)" % (
            sum(counts.values()), counts, dropped, sum(sent.values()), sent)
    return None


def stderr_drops(program, before=""):
    """The frames the kernel dropped, from standard error, which must be
    `before` (None: any text) and then nothing or one whole drops line;
    fails the program on anything else."""
    dropped = drops_after(program.stderr(), before)
    if dropped is None:
        program.fail("standard error is not %s followed by at most the kernel's drops line"
                     % ("some text" if before is None else repr(before)))
    return dropped


def expected_counts(program, sent, probes, counts=None, before="", key=PROBE):
    """The count table that the report must hold after the frames of sent
    ({key: frames}) and that many probes: sent and the probe's reported
    count, once probe_count has checked it. counts is the reported table
    (the report after the quit line by default). With the kernel's drops
    line on standard error (after `before`, see stderr_drops) the frames it
    names are missing: count_problem checks the table, which is then the
    one expected."""
    if counts is None:
        counts = program.report_counts()
    dropped = stderr_drops(program, before)
    if dropped == 0:
        expected = dict(sent)
        expected[key] = probe_count(program, counts, probes, key)
        return expected
    problem = count_problem(without_probe(program, counts, probes, key), sent, dropped)
    if problem is not None:
        program.fail(problem)
    return dict(counts)


def expected_tail(counts, stop_lines=SHUTDOWN_LINES, report=EMPTY_BUFFERS):
    """Standard output after the quit line of an ordered stop: the stop
    lines, the two buffer sections (empty by default) and the count table
    of counts ({key: count}) in key order."""
    return ("\n".join(stop_lines) + "\n" + report
            + "".join("%d: %d\n" % kv for kv in sorted(counts.items())))
