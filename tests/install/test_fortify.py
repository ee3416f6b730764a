#!/usr/bin/env python3
"""The fortification level of the compile lines: level 2 by default where
the build optimises, and the caller's own level wherever the caller chose
one: in CMAKE_CXX_FLAGS_<CONFIG>, in CPPFLAGS (also beside a
-DCMAKE_CXX_FLAGS), in CXXFLAGS, or as the compiler's own default.

Each case configures a build folder of its own (RelWithDebInfo, the
default build type) and preprocesses one of the product's sources with its
compile line from compile_commands.json, so that the level is the one the
compiler ends up with, after every -D and -U on the line. Needs no root and
changes nothing on this machine. Exits with 77 (skipped) when a tool it
needs is missing. Standard library only.
"""
import json
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)

SOURCE = "src/store/port_store.cpp"
CALLERS_LEVEL = "-D_FORTIFY_SOURCE=3"

# (case, environment, cmake options, the level expected). "CXX" names a
# compiler that defines level 3 by itself, as Ubuntu's GCC does where it
# optimises (a wrapper around the test's compiler).
CASES = [
    ("no level chosen", {}, [], "2"),
    ("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO with level 3", {},
     ["-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG " + CALLERS_LEVEL], "3"),
    ("CPPFLAGS with level 3", {"CPPFLAGS": CALLERS_LEVEL}, [], "3"),
    ("CPPFLAGS with level 3 beside -DCMAKE_CXX_FLAGS", {"CPPFLAGS": CALLERS_LEVEL},
     ["-DCMAKE_CXX_FLAGS=-pipe"], "3"),
    ("CXXFLAGS with level 3", {"CXXFLAGS": CALLERS_LEVEL}, [], "3"),
    ("a compiler that defines level 3 by itself", {"CXX": None}, [], "3"),
]


def level(build):
    """_FORTIFY_SOURCE as the compiler sees it on SOURCE's compile line in
    build, or None where it is not defined."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    entry = next(e for e in entries if e["file"].endswith(SOURCE))
    argv = shlex.split(entry["command"])
    # Preprocess only, to standard output.
    at = argv.index("-o")
    argv = argv[:at] + argv[at + 2:] + ["-dM", "-E"]
    out = run_tool(argv, cwd=entry["directory"], timeout=BUILD_LIMIT)
    m = re.search(r"^#define _FORTIFY_SOURCE (\S+)$", out, re.M)
    return m.group(1) if m else None


def check_levels(problems, args, tmp):
    wrapper = os.path.join(tmp, "fortifying-c++")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec %s %s "$@"\n' % (shlex.quote(args.cxx), CALLERS_LEVEL))
    os.chmod(wrapper, 0o755)
    for i, (case, env_changes, options, expected) in enumerate(CASES):
        build = os.path.join(tmp, "build-%d" % i)
        env = {k: v for k, v in os.environ.items() if k not in ("CPPFLAGS", "CXXFLAGS", "CXX")}
        env.update({k: wrapper if v is None else v for k, v in env_changes.items()})
        try:
            run_tool([args.cmake, "-S", args.source_dir, "-B", build,
                      "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"] + options,
                     env=env, timeout=BUILD_LIMIT)
            got = level(build)
        except (AssertionError, subprocess.TimeoutExpired, StopIteration) as e:
            problems.append("%s: %s" % (case, e or "no compile line for " + SOURCE))
            continue
        problems.check(got == expected, "%s: _FORTIFY_SOURCE is %s on the compile line, not %s"
                       % (case, got, expected))


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake"], check_levels,
                  "the fortification level, by default and as each caller chose it,"))
