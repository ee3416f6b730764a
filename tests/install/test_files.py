#!/usr/bin/env python3
"""Installs Tarnwick the way a user would and checks what lands where.

1. `cmake --install` into a temporary prefix; the .deb that test_deb.py
   packed (--package-dir) is unpacked there with `dpkg -x`, and its control
   fields are read with `dpkg -I`.
2. Both trees hold the binary and tarnwick-report (which runs and gives its
   usage with -h), the window icon, the theme icon (a PNG of the same
   picture), both manual pages, the copyright file and changelog, and a
   valid desktop entry that starts the binary in a terminal from the window
   icon's folder, through the helper that keeps the terminal open, and a
   valid AppStream entry that launches that desktop entry; the package's
   Depends names, itself or through a name it provides, each package that
   gives this system the SDL 1.2, libpcap, libcap and libX11 libraries the
   binary loads, its Description keeps the ";" of its text, and lintian finds no
   error in it. The manual page's EXIT STATUS section names every status
   the program ends with (0, 1, 2 and 255).
3. The installed program is started the way its desktop entry says, under an
   Xvfb of its own. With standard input at its end it opens its window, asks
   for an interface and ends with status 1, saying nothing on standard error.
   Started again with an open pipe as standard input, its window gets the
   icon bitmap from the working directory as _NET_WM_ICON; after an invalid
   answer the program ends with status 1 and the helper waits for Enter.

Needs no root and changes nothing on this machine; `cmake --install` writes
into the build folder, so this test runs after test_deb.py, never beside it.
Exits with 77 (skipped) when a tool it needs is missing. Standard library only.
"""
import gzip
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (BUILD_LIMIT, Program, check_tree, control_fields, exec_argv,
                            links_libcap, main, shared_deb)
import procfs  # noqa: E402  (tests/support, on sys.path through install_common)
from processes import run_tool  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402
from window import bmp_picture, find_window, window_icon  # noqa: E402
from xserver import Xvfb  # noqa: E402


def dependency_names(depends):
    """Package names in a Depends field, alternatives included."""
    names = set()
    for item in depends.split(","):
        for alt in item.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


def provided_names(package):
    """The package names that an installed package provides."""
    return dependency_names(run_tool(["dpkg-query", "-W", "-f=${Provides}", package]))


def library_owners(binary, sonames):
    """soname -> the package that holds the file the loader finds for it."""
    owners = {}
    for line in run_tool(["ldd", binary]).splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if not m or m.group(1) not in sonames:
            continue
        # dpkg knows the file by its own path; with /lib merged into /usr/lib
        # the loader may name the other one (libcap2 ships in /lib, libpcap
        # in /usr/lib). Try the path the loader names, then the one with its
        # folder resolved; not the library's own link, which belongs to the
        # package that ships it.
        resolved = os.path.join(os.path.realpath(os.path.dirname(m.group(2))),
                                os.path.basename(m.group(2)))
        for path in dict.fromkeys((m.group(2), resolved)):
            found = subprocess.run(["dpkg", "-S", path], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=DEADLINE)
            if found.returncode == 0:
                owners[m.group(1)] = found.stdout.decode().split(":", 1)[0]
                break
        else:
            raise AssertionError("dpkg knows no package that holds %s" % m.group(2))
    return owners


# Every status the program ends with, which the manual page must name.
EXIT_STATUSES = ("0", "1", "2", "255")


def check_exit_statuses(problems, label, man1):
    """The installed manual page in man1 (plain or gzipped) has an EXIT
    STATUS section whose tagged paragraphs (.TP, then .B N) name each of
    EXIT_STATUSES, each with its meaning after it."""
    pages = [os.path.join(man1, n) for n in ("tarnwick.1", "tarnwick.1.gz")
             if os.path.isfile(os.path.join(man1, n))]
    if not problems.check(pages, "%s: no manual page in %s" % (label, man1)):
        return
    with (gzip.open if pages[0].endswith(".gz") else open)(pages[0], "rt",
                                                           encoding="utf-8") as f:
        text = f.read()
    section = re.search(r'^\.SH "?EXIT STATUS"?\n(.*?)(?=^\.SH|\Z)', text, re.M | re.S)
    if not problems.check(section, "%s: %s has no EXIT STATUS section" % (label, pages[0])):
        return
    named = dict(re.findall(r"^\.TP\n\.B (\S+)\n(?!\.)(.+)$", section.group(1), re.M))
    for status in EXIT_STATUSES:
        problems.check(status in named, "%s: the manual page's EXIT STATUS does not name "
                       "status %s (it names %s)" % (label, status, ", ".join(named) or "none"))


def run_program(problems, entry, xvfb, bmp):
    """Starts the installed program as its desktop entry says, twice."""
    argv, cwd = exec_argv(entry["Exec"]), entry["Path"]

    def start():
        return Program(env=xvfb.env(), cwd=cwd, prefix=argv[:-1], binary=argv[-1])

    # Standard input at its end: the dialogue gets no answer.
    program = start()
    try:
        program.close_stdin()
        status = program.wait()
        out = program.stdout()
        problems.check(status == 1, "without input: status %d, expected 1" % status)
        problems.check(program.stderr() == "", "without input: standard error %r"
                       % program.stderr())
        for line in ("SDL_SetVideoMode() called successfully.\n", "Please select an interface: \n",
                     "Select one of the above interfaces: \n"):
            problems.check(line in out, "without input: no %r in:\n%s" % (line, out))
    finally:
        program.kill()

    # An open pipe: the program waits in the dialogue with its window open.
    # The helper runs it as its one child, whose window it is.
    program = start()
    try:
        program.wait_stdout("Please select an interface: \n")
        children = procfs.children_of(program.pid)
        if len(children) != 1:
            program.fail("the helper runs %d processes, expected the program alone"
                         % len(children))
        window = find_window(xvfb, children[0])
        # The icon is set just after the title: poll for it.
        icon = wait_for(lambda: window_icon(xvfb, window))
        if icon is None:
            program.fail("the window has no icon (_NET_WM_ICON)")
        width, height, pixels = bmp_picture(bmp)
        problems.check(icon[:2] == (width, height), "window icon is %dx%d, the bitmap %dx%d" % (
            icon[0], icon[1], width, height))
        if pixels is not None and icon[:2] == (width, height):
            wrong = sum(1 for a, b in zip(icon[2], pixels) if a != b)
            problems.check(wrong == 0, "%d icon pixels differ from veskal-256.bmp" % wrong)

        # An answer out of range ends the program; the helper then keeps the
        # terminal until Enter is pressed, and ends with the program's status.
        program.answer("0\n")
        program.wait_stdout("Press Enter")
        problems.check(program.proc.poll() is None, "the helper did not wait for Enter")
        program.answer("\n")
        program.close_stdin()
        status = program.wait()
        problems.check(status == 1, "invalid answer: status %d, expected 1" % status)
        problems.check(program.stderr() == "", "invalid answer: standard error %r"
                       % program.stderr())
        problems.check("Tarnwick has ended (status 1). Press Enter to close this window.\n"
                       in program.stdout(), "the helper's closing line is wrong:\n"
                       + program.stdout())
    finally:
        program.kill()


def check_files(problems, args, tmp):
    source_dir = args.source_dir
    xvfb = Xvfb()
    try:
        prefix = os.path.join(tmp, "prefix")
        run_tool([args.cmake, "--install", args.build_dir, "--prefix", prefix], timeout=BUILD_LIMIT)
        entry = check_tree(problems, "cmake --install", prefix, prefix, source_dir)
        check_exit_statuses(problems, "cmake --install", os.path.join(prefix, "share", "man", "man1"))

        deb, unpacked = shared_deb(args.package_dir)
        check_tree(problems, "the .deb", unpacked, "/usr", source_dir)
        outside = [n for n in os.listdir(unpacked) if n != "usr"]
        problems.check(not outside, "the .deb holds %s outside /usr" % outside)

        fields = control_fields(deb)
        arch = run_tool(["dpkg", "--print-architecture"]).strip()
        for key, value in (("Package", "tarnwick"), ("Section", "net"), ("Architecture", arch)):
            problems.check(fields.get(key) == value, "the .deb has %s: %r, expected %r" % (
                key, fields.get(key), value))
        problems.check(fields.get("Maintainer"), "the .deb names no Maintainer")
        with open(os.path.join(source_dir, "data", "changelog"), encoding="utf-8") as f:
            latest = re.match(r"tarnwick \((\S+)\)", f.readline())
        problems.check(latest and latest.group(1) == fields.get("Version"),
                       "the changelog's latest entry is not version %s" % fields.get("Version"))
        lint = subprocess.run(["lintian", deb], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=BUILD_LIMIT)
        lint_out = lint.stdout.decode(errors="replace")
        problems.check(lint.returncode == 0 and not re.search(r"^E: ", lint_out, re.M),
                       "lintian finds errors:\n" + lint_out)
        problems.check(fields.get("Description"), "the .deb has no Description")
        # A ";" in the text is kept, not taken as a list separator.
        if links_libcap(os.path.join(prefix, "bin", "tarnwick")):
            problems.check("group tarnwick may run it;\nthey capture" in fields.get(
                "Description", ""), "the .deb's Description lost its \";\":\n%s" % (
                    fields.get("Description")))
        depends = dependency_names(fields.get("Depends", ""))
        # libcap only in a build that found it (ldd also lists it as a
        # library of libpcap's own).
        installed_binary = os.path.join(prefix, "bin", "tarnwick")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                            run_tool(["readelf", "-d", installed_binary]))
        owners = library_owners(installed_binary, [n for n in (
            "libSDL-1.2.so.0", "libpcap.so.0.8", "libcap.so.2", "libX11.so.6") if n in needed])
        problems.check({"libSDL-1.2.so.0", "libpcap.so.0.8"} <= set(owners),
                       "ldd does not resolve both libraries: %s" % owners)
        for soname, owner in owners.items():
            names = {owner} | provided_names(owner)
            problems.check(names & depends, "%s comes from %s, which Depends (%s) names neither "
                           "itself nor through what it provides (%s)" % (
                               soname, owner, fields.get("Depends"), ", ".join(sorted(names))))

        if entry is not None:
            # xvfb.env() has no SDL variable: the program runs as a user starts it.
            xvfb.start()
            with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
                run_program(problems, entry, xvfb, f.read())
    finally:
        xvfb.stop()


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake", "dpkg", "ldd", "readelf", "Xvfb", "xdotool", "xprop",
                            "lintian", "desktop-file-validate", "appstreamcli"],
                  check_files, "installed tree, package and installed program"))
