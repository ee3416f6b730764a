"""A private network namespace with its loopback up, where lo carries only
what the test sends: `unshare -n`, then `ip link set lo up`, written here
once: for a program (prefix), or for a whole script that runs itself again
inside one (rerun_inside).
"""

import os
import shutil
import subprocess
import sys

# In the environment of a script that runs inside the namespace it made.
INSIDE = "TARNWICK_NETNS"


def prefix(lo_up=True):
    """A command prefix that runs the command after it in a network namespace
    of its own, with its loopback up (with lo_up false, left down)."""
    if not lo_up:
        return ["unshare", "-n"]
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def unavailable(why_root="a network namespace needs root"):
    """Why no private network namespace can be made here (not root, no
    unshare or ip, unshare -n refused), or None."""
    if os.geteuid() != 0:
        return why_root
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return "%s is not available" % tool
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        return "unshare -n failed: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def rerun_inside():
    """Runs the calling script again, with the same arguments, inside a
    namespace of its own (exec: does not return); returns at once when
    already inside. Check unavailable() first."""
    if os.environ.get(INSIDE) == "1":
        return
    env = dict(os.environ, **{INSIDE: "1"})
    sys.stdout.flush()
    script = os.path.abspath(sys.modules["__main__"].__file__)
    argv = prefix() + [sys.executable, script] + sys.argv[1:]
    os.execvpe(argv[0], argv, env)
