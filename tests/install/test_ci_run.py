#!/usr/bin/env python3
"""CI's two halves, .ci/run and .ci/testing.sh, with stand-ins for the
suites and for the chroot: the testing suite gets the working tree and the
display range; a .ci/run killed or ended during the suites here starts no
testing suite; a testing.sh killed leaves no mount where this machine sees
it.

The scripts run as they are, copied into a small git project of the test's
own whose scripts/test.sh stands in for the suites here; debootstrap and
chroot are stand-ins on PATH, the one making the chroot's folders and the
other recording how the testing suite would start (its arguments, the
mounts it sees, the project's files) instead of starting it. The mounts are
real. The cases:

- a whole run: the suite in the chroot gets the working tree (changes not
  committed, new files, deleted files gone, no build folder), the
  TARNWICK_TEST_DISPLAYS range, and proc mounted in its chroot, and the run
  leaves no mount and no chroot folder; each suite runs in a process group
  of its own (which a signal to the script ends whole), in the session of
  the script that waits for it, as a run from a terminal does;
- .ci/run killed (SIGKILL) during the suites here: the testing suite never
  starts, and testing.sh ends and removes its chroot;
- .ci/run ended (SIGTERM) during the suites here: it ends while they still
  run and ends them, and the testing suite never starts;
- testing.sh killed (SIGKILL) during the testing suite: this machine sees no
  mount below the chroot, while the suite still runs.

As root (mounts); changes nothing outside its temporary folder. Exits with
77 (skipped) without root, without a tool it needs, or where mounts cannot
be made private (inside a chroot, where .ci/run starts no testing run).
Standard library only.
"""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import SKIP, main
import procfs  # noqa: E402  (tests/support, on sys.path through install_common)
from processes import run_tool, stop  # noqa: E402
from waiting import DEADLINE, wait_for  # noqa: E402

TOOLS = ["git", "unshare", "mount", "umount", "setsid", "mkfifo", "tar"]

# The process group and session of the stand-in that runs this and of its
# parent.
GROUPS = "$(cut -d ' ' -f 5,6 /proc/$$/stat) $(cut -d ' ' -f 5,6 /proc/$PPID/stat)"
# The suites here: they record their pid and groups, and sleep for
# CI_MOCK_HOST_SLEEP s.
HOST_SUITE = """#!/bin/sh
echo "%s" >"$CI_MOCK/host.groups"
echo $$ >"$CI_MOCK/host.pid"
exec sleep "$CI_MOCK_HOST_SLEEP"
""" % GROUPS
# debootstrap SUITE's stand-in: the folders that testing.sh writes to or
# mounts on.
DEBOOTSTRAP = """#!/bin/sh
root=$3
mkdir -p "$root/etc/apt/sources.list.d" "$root/etc/apt/apt.conf.d" \\
	"$root/proc" "$root/sys" "$root/dev" "$root/tmp"
echo 'PRETTY_NAME="Stand-in"' >"$root/etc/os-release"
"""
# chroot's stand-in: records how the testing suite would start, its pid
# last (the others are then written), and sleeps for CI_MOCK_SUITE_SLEEP s.
CHROOT = """#!/bin/sh
root=$1
m=$CI_MOCK
printf '%%s\\n' "$@" >"$m/chroot.args"
echo "%s" >"$m/chroot.groups"
echo "$PPID" >"$m/testing.pid"
grep -c -F " $root/proc proc " /proc/mounts >"$m/chroot.mounts"
(cd "$root/home/user/project" && find . -path ./.git -prune -o -type f -print | sort) \\
	>"$m/chroot.files"
cat "$root/home/user/project/changed.txt" >"$m/chroot.changed"
echo $$ >"$m/chroot.pid.new"
mv "$m/chroot.pid.new" "$m/chroot.pid"
exec sleep "$CI_MOCK_SUITE_SLEEP"
""" % GROUPS
# The files of the project's working tree that the chroot must get.
WORKING_TREE = ["./.ci/run", "./.ci/testing.sh", "./.gitignore", "./changed.txt", "./new.txt",
                "./scripts/test.sh"]
# Long enough to be killed in; the test ends them.
FOREVER = "600"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_project(source_dir, project):
    """The CI scripts in a git project of their own, committed, then a
    working tree that differs from the commit."""
    for script in (".ci/run", ".ci/testing.sh"):
        os.makedirs(os.path.join(project, ".ci"), exist_ok=True)
        shutil.copy2(os.path.join(source_dir, script), os.path.join(project, script))
    write(os.path.join(project, "scripts", "test.sh"), HOST_SUITE, 0o755)
    write(os.path.join(project, ".gitignore"), "*.log\n")
    write(os.path.join(project, "changed.txt"), "committed\n")
    write(os.path.join(project, "gone.txt"), "committed\n")
    git = ["git", "-C", project, "-c", "user.name=CI test", "-c", "user.email=ci@test.invalid"]
    run_tool(git + ["init", "-q"])
    run_tool(git + ["add", "-A"])
    run_tool(git + ["commit", "-q", "-m", "the committed tree"])
    write(os.path.join(project, "changed.txt"), "working tree\n")
    write(os.path.join(project, "new.txt"), "not yet added\n")
    os.remove(os.path.join(project, "gone.txt"))
    write(os.path.join(project, "ignored.log"), "ignored\n")
    # A `cmake -B out` folder and a build* folder, which git would list.
    write(os.path.join(project, "out", "CMakeCache.txt"), "")
    write(os.path.join(project, "out", "object.o"), "")
    write(os.path.join(project, "build-x", "object.o"), "")


def mounts_below(folder):
    """The mount points below folder that this process sees."""
    with open("/proc/self/mounts") as f:
        points = [line.split()[1] for line in f]
    return sorted(p for p in points if p.startswith(folder + "/"))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def pid_in(path):
    text = read(path)
    return int(text) if text and text.strip().isdigit() else None


class Run:
    """.ci/run of a fresh copy of the project in folder, with the
    stand-ins, its output in a file."""

    def __init__(self, source_dir, folder, host_sleep, suite_sleep):
        self.folder = folder
        self.project = os.path.join(folder, "project")
        self.marks = os.path.join(folder, "marks")
        self.tmp = os.path.join(folder, "tmp")
        bin_dir = os.path.join(folder, "bin")
        for d in (self.marks, self.tmp):
            os.makedirs(d)
        write(os.path.join(bin_dir, "debootstrap"), DEBOOTSTRAP, 0o755)
        write(os.path.join(bin_dir, "chroot"), CHROOT, 0o755)
        make_project(source_dir, self.project)
        self.displays = os.environ.get("TARNWICK_TEST_DISPLAYS", "150-199")
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARNWICK_CI_CHROOT", "FRESH_DEBIAN") and not k.startswith("GIT_")}
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   TMPDIR=self.tmp, CI_MOCK=self.marks, CI_MOCK_HOST_SLEEP=host_sleep,
                   CI_MOCK_SUITE_SLEEP=suite_sleep, TARNWICK_TEST_DISPLAYS=self.displays)
        self.output = os.path.join(folder, "output")
        with open(self.output, "w") as out:
            self.proc = subprocess.Popen(["bash", os.path.join(self.project, ".ci", "run")],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, env=env)
        self.testing = None

    def mark(self, name):
        return read(os.path.join(self.marks, name))

    def said(self, words):
        return words in (read(self.output) or "")

    def wait_for_hold(self, problems):
        """Waits until the suites here run and the chroot is made; notes
        testing.sh's pid. False (with a problem) when that does not come."""
        if not wait_for(lambda: pid_in(os.path.join(self.marks, "host.pid")) and
                        self.said("testing: chroot made")):
            problems.append("no chroot made beside the suites here; the output:\n"
                            + (read(self.output) or ""))
            return False
        host = pid_in(os.path.join(self.marks, "host.pid"))
        for pid in procfs.children_of(self.proc.pid):
            cmdline = read("/proc/%d/cmdline" % pid) or ""
            if pid != host and ".ci/testing.sh" in cmdline:
                self.testing = pid
        return problems.check(self.testing is not None, "no testing.sh under .ci/run")

    def chroots(self):
        """The chroot folders that testing.sh made and left."""
        return [n for n in os.listdir(self.tmp) if n.startswith("tarnwick-testing.")]

    def check_no_suite_and_clean(self, problems, what):
        problems.check(self.testing is None or wait_for(lambda: not procfs.alive(self.testing)),
                       "%s: testing.sh still runs" % what)
        problems.check(self.mark("chroot.args") is None, "%s: the testing suite started" % what)
        problems.check(not mounts_below(self.folder), "%s: mounts left: %s"
                       % (what, " ".join(mounts_below(self.folder))))
        problems.check(not self.chroots(), "%s: chroot folder left: %s"
                       % (what, " ".join(self.chroots())))

    def end(self):
        """Ends whatever the case left running, each by its pid, and undoes
        any mount left where this process sees it, so that removing the
        folder cannot walk into this machine's /dev."""
        if self.proc.poll() is None:
            stop(self.proc, grace=0)
        for name in ("host.pid", "chroot.pid"):
            pid = pid_in(os.path.join(self.marks, name))
            if pid is not None:
                stop(pid, grace=0)
        if self.testing is not None:
            stop(self.testing)
        for point in reversed(mounts_below(self.folder)):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
        if mounts_below(self.folder):
            print("FAIL: still mounted, %s left as it is: %s"
                  % (self.folder, " ".join(mounts_below(self.folder))), flush=True)
            os._exit(1)


def whole_run(problems, run):
    what = "a whole run"
    status = run.proc.wait(timeout=DEADLINE)
    problems.check(status == 0, "%s: status %d; its output:\n%s"
                   % (what, status, read(run.output)))
    args = (run.mark("chroot.args") or "").split("\n")
    problems.check("TARNWICK_TEST_DISPLAYS=" + run.displays in args,
                   "%s: the testing suite starts without TARNWICK_TEST_DISPLAYS=%s: %s"
                   % (what, run.displays, " ".join(args)))
    problems.check((run.mark("chroot.mounts") or "").strip() == "1",
                   "%s: the testing suite does not see proc mounted in its chroot" % what)
    files = (run.mark("chroot.files") or "").split()
    problems.check(files == WORKING_TREE, "%s: the chroot's project holds %s, not the working "
                   "tree's %s" % (what, " ".join(files), " ".join(WORKING_TREE)))
    problems.check(run.mark("chroot.changed") == "working tree\n",
                   "%s: the chroot's changed.txt reads %r, not the working tree's"
                   % (what, run.mark("chroot.changed")))
    problems.check(not mounts_below(run.folder), "%s: mounts left: %s"
                   % (what, " ".join(mounts_below(run.folder))))
    problems.check(not run.chroots(), "%s: chroot folder left" % what)
    # Each suite in a process group of its own, in its parent's session.
    for suite, marks in (("the suites here", "host.groups"), ("the testing suite", "chroot.groups")):
        groups = (run.mark(marks) or "").split()
        problems.check(len(groups) == 4 and groups[0] != groups[2] and groups[1] == groups[3],
                       "%s: %s: not in a process group of their own in the parent's session "
                       "(group, session, the parent's group and session: %s)"
                       % (what, suite, " ".join(groups)))


def ci_run_killed(problems, run):
    if run.wait_for_hold(problems):
        run.proc.send_signal(signal.SIGKILL)
        run.proc.wait(timeout=DEADLINE)
        run.check_no_suite_and_clean(problems, ".ci/run killed during the suites here")


def ci_run_terminated(problems, run):
    what = ".ci/run ended by SIGTERM during the suites here"
    if not run.wait_for_hold(problems):
        return
    host = pid_in(os.path.join(run.marks, "host.pid"))
    run.proc.send_signal(signal.SIGTERM)
    if not problems.check(wait_for(lambda: run.proc.poll() is not None),
                          "%s: it still runs %d s later" % (what, DEADLINE)):
        return
    problems.check(run.proc.returncode == 130, "%s: status %d, not 130"
                   % (what, run.proc.returncode))
    problems.check(wait_for(lambda: not procfs.alive(host)), "%s: the suites here still run" % what)
    run.check_no_suite_and_clean(problems, what)


def testing_killed(problems, run):
    what = "testing.sh killed during the testing suite"
    if not problems.check(wait_for(lambda: pid_in(os.path.join(run.marks, "chroot.pid"))),
                          "%s: the testing suite did not start; the output:\n%s"
                          % (what, read(run.output))):
        return
    run.testing = pid_in(os.path.join(run.marks, "testing.pid"))
    os.kill(run.testing, signal.SIGKILL)
    run.proc.wait(timeout=DEADLINE)
    suite = pid_in(os.path.join(run.marks, "chroot.pid"))
    problems.check(procfs.alive(suite), "%s: the suite's stand-in ended (the case shows nothing)"
                   % what)
    problems.check((run.mark("chroot.mounts") or "").strip() == "1",
                   "%s: the testing suite did not see proc mounted in its chroot" % what)
    problems.check(not mounts_below(run.folder), "%s: this machine sees mounts below the "
                   "chroot: %s" % (what, " ".join(mounts_below(run.folder))))


# (case, the suites here sleep, the testing suite sleeps)
CASES = [
    (whole_run, "0", "0"),
    (ci_run_killed, FOREVER, "0"),
    (ci_run_terminated, FOREVER, "0"),
    (testing_killed, "0", FOREVER),
]


def check_ci(problems, args, tmp):
    # testing.sh makes its mounts private, which fails where / is not a
    # mount point: inside a chroot, where .ci/run starts no testing run.
    private = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE)
    if private.returncode != 0:
        print("SKIP: no mount namespace with private mounts here (%s): CI's scripts are "
              "not checked" % private.stderr.decode(errors="replace").strip())
        raise SystemExit(SKIP)
    for case, host_sleep, suite_sleep in CASES:
        run = Run(args.source_dir, os.path.join(tmp, case.__name__), host_sleep, suite_sleep)
        try:
            case(problems, run)
        finally:
            run.end()


if __name__ == "__main__":
    sys.exit(main(__doc__, TOOLS, check_ci,
                  "CI's scripts, whole and killed at each point, with stand-ins,", root=True))
