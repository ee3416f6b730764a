"""Running a tool to its end, and stopping a process that a test started.

A process is only ever signalled through the subprocess.Popen of its own
start, so by its own PID: other runs of the program on the machine are left
alone.
"""

import os
import signal
import subprocess

import procfs
from waiting import DEADLINE, wait_for


def run_tool(argv, timeout=DEADLINE, env=None, check=True, cwd=None):
    """Runs a helper tool (xdotool, ip, cmake, apt-get ...) with no input,
    from cwd if given, and returns its standard output as text; with check,
    AssertionError with both outputs when it fails."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, env=env, cwd=cwd)
    if check and done.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s%s" % (
            " ".join(argv), done.returncode,
            done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def stop(process, grace=DEADLINE):
    """Ends process (a subprocess.Popen, or the pid of a process that the
    caller started some other way, as through a helper) if it still runs:
    SIGTERM, up to grace seconds to end by itself, then SIGKILL; grace 0
    kills at once. A Popen is reaped and gives its exit status; a pid gives
    None, once it has ended (a zombie has)."""
    if not isinstance(process, int):
        if process.poll() is None:
            if grace > 0:
                process.terminate()
                try:
                    return process.wait(timeout=grace)
                except subprocess.TimeoutExpired:
                    pass
            process.kill()
        return process.wait()
    if grace > 0 and signalled(process, signal.SIGTERM) and \
            wait_for(lambda: not procfs.alive(process), timeout=grace):
        return None
    if signalled(process, signal.SIGKILL):
        wait_for(lambda: not procfs.alive(process))
    return None


def signalled(pid, sig):
    """Sends sig to pid; False when it is gone."""
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False
