#!/usr/bin/env python3
"""Installs Tarnwick the way a user would and checks what lands where.

1. `cmake --install` into a temporary prefix, and `cpack` into a temporary
   folder; the .deb is unpacked with `dpkg -x` and its control fields are
   read with `dpkg -I`.
2. Both trees hold the binary, the icon, the manual page and a desktop entry
   that starts the binary in a terminal from the icon's folder; the package
   depends on the packages that give this system the SDL 1.2 and libpcap
   libraries the binary loads.
3. The installed program is started the way its desktop entry says, under an
   Xvfb of its own. With standard input at its end it opens its window, asks
   for an interface and ends with status 1, saying nothing on standard error.
   Started again with an open pipe as standard input, its window gets the
   icon bitmap from the working directory as _NET_WM_ICON; once the pipe is
   closed it ends the same way.

Exits with 77 (skipped) when a tool it needs is missing. Standard library only.
"""
import argparse
import gzip
import os
import re
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
# Generous limits: machines may have 2 cores while the program keeps 3
# threads busy. They bound a wait; they are not measured.
BUILD_LIMIT = 1200
RUN_LIMIT = 120

DESKTOP_GROUP = "[Desktop Entry]"


class Failed(Exception):
    pass


def run(cmd, limit=RUN_LIMIT, **kw):
    """Runs cmd to its end; its standard output, or Failed with its output."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=limit, **kw)
    out = p.stdout.decode(errors="replace")
    if p.returncode != 0:
        raise Failed("%s ended with %d:\n%s" % (shlex.join(cmd), p.returncode, out))
    return out


def read_desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    entries, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                group = line
            elif group == DESKTOP_GROUP:
                key, _, value = line.partition("=")
                entries[key.strip()] = value.strip()
    return entries


def exec_argv(value):
    """An Exec value as an argument vector: string escapes first, then the
    shell-like quoting of the argument list, then %% for a plain %."""
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(
        m.group(1), m.group(1)), value)
    return [a.replace("%%", "%") for a in shlex.split(value)]


def control_fields(deb):
    """The control fields of a .deb, by name."""
    fields, name = {}, None
    for line in run(["dpkg", "-I", deb, "control"]).splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def dependency_names(depends):
    """Package names in a Depends field, alternatives included."""
    names = set()
    for item in depends.split(","):
        for alt in item.split("|"):
            alt = alt.strip()
            if alt:
                names.add(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


def library_owners(binary, sonames):
    """soname -> the package that holds the file the loader finds for it."""
    owners = {}
    for line in run(["ldd", binary]).splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if not m or m.group(1) not in sonames:
            continue
        # dpkg knows the file by its own path; with /lib merged into /usr/lib
        # the loader may name the other one. Resolve the folder, not the
        # library's own link, which belongs to the package that ships it.
        path = os.path.join(os.path.realpath(os.path.dirname(m.group(2))),
                            os.path.basename(m.group(2)))
        owner = run(["dpkg", "-S", path]).split(":", 1)[0]
        owners[m.group(1)] = owner
    return owners


def bmp_picture(data):
    """(width, height, pixels as 0xRRGGBB from the top row down, or None when
    the bitmap is not an uncompressed 24 or 32 bit one)."""
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bpp, compression = struct.unpack_from("<iiHHI", data, 18)
    rows = abs(height)
    if bpp not in (24, 32) or compression != 0:
        return width, rows, None
    step = bpp // 8
    stride = (width * step + 3) & ~3
    pixels = []
    for y in range(rows):
        row = y if height < 0 else rows - 1 - y
        base = offset + row * stride
        for x in range(width):
            b, g, r = data[base + x * step:base + x * step + 3]
            pixels.append(r << 16 | g << 8 | b)
    return width, rows, pixels


class Problems(list):
    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok


def check_tree(problems, label, root, prefix, source_dir):
    """What an installation under prefix holds, found below root (the same
    folder for `cmake --install`, the unpacked package for the .deb)."""
    def under(path):
        return os.path.join(root, os.path.relpath(path, "/")) if root != prefix else path

    binary = os.path.join(prefix, "bin", "tarnwick")
    datadir = os.path.join(prefix, "share", "tarnwick")
    icon = os.path.join(datadir, "veskal-256.bmp")
    desktop = os.path.join(prefix, "share", "applications", "tarnwick.desktop")
    man1 = os.path.join(prefix, "share", "man", "man1")

    if problems.check(os.path.isfile(under(binary)) and os.access(under(binary), os.X_OK),
                      "%s: no executable %s" % (label, binary)):
        with open(under(binary), "rb") as f:
            problems.check(f.read(4) == b"\x7fELF", "%s: %s is no ELF file" % (label, binary))

    with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
        bmp = f.read()
    if problems.check(os.path.isfile(under(icon)), "%s: no icon %s" % (label, icon)):
        with open(under(icon), "rb") as f:
            problems.check(f.read() == bmp, "%s: %s differs from the source" % (label, icon))

    with open(os.path.join(source_dir, "data", "tarnwick.1"), "rb") as f:
        page = f.read()
    pages = [n for n in ("tarnwick.1.gz", "tarnwick.1") if os.path.isfile(under(os.path.join(man1, n)))]
    if problems.check(len(pages) == 1, "%s: manual pages in %s: %s" % (label, man1, pages)):
        path = under(os.path.join(man1, pages[0]))
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            problems.check(f.read() == page, "%s: %s is not data/tarnwick.1" % (label, path))

    if not problems.check(os.path.isfile(under(desktop)), "%s: no %s" % (label, desktop)):
        return None
    entry = read_desktop_entry(under(desktop))
    expected = {"Type": "Application", "Name": "Tarnwick", "Terminal": "true",
                "Path": datadir, "Icon": icon}
    for key, value in expected.items():
        problems.check(entry.get(key) == value, "%s: desktop entry has %s=%r, expected %r" % (
            label, key, entry.get(key), value))
    argv = exec_argv(entry.get("Exec", ""))
    problems.check(argv == [binary], "%s: desktop entry runs %r, expected %r" % (label, argv, [binary]))
    return entry


def start_xvfb():
    """An Xvfb on a display that it picks itself; (process, DISPLAY)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    # Xvfb writes the display number once it accepts connections.
    number = b""
    deadline = time.monotonic() + RUN_LIMIT
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([r], [], [], 1)[0]:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.strip().isdigit():
        xvfb.kill()
        xvfb.wait()
        raise Failed("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


class Reader(threading.Thread):
    """Collects a stream as it comes."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.data, self.lock = stream, b"", threading.Lock()
        self.start()

    def run(self):
        for chunk in iter(lambda: self.stream.read1(4096), b""):
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode(errors="replace")


def wait_for(what, ready, program, limit=RUN_LIMIT, pause=0.2):
    """Polls ready() until it gives a value; Failed if the program ends first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = ready()
        if value:
            return value
        if program.poll() is not None:
            raise Failed("the program ended with %d while waiting for %s" % (program.returncode, what))
        time.sleep(pause)
    raise Failed("no %s within %d s" % (what, limit))


def window_icon(window, env):
    """The window's _NET_WM_ICON as (width, height, [ARGB, ...]), or None."""
    # Unless told otherwise, xprop reads only the start of a long property.
    out = subprocess.run(["xprop", "-len", str(1 << 24), "-id", window,
                          "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         timeout=RUN_LIMIT).stdout.decode()
    _, sep, values = out.partition("=")
    numbers = [int(v) for v in values.replace(",", " ").split()] if sep else []
    if len(numbers) < 2 or len(numbers) < 2 + numbers[0] * numbers[1]:
        return None
    w, h = numbers[0], numbers[1]
    return w, h, numbers[2:2 + w * h]


def run_program(problems, entry, env, bmp):
    """Starts the installed program as its desktop entry says, twice."""
    argv, cwd = exec_argv(entry["Exec"]), entry["Path"]

    # Standard input at its end: the dialogue gets no answer.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise Failed("without input the program did not end:\n" + out.decode(errors="replace"))
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    problems.check(p.returncode == 1, "without input: status %d, expected 1" % p.returncode)
    problems.check(err == "", "without input: standard error %r" % err)
    for line in ("SDL_SetVideoMode() called successfully.\n", "Please select an interface: \n",
                 "Select one of the above interfaces: \n"):
        problems.check(line in out, "without input: no %r in:\n%s" % (line, out))

    # An open pipe: the program waits in the dialogue with its window open.
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = Reader(p.stdout), Reader(p.stderr)
    search = None
    try:
        wait_for("question", lambda: "Please select an interface: \n" in out.text(), p)
        search = subprocess.Popen(["xdotool", "search", "--sync", "--name", "^Tarnwick$"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wait_for("window named Tarnwick", lambda: search.poll() is not None, p)
        windows = search.stdout.read().decode().split()
        if not problems.check(windows, "xdotool found no window named Tarnwick"):
            return
        # The icon is set just after the title: poll for it.
        icon = wait_for("_NET_WM_ICON", lambda: window_icon(windows[0], env), p)
        width, height, pixels = bmp_picture(bmp)
        problems.check(icon[:2] == (width, height), "window icon is %dx%d, the bitmap %dx%d" % (
            icon[0], icon[1], width, height))
        if pixels is not None and icon[:2] == (width, height):
            wrong = sum(1 for a, b in zip(icon[2], pixels) if a & 0xFFFFFF != b)
            problems.check(wrong == 0, "%d icon pixels differ from veskal-256.bmp" % wrong)

        p.stdin.close()
        try:
            p.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failed("the program did not end when its standard input was closed")
        out.join(RUN_LIMIT)
        err.join(RUN_LIMIT)
        problems.check(p.returncode == 1, "input closed: status %d, expected 1" % p.returncode)
        problems.check(err.text() == "", "input closed: standard error %r" % err.text())
    finally:
        for proc in (search, p):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cpack", default="cpack")
    args = ap.parse_args()

    tools = [args.cmake, args.cpack, "dpkg", "ldd", "Xvfb", "xdotool", "xprop"]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    build_dir = os.path.abspath(args.build_dir)
    source_dir = os.path.abspath(args.source_dir)
    if not os.path.isfile(os.path.join(build_dir, "tarnwick")):
        print("FAIL: %s/tarnwick is not built" % build_dir)
        return 1

    problems = Problems()
    xvfb = None
    with tempfile.TemporaryDirectory(prefix="tarnwick-install-") as tmp:
        try:
            prefix = os.path.join(tmp, "prefix")
            run([args.cmake, "--install", build_dir, "--prefix", prefix], limit=BUILD_LIMIT)
            entry = check_tree(problems, "cmake --install", prefix, prefix, source_dir)

            packages = os.path.join(tmp, "packages")
            run([args.cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                 "-B", packages], limit=BUILD_LIMIT, cwd=build_dir)
            debs = [n for n in os.listdir(packages) if n.endswith(".deb")]
            if not problems.check(len(debs) == 1, "cpack made %s, expected one .deb" % debs):
                raise Failed("no package to look into")
            deb = os.path.join(packages, debs[0])
            unpacked = os.path.join(tmp, "unpacked")
            run(["dpkg", "-x", deb, unpacked])
            check_tree(problems, "the .deb", unpacked, "/usr", source_dir)
            outside = [n for n in os.listdir(unpacked) if n != "usr"]
            problems.check(not outside, "the .deb holds %s outside /usr" % outside)

            fields = control_fields(deb)
            arch = run(["dpkg", "--print-architecture"]).strip()
            for key, value in (("Package", "tarnwick"), ("Section", "net"), ("Architecture", arch)):
                problems.check(fields.get(key) == value, "the .deb has %s: %r, expected %r" % (
                    key, fields.get(key), value))
            problems.check(fields.get("Maintainer"), "the .deb names no Maintainer")
            problems.check(fields.get("Description"), "the .deb has no Description")
            depends = dependency_names(fields.get("Depends", ""))
            owners = library_owners(os.path.join(prefix, "bin", "tarnwick"),
                                    ("libSDL-1.2.so.0", "libpcap.so.0.8"))
            problems.check(len(owners) == 2, "ldd does not resolve both libraries: %s" % owners)
            for soname, owner in owners.items():
                problems.check(owner in depends, "%s comes from %s, which Depends (%s) does not name" % (
                    soname, owner, fields.get("Depends")))

            if entry is not None:
                xvfb, display = start_xvfb()
                env = dict(os.environ, DISPLAY=display)
                # No SDL variable: the program runs as a user starts it.
                for name in [k for k in env if k.startswith("SDL_")]:
                    del env[name]
                with open(os.path.join(source_dir, "data", "veskal-256.bmp"), "rb") as f:
                    run_program(problems, entry, env, f.read())
        except (Failed, subprocess.TimeoutExpired) as e:
            problems.append(str(e))
        finally:
            if xvfb is not None:
                xvfb.terminate()
                try:
                    xvfb.wait(timeout=RUN_LIMIT)
                except subprocess.TimeoutExpired:
                    xvfb.kill()
                    xvfb.wait()

    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print("PASS: installed tree, package and installed program as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
