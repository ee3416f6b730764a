#!/usr/bin/env python3
"""The capture right that a plain install gives with TARNWICK_SETCAP.

As root, one build folder configured with -DTARNWICK_SETCAP=ON installs into
a temporary prefix: the installed binary carries exactly cap_net_raw=p (in
its permitted set alone, no other capability, never effective), stays
root:root mode 0755 and is not setuid, and the install says so; the built
binary in the build folder carries no capability. Reconfigured with
TARNWICK_SETCAP=OFF, the same folder installs a binary with no capability.

Builds and installs in a temporary folder of its own and changes nothing
else on this machine. Setting a file capability needs root: without it the
test is skipped (77), and so it is when a tool it needs is missing.
Standard library only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, check_binary_rights, file_capabilities, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)

GRANTED = "Capture rights: %s = cap_net_raw=p, for everyone who may run it"


def check_setcap_install(problems, cmake, source_dir, tmp):
    build = os.path.join(tmp, "setcap-build")
    run_tool([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_SETCAP=ON"], timeout=BUILD_LIMIT)
    run_tool([cmake, "--build", build, "-j4", "--target", "tarnwick", "tarnwick-report"],
             timeout=BUILD_LIMIT)
    for setcap, caps in (("ON", "cap_net_raw=p"), ("OFF", "")):
        label = "TARNWICK_SETCAP=" + setcap
        if setcap == "OFF":
            run_tool([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_SETCAP=OFF"],
                     timeout=BUILD_LIMIT)
        prefix = os.path.join(tmp, "prefix-" + setcap)
        out = run_tool([cmake, "--install", build, "--prefix", prefix], timeout=BUILD_LIMIT)
        binary = os.path.join(prefix, "bin", "tarnwick")
        said = GRANTED % binary in out
        problems.check(said == (setcap == "ON"), "%s: the install %s the capture right:\n%s" % (
            label, "does not announce" if setcap == "ON" else "announces", out))
        check_binary_rights(problems, label + ", installed", binary, "root", "root", 0o755, caps)
    found = file_capabilities(os.path.join(build, "tarnwick"))
    problems.check(found == "", "the build folder's binary carries %r" % found)


if __name__ == "__main__":
    # Setting a file capability needs root.
    sys.exit(main(__doc__, ["cmake", "getcap", "setcap"],
                  lambda problems, args, tmp: check_setcap_install(problems, args.cmake,
                                                                   args.source_dir, tmp),
                  "TARNWICK_SETCAP=ON installs a binary with cap_net_raw=p alone", root=True))
