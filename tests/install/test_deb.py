#!/usr/bin/env python3
"""Packs the .deb that the other install tests share.

`cpack` into the folder given as --package-dir (what it held before is
removed first), then the .deb is unpacked there with `dpkg -x`: packages/
holds the one .deb, unpacked/ its files. Fails unless cpack makes exactly
one .deb. Runs before the tests that read it (a ctest fixture), so that no
two of them pack at once: cpack, like `cmake --install`, writes into the
build folder (the desktop entry, the compressed manual page and changelog,
install_manifest.txt).

Exits with 77 (skipped) when a tool it needs is missing. Standard library only.
"""
import os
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
    run_tool(["dpkg", "-x", os.path.join(packages, debs[0]),
              os.path.join(args.package_dir, "unpacked")])


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cpack", "dpkg", "dpkg-shlibdeps"], make_deb, "the .deb packed"))
