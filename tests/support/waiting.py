"""Waiting for a condition: the one way the tests, tools and benchmarks wait.

Everything polls with a generous deadline and asserts nothing about how long
it took: the program keeps three threads busy, so on a machine with two
cores anything may take a while.
"""

import time

# How long to wait for anything the program or a tool should do by itself.
DEADLINE = 60.0


def wait_for(condition, timeout=DEADLINE, interval=0.02):
    """Calls condition() until it gives a true value or the deadline passes;
    returns that value, or the last false one. The caller says what failed."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)
