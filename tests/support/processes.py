"""Running a tool to its end, and stopping a process that a test started.

A process is only ever signalled through the subprocess.Popen of its own
start, so by its own PID: other runs of the program on the machine are left
alone.
"""

import subprocess

from waiting import DEADLINE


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


def stop(proc, grace=DEADLINE):
    """Ends the process of proc (a subprocess.Popen) if it still runs:
    SIGTERM, up to grace seconds to end by itself, then SIGKILL; grace 0
    kills at once. Reaps it and gives its exit status."""
    if proc.poll() is None:
        if grace > 0:
            proc.terminate()
            try:
                return proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        proc.kill()
    return proc.wait()
