#!/usr/bin/env python3
"""Tarnwick built without libcap, as a packager without libcap-dev would.

pkg-config finds every module but libcap: configuring stops and names
libcap-dev and TARNWICK_LIBCAP=OFF; with that option, TARNWICK_SETCAP and
TARNWICK_CAPTURE_GROUP are refused; without them the program builds without
libcap, its install says it has no capture right, and its .deb says so in
its description and its postinst. That .deb is left in --package-dir for
test_package_without_libcap.py, which installs it.

Builds in a temporary folder of its own; needs no root and changes nothing
on this machine. Exits with 77 (skipped) when a tool it needs is missing.
Standard library only.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, NO_RIGHTS_POSTINST, control_fields, links_libcap, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)

# What a user is told (CMake rewraps messages: compare with blanks squeezed).
NO_LIBCAP_MESSAGE = "libcap not found (package libcap-dev)"
NO_LIBCAP_OPTION = "configure with -DTARNWICK_LIBCAP=OFF"
GRANT_REFUSED = "%s refused: this build has TARNWICK_LIBCAP=OFF"
NO_RIGHTS_INSTALL = "Capture rights: none, built without libcap: only root can capture"
NO_RIGHTS_PACKAGE = "grants no capture right: only root can capture with it."


def squeezed(text):
    return " ".join(text.split())


def without_libcap_env(tmp):
    """The environment of a packager without libcap-dev: pkg-config finds
    every module of this system but libcap."""
    folder = os.path.join(tmp, "pkgconfig-without-libcap")
    os.makedirs(folder, exist_ok=True)
    for d in run_tool(["pkg-config", "--variable", "pc_path", "pkg-config"]).strip().split(":"):
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            link = os.path.join(folder, name)
            if name.endswith(".pc") and name != "libcap.pc" and not os.path.lexists(link):
                os.symlink(os.path.join(d, name), link)
    env = dict(os.environ, PKG_CONFIG_LIBDIR=folder)
    env.pop("PKG_CONFIG_PATH", None)
    return env


def configure_refused(cmake, source_dir, build, options, env):
    """The output of a configure step that must fail; AssertionError if it works."""
    p = subprocess.run([cmake, "-S", source_dir, "-B", build] + options, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=BUILD_LIMIT, env=env)
    out = p.stdout.decode(errors="replace")
    if p.returncode == 0:
        raise AssertionError("configuring with %s worked:\n%s" % (options, out))
    return out


def check_builds_without_libcap(problems, cmake, cpack, source_dir, tmp, packages):
    """As a packager without libcap-dev: configuring stops and names libcap
    and the option that does without it; with that option, each grant of a
    capture right is refused; without a grant the program builds, links no
    libcap, says at install that it has no capture right, and packs into a
    .deb in packages that grants none and says so. Returns that .deb, or
    None."""
    env = without_libcap_env(tmp)
    try:
        out = configure_refused(cmake, source_dir, os.path.join(tmp, "nolibcap-default"), [], env)
        problems.check(NO_LIBCAP_MESSAGE in squeezed(out) and NO_LIBCAP_OPTION in squeezed(out),
                       "configured without libcap, the message names neither libcap-dev nor "
                       "TARNWICK_LIBCAP=OFF:\n" + out)
        for i, grant in enumerate(("TARNWICK_SETCAP=ON", "TARNWICK_CAPTURE_GROUP=tarnwick")):
            out = configure_refused(cmake, source_dir, os.path.join(tmp, "nolibcap-grant-%d" % i),
                                    ["-DTARNWICK_LIBCAP=OFF", "-D" + grant], env)
            problems.check(GRANT_REFUSED % grant in squeezed(out),
                           "with TARNWICK_LIBCAP=OFF, %s is not refused as expected:\n%s" % (grant, out))

        build, prefix = os.path.join(tmp, "nolibcap-build"), os.path.join(tmp, "nolibcap-prefix")
        run_tool([cmake, "-S", source_dir, "-B", build, "-DTARNWICK_LIBCAP=OFF"],
                 timeout=BUILD_LIMIT, env=env)
        run_tool([cmake, "--build", build, "-j4", "--target", "tarnwick", "tarnwick-report"],
                 timeout=BUILD_LIMIT, env=env)
        out = run_tool([cmake, "--install", build, "--prefix", prefix],
                       timeout=BUILD_LIMIT, env=env)
        problems.check(NO_RIGHTS_INSTALL in out,
                       "cmake --install without libcap does not say %r:\n%s" % (NO_RIGHTS_INSTALL, out))
        problems.check(not links_libcap(os.path.join(prefix, "bin", "tarnwick")),
                       "built with TARNWICK_LIBCAP=OFF, the binary links libcap")

        run_tool([cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", packages],
                 timeout=BUILD_LIMIT, cwd=build, env=env)
        debs = [os.path.join(packages, n) for n in os.listdir(packages) if n.endswith(".deb")]
        if not problems.check(len(debs) == 1, "cpack without libcap made %s" % debs):
            return None
        description = squeezed(control_fields(debs[0]).get("Description", ""))
        problems.check(NO_RIGHTS_PACKAGE in description and "group tarnwick" not in description,
                       "the .deb without libcap does not say that it grants no right: " + description)
        postinst = run_tool(["dpkg", "-I", debs[0], "postinst"])
        problems.check(NO_RIGHTS_POSTINST in postinst and "setcap" not in postinst
                       and "statoverride" not in postinst,
                       "the postinst without libcap:\n" + postinst)
        return debs[0]
    except (AssertionError, subprocess.TimeoutExpired) as e:
        problems.append("without libcap: %s" % e)
        return None


def check_without_libcap(problems, args, tmp):
    if not args.package_dir:
        raise AssertionError("no --package-dir to pack into")
    shutil.rmtree(args.package_dir, ignore_errors=True)
    check_builds_without_libcap(problems, args.cmake, args.cpack, args.source_dir, tmp,
                                os.path.join(args.package_dir, "packages"))


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake", "cpack", "dpkg", "dpkg-shlibdeps", "readelf"],
                  check_without_libcap, "builds without libcap and their .deb"))
