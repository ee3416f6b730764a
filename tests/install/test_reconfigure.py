#!/usr/bin/env python3
"""One build folder reconfigured with libcap, without and with it again.

Builds each time, and the binary links libcap exactly when TARNWICK_LIBCAP
is on. Builds in a temporary folder of its own; needs no root and changes
nothing on this machine. Exits with 77 (skipped) when a tool it needs is
missing. Standard library only.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, links_libcap, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)


def check_reconfigure(problems, cmake, source_dir, tmp):
    """One build folder configured with libcap, without, and with it again
    builds each time, and links libcap exactly when it is on."""
    build = os.path.join(tmp, "reconfigure-build")
    try:
        for value in ("ON", "OFF", "ON"):
            run_tool([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_LIBCAP=" + value],
                     timeout=BUILD_LIMIT)
            run_tool([cmake, "--build", build, "-j4", "--target", "tarnwick"], timeout=BUILD_LIMIT)
            problems.check(links_libcap(os.path.join(build, "tarnwick")) == (value == "ON"),
                           "reconfigured with TARNWICK_LIBCAP=%s, the binary %s libcap" % (
                               value, "does not link" if value == "ON" else "links"))
    except (AssertionError, subprocess.TimeoutExpired) as e:
        problems.append("reconfiguring TARNWICK_LIBCAP ON, OFF, ON: %s" % e)


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake", "readelf"],
                  lambda problems, args, tmp: check_reconfigure(problems, args.cmake,
                                                                args.source_dir, tmp),
                  "builds reconfigured with TARNWICK_LIBCAP ON, OFF, ON"))
