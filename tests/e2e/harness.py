"""The program under test, and the entry point of an end-to-end test file.

Program runs the real program with piped console streams; main() parses
--binary and runs the file's unittest cases. Everything else a test needs
lives in tests/support, one module per job (tests/README.md names them),
which this module puts on sys.path for the test files.
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import console  # noqa: E402
import netns  # noqa: E402
import procfs  # noqa: E402
from processes import run_tool, stop  # noqa: E402
from waiting import DEADLINE  # noqa: E402

# Set by main() from --binary.
BINARY = None


class Program:
    """One run of the program (BINARY unless binary is given), with piped
    stdin, stdout and stderr, started in its own folder unless cwd is given.
    prefix comes in front of the command (unshare, strace ...), extra_env is
    added to env. With stdout_file, standard output goes to that file
    (created anew) instead of a pipe, and is read from there."""

    def __init__(self, env, cwd=None, prefix=(), extra_env=None, binary=None, stdout_file=None):
        binary = binary or BINARY
        env = dict(env)
        env.update(extra_env or {})
        out = subprocess.PIPE if stdout_file is None else open(stdout_file, "wb")
        self.proc = subprocess.Popen(
            list(prefix) + [binary],
            cwd=cwd or os.path.dirname(binary), env=env,
            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE)
        # The program's own pid: a test whose prefix execs something between
        # (strace) sets it to the program's.
        self.pid = self.proc.pid
        if stdout_file is None:
            self.out = console.Reader(self.proc.stdout)
        else:
            out.close()
            self.out = console.FileReader(stdout_file, self.proc)
        self.err = console.Reader(self.proc.stderr)

    def stdout(self):
        return self.out.text()

    def stderr(self):
        return self.err.text()

    def describe(self):
        status = self.proc.poll()
        return "\n--- status: %s\n--- stdout:\n%s\n--- stderr:\n%s\n---" % (
            "still running" if status is None else status,
            self.stdout(), self.stderr())

    def fail(self, message):
        raise AssertionError(message + self.describe())

    def wait_stdout(self, text, timeout=DEADLINE):
        """Waits until text stands on stdout (only flushed output arrives)."""
        if not self.out.wait_for(lambda s: text in s, timeout):
            self.fail("stdout never showed %r" % text)

    def wait_stderr(self, text, timeout=DEADLINE):
        if not self.err.wait_for(lambda s: text in s, timeout):
            self.fail("stderr never showed %r" % text)

    def answer(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def terminate(self):
        """SIGTERM, which SDL turns into SDL_QUIT, as closing the window does."""
        os.kill(self.pid, signal.SIGTERM)

    def wait_event_loop_left(self, settle=0.05, timeout=DEADLINE):
        """Waits until the main thread has been asleep for `settle` seconds on
        end. The event loop polls without pause and sleeps only for moments
        (on the video lock), so a main thread that stays asleep has left the
        loop and waits for a worker. Fails if that never happens."""
        end = time.monotonic() + timeout
        asleep_since = None
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                self.fail("the program ended while its event loop should run")
            now = time.monotonic()
            if procfs.state(self.pid, self.pid) in "SD":
                asleep_since = asleep_since or now
                if now - asleep_since >= settle:
                    return
            else:
                asleep_since = None
            time.sleep(0.001)
        self.fail("the main thread never left its event loop")

    def wait(self, timeout=DEADLINE):
        """Waits for the process to end by itself, and for the end of its
        output; gives the exit status. Not ending within the deadline counts
        as a hang: the failure shows every thread's stack."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the program still runs after %d s: a hang. Its threads:\n%s"
                      % (timeout, self.backtraces()))
        self.out.wait_for(lambda s: False, timeout)
        self.err.wait_for(lambda s: False, timeout)
        return self.proc.returncode

    def backtraces(self):
        """Every thread's stack, for the failure message of a hang."""
        try:
            return run_tool(["gdb", "-p", str(self.pid), "-batch", "-ex", "thread apply all bt"],
                            timeout=120, check=False)
        except (OSError, subprocess.TimeoutExpired) as e:
            return "(no backtrace: %s)" % e

    def check_no_sanitizer_report(self):
        """Fails if a sanitizer wrote that it found something in the program."""
        if any(mark in self.stderr() for mark in ("Sanitizer", "runtime error:")):
            self.fail("a sanitizer report on stderr")

    def kill(self):
        """Ends the process at once if it still runs and releases its pipes."""
        stop(self.proc, grace=0)
        self.close_stdin()
        for reader in (self.out, self.err):
            reader.join(DEADLINE)
            if not reader.is_alive():
                reader.pipe.close()

    def listing(self):
        """The interface dialogue's listing, as {name: number}, once the
        question has been asked. Fails if the dialogue does not parse."""
        self.wait_stdout(console.QUESTION)
        entries = console.parse_listing(self.stdout())
        if entries is None:
            self.fail("the dialogue does not parse")
        if not entries:
            self.fail("no interface listed")
        return {name: number for number, (name, _) in enumerate(entries, 1)}

    def tail_after_quit(self):
        """Standard output after the line "SDL_QUIT signal received."."""
        tail = console.text_after_quit(self.stdout())
        if tail is None:
            self.fail("no %r on stdout" % console.QUIT_LINE)
        return tail

    def report_counts(self):
        """The count table of the exit report after the quit line, as {key: count}."""
        return console.counts_in(self.tail_after_quit())

    def report_at_end(self):
        """The exit report that ends stdout, for the ways out that write no
        quit line before it (the display lost): see console.report_at_end."""
        try:
            return console.report_at_end(self.stdout())
        except ValueError as e:
            self.fail(str(e))


# ----------------------------------------------------------------------------
# Entry point of a test file


def take_argument(option):
    """Removes `option PATH` or `option=PATH` from the command line, before
    main parses it, and returns PATH; None if the option is not there."""
    argv = sys.argv
    for i, arg in enumerate(argv):
        if arg == option and i + 1 < len(argv):
            path = argv[i + 1]
            del argv[i:i + 2]
            return path
        if arg.startswith(option + "="):
            del argv[i]
            return arg[len(option) + 1:]
    return None


def take_library_argument(option, library):
    """take_argument for a shim that CMake built: PATH made absolute; ends
    the run if it does not name the built library."""
    path = take_argument(option)
    if path is None or not os.path.isfile(path):
        print("%s must name the built %s library" % (option, library), file=sys.stderr)
        sys.exit(1)
    return os.path.abspath(path)


def skip(reason):
    """Ends the test file's run as skipped (exit status 77, ctest's
    SKIP_RETURN_CODE)."""
    print("skipped: %s" % reason)
    sys.exit(77)


def run_in_private_network(why_root):
    """For test files that capture: skips the file without root or without a
    working `unshare -n`, and otherwise runs it again, with the same
    arguments, in a network namespace of its own with lo up, where lo
    carries only what the test sends. Returns only inside the namespace."""
    if os.environ.get(netns.INSIDE) != "1":
        reason = netns.unavailable(why_root)
        if reason:
            skip(reason)
    netns.rerun_inside()


def main(skip_reason=None):
    """Parses --binary, then runs the test file's unittest cases. Skipped
    (exit status 77) if skip_reason() gives a reason, 0 if all passed,
    else 1."""
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    if not os.access(BINARY, os.X_OK):
        print("not an executable: %s" % BINARY, file=sys.stderr)
        sys.exit(1)
    if skip_reason is not None:
        reason = skip_reason()
        if reason:
            skip(reason)
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest,
                            exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
