#!/usr/bin/env python3
"""Packs the .deb that the other install tests share.

`cpack` into the folder given as --package-dir (what it held before is
removed first), then the .deb is unpacked there with `dpkg -x`: packages/
holds the one .deb, unpacked/ its files. Fails unless cpack makes exactly
one .deb. Runs before the tests that read it (a ctest fixture), so that no
two of them pack at once: cpack, like `cmake --install`, writes into the
build folder (the desktop entry, the compressed manual page and changelog,
install_manifest.txt).

Outside a sanitizer build, the packed binaries (tarnwick and
tarnwick-report) must carry their protections:
a position-independent executable, with GNU_RELRO and BIND_NOW (full
RELRO), calling __stack_chk_fail and, where the build optimises, fortified
__*_chk functions.

Exits with 77 (skipped) when a tool it needs is missing. Standard library only.
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)


def make_deb(problems, args, tmp):
    if not args.package_dir:
        raise AssertionError("no --package-dir to pack into")
    shutil.rmtree(args.package_dir, ignore_errors=True)
    packages = os.path.join(args.package_dir, "packages")
    run_tool([args.cpack, "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
              "-B", packages], timeout=BUILD_LIMIT, cwd=args.build_dir)
    debs = [n for n in os.listdir(packages) if n.endswith(".deb")]
    if not problems.check(len(debs) == 1, "cpack made %s, expected one .deb" % debs):
        raise AssertionError("no package to look into")
    unpacked = os.path.join(args.package_dir, "unpacked")
    run_tool(["dpkg", "-x", os.path.join(packages, debs[0]), unpacked])
    if args.sanitize == "":
        for name in ("tarnwick", "tarnwick-report"):
            check_protections(problems, os.path.join(unpacked, "usr", "bin", name), args.build_dir)


def check_protections(problems, binary, build_dir):
    """The protections of cmake/hardening.cmake, as readelf reads them."""
    def readelf(*options):
        return run_tool(["readelf", "-W"] + list(options) + [binary])
    dynamic = readelf("-d")
    calls = set(re.findall(r" (__\w+_chk(?:_fail)?)(?:@|$)", readelf("--dyn-syms"), re.M))
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        debug = re.search(r"^CMAKE_BUILD_TYPE:\w+=Debug$", f.read(), re.M) is not None
    for found, what in (
            (re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic), "no PIE flag"),
            ("GNU_RELRO" in readelf("-l"), "no GNU_RELRO segment"),
            (re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic), "no BIND_NOW"),
            ("__stack_chk_fail" in calls, "no call of __stack_chk_fail"),
            (debug or calls - {"__stack_chk_fail"}, "no fortified __*_chk call")):
        problems.check(found, "the packed %s has %s (calls: %s)" % (
            os.path.basename(binary), what, sorted(calls)))


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cpack", "dpkg", "dpkg-shlibdeps", "readelf"], make_deb, "the .deb packed"))
