#!/usr/bin/env python3
"""The Debian package is reproducible: the same source, the same .deb.

The source tree (its files as git sees them, changes not yet committed
included, or without git every file; build folders left out either way) is
copied twice,
to two folders of different paths. Where git is installed, each copy becomes
a repository with one commit of the same time, as two clones of one commit
are; without git the copies have none, as an unpacked tarball. Each copy is
configured with the defaults, built, and packed as docs/design.md says
(`cd build && cpack`, SOURCE_DATE_EPOCH unset), the second at least two
seconds after the first. The two .deb files must be identical, byte for
byte; when they are not, the test names every difference it finds: in the
ar members' headers and bytes, then, in each tarball (control and data),
in each file's name, order, type, mode, owner, date and contents.

Every date in the package (ar members, files) is the commit's time, or
without git the date of data/changelog's latest entry; packed again with the
caller's own SOURCE_DATE_EPOCH, every date is that one.

In a sanitizer build folder the test reports itself skipped: the copies are
built with the defaults whatever the build folder's options, so it would
repeat the plain folder's check. Builds in a temporary folder of its own;
needs no root and changes nothing on this machine. Exits with 77 (skipped)
when a tool it needs is missing. Standard library only.
"""
import hashlib
import io
import os
import shutil
import sys
import tarfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import BUILD_LIMIT, SKIP, copy_source, git_env, main
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)

# The time of the copies' commit (2026-01-01 00:00:00 UTC): unlike the
# clock or the changelog, so a date taken from elsewhere shows.
COMMIT_TIME = 1767225600
# A caller's own value.
CALLERS_TIME = 1234567890
# Between the two packs.
PACK_GAP = 2.5


def copy_tree(source, dest, git, env):
    """A copy of the source tree at dest; with git, a repository of its own
    with one commit at COMMIT_TIME."""
    copy_source(source, dest, git, env)
    if git:
        # The copy's own repository and no other, named outright: a .git
        # that came along (a work tree's link file) would be the source's.
        if os.path.lexists(os.path.join(dest, ".git")):
            raise AssertionError("the copy %s holds a .git of its own" % dest)
        date = "@%d +0000" % COMMIT_TIME
        commit_env = dict(git_env(env), GIT_AUTHOR_NAME="Tarnwick test",
                          GIT_AUTHOR_EMAIL="test@tarnwick.invalid", GIT_COMMITTER_NAME="Tarnwick test",
                          GIT_COMMITTER_EMAIL="test@tarnwick.invalid", GIT_AUTHOR_DATE=date,
                          GIT_COMMITTER_DATE=date)
        repo = [git, "--git-dir", os.path.join(dest, ".git"), "--work-tree", dest]
        for cmd in (["init", "-q"], ["add", "-A"], ["commit", "-q", "--no-verify", "-m", "copy"]):
            run_tool(repo + cmd, env=commit_env, cwd=dest)


def pack(cpack, build, into, env):
    """cpack in build, its package in into: (the .deb, cpack's output)."""
    cmd = [cpack] if into == build else [cpack, "-B", into]
    out = run_tool(cmd, timeout=BUILD_LIMIT, cwd=build, env=env)
    debs = [n for n in os.listdir(into) if n.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("cpack in %s made %s, expected one .deb:\n%s" % (build, debs, out))
    return os.path.join(into, debs[0]), out


def ar_members(path):
    """The members of an ar archive (a .deb): [(name, header fields, bytes)]."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise AssertionError("%s is no ar archive" % path)
    members, pos = [], 8
    while pos + 60 <= len(data):
        h = data[pos:pos + 60].decode("ascii", errors="replace")
        size = int(h[48:58])
        fields = {"date": h[16:28].strip(), "uid": h[28:34].strip(), "gid": h[34:40].strip(),
                  "mode": h[40:48].strip()}
        members.append((h[0:16].strip().rstrip("/"), fields, data[pos + 60:pos + 60 + size]))
        pos += 60 + size + (size & 1)
    return members


def tar_files(blob):
    """The files of a (compressed) tarball, in their order:
    [(name, fields)], the contents' digest among the fields."""
    files = []
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:*") as tar:
        for m in tar:
            content = tar.extractfile(m).read() if m.isfile() else b""
            files.append((m.name, {"type": m.type, "mode": oct(m.mode), "uid": m.uid, "gid": m.gid,
                                   "uname": m.uname, "gname": m.gname, "mtime": m.mtime,
                                   "size": m.size, "link": m.linkname, "pax": m.pax_headers,
                                   "sha256": hashlib.sha256(content).hexdigest()}))
    return files


def field_differences(label, a, b):
    return ["%s: %s %r / %r" % (label, k, a.get(k), b.get(k))
            for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k)]


def tar_differences(name, a, b):
    """What differs between two tarballs' bytes, file by file."""
    try:
        fa, fb = tar_files(a), tar_files(b)
    except (tarfile.TarError, OSError, EOFError) as e:
        return ["%s: cannot be read as a tarball: %s" % (name, e)]
    out = []
    if [n for n, _ in fa] != [n for n, _ in fb]:
        out.append("%s: its files (or their order) differ: %s / %s" % (
            name, [n for n, _ in fa], [n for n, _ in fb]))
    fields_b = dict(fb)
    for n, fields in fa:
        if n in fields_b:
            out += field_differences("%s: %s" % (name, n), fields, fields_b[n])
    if not out:
        out.append("%s: the same files, but the compressed bytes differ (the compression's "
                   "own header or settings)" % name)
    return out


def deb_differences(a, b):
    """Every difference found between two .deb files, as lines."""
    ma, mb = ar_members(a), ar_members(b)
    out = []
    if [n for n, _, _ in ma] != [n for n, _, _ in mb]:
        out.append("ar members differ: %s / %s" % ([n for n, _, _ in ma], [n for n, _, _ in mb]))
    bodies_b = {n: (f, body) for n, f, body in mb}
    for n, fields, body in ma:
        if n not in bodies_b:
            continue
        out += field_differences("ar member %s" % n, fields, bodies_b[n][0])
        if body != bodies_b[n][1]:
            if ".tar" in n:
                out += tar_differences(n, body, bodies_b[n][1])
            else:
                out.append("ar member %s: contents %r / %r" % (n, body[:64], bodies_b[n][1][:64]))
    return out or ["the files differ, but no member does (the ar archive's own bytes)"]


def dates_other_than(deb, epoch):
    """The dates in deb (ar members, files of its tarballs) that are not
    epoch."""
    wrong = []
    for n, fields, body in ar_members(deb):
        if fields["date"] != str(epoch):
            wrong.append("ar member %s: %s" % (n, fields["date"]))
        if ".tar" in n:
            wrong += ["%s: %s: %d" % (n, f, ff["mtime"]) for f, ff in tar_files(body)
                      if ff["mtime"] != epoch]
    return wrong


def some(items, shown=5):
    """The first few of items, and how many more there are."""
    more = len(items) - shown
    return ", ".join(items[:shown]) + (" and %d more" % more if more > 0 else "")


def changelog_time(source):
    return int(run_tool(["dpkg-parsechangelog", "-l", os.path.join(source, "data", "changelog"),
                         "-S", "Timestamp"]).strip())


def check_reproducible(problems, args, tmp):
    if args.sanitize:
        print("SKIP: the package is checked in the plain build folder; this one is built "
              "with TARNWICK_SANITIZE=%s, and the copies would be built with the defaults all "
              "the same" % args.sanitize)
        sys.exit(SKIP)
    git = shutil.which("git")
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    # Two paths that differ in their length too.
    trees = [os.path.join(tmp, "one", "tarnwick"), os.path.join(tmp, "a-second-copy", "elsewhere", "src")]
    debs, outputs = [], []
    packed = 0.0
    for tree in trees:
        copy_tree(args.source_dir, tree, git, env)
        run_tool([args.cmake, "-S", tree, "-B", os.path.join(tree, "build")],
                 timeout=BUILD_LIMIT, env=env)
        run_tool([args.cmake, "--build", os.path.join(tree, "build"), "-j4"],
                 timeout=BUILD_LIMIT, env=env)
        time.sleep(max(0.0, packed + PACK_GAP - time.monotonic()))
        deb, out = pack(args.cpack, os.path.join(tree, "build"), os.path.join(tree, "build"), env)
        packed = time.monotonic()
        debs.append(deb)
        outputs.append(out)

    with open(debs[0], "rb") as f, open(debs[1], "rb") as g:
        same = f.read() == g.read()
    if not same:
        problems.append("the two packages differ:\n  " + "\n  ".join(deb_differences(*debs)))
        print("cpack's output, first copy:\n%s\nsecond copy:\n%s" % tuple(outputs))

    epoch = COMMIT_TIME if git else changelog_time(args.source_dir)
    wrong = dates_other_than(debs[0], epoch)
    problems.check(not wrong, "dates in the package other than %d (%s): %s" % (
        epoch, "the commit's" if git else "data/changelog's", some(wrong)))

    env["SOURCE_DATE_EPOCH"] = str(CALLERS_TIME)
    again, _ = pack(args.cpack, os.path.join(trees[0], "build"), os.path.join(tmp, "callers-date"), env)
    wrong = dates_other_than(again, CALLERS_TIME)
    problems.check(not wrong, "packed with SOURCE_DATE_EPOCH=%d, dates other than that: %s" % (
        CALLERS_TIME, some(wrong)))


if __name__ == "__main__":
    sys.exit(main(__doc__, ["cmake", "cpack", "dpkg-shlibdeps", "dpkg-parsechangelog"],
                  check_reproducible, "two copies of the tree built and packed apart give the same .deb"))
