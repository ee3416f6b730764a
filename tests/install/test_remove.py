#!/usr/bin/env python3
"""The package's override against an administrator's own, and its removal.

As root, the .deb that test_deb.py packed (--package-dir) is installed with
apt-get on this machine, installed again (as an upgrade does), removed,
installed once more after the administrator has set an override of their
own (root root 700), removed and purged. After each step:

- installed with no override set, the package records its own, root
  tarnwick 750, and the binary is root:tarnwick 0750 with cap_net_raw=p;
  installing again keeps them;
- installed over the administrator's override, the package records none of
  its own and the binary takes the administrator's owner and mode (with
  cap_net_raw=p still);
- removed, the package's files are gone and so is its own override, but not
  the administrator's; the system group tarnwick stays, also after the
  purge, which leaves dpkg nothing of the package.

Holds the machine lock throughout and purges the package and takes the
administrator's override away again, also on failure. Without root it is
skipped (77), and so it is when a tool it needs is missing. Standard library
only.
"""
import grp
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (INSTALLED, INSTALLED_DATA, SYSTEM_TOOLS, MachineChanges, apt_get,
                            check_binary_rights, main, package_status, refuse_installed_package,
                            shared_deb, statoverride)
from processes import run_tool  # noqa: E402  (tests/support, on sys.path through install_common)

PACKAGE_OVERRIDE = ("root", "tarnwick", "750")
ADMIN_OVERRIDE = ("root", "root", "700")


def package_files(unpacked):
    """The files that the package holds, as paths on this machine."""
    return [os.path.join("/", os.path.relpath(os.path.join(d, n), unpacked))
            for d, _, names in os.walk(unpacked) for n in names]


def check_binary(problems, label, owner_group_mode):
    """The installed binary has the owner, group and mode of the override,
    and cap_net_raw in its permitted set alone."""
    owner, group, mode = owner_group_mode
    check_binary_rights(problems, label, INSTALLED, owner, group, int(mode, 8), "cap_net_raw=p")


def check_removed(problems, label, unpacked):
    """The package's files are gone; the system group tarnwick stays."""
    left = [p for p in package_files(unpacked) if os.path.lexists(p)]
    left += [d for d in (INSTALLED_DATA, "/usr/share/doc/tarnwick") if os.path.lexists(d)]
    problems.check(not left, "%s: these are left: %s" % (label, left))
    try:
        group = grp.getgrnam("tarnwick")
        problems.check(group.gr_gid < 1000, "%s: tarnwick is no system group: gid %d" % (
            label, group.gr_gid))
    except KeyError:
        problems.append("%s: the group tarnwick is gone" % label)


def check_overrides_and_removal(problems, args, tmp):
    deb, unpacked = shared_deb(args.package_dir)
    refuse_installed_package()
    if statoverride() is not None:
        raise AssertionError("an override for %s is set already: %r" % (INSTALLED, statoverride()))
    changes = MachineChanges()

    def set_override_and_install():
        run_tool(["dpkg-statoverride", "--add"] + list(ADMIN_OVERRIDE) + [INSTALLED])
        changes.install(deb)

    # Each step, the override it leaves, and dpkg's state of the package.
    steps = [
        ("install", lambda: changes.install(deb), PACKAGE_OVERRIDE, "installed"),
        ("install again", lambda: apt_get("install", "--reinstall", "--no-install-recommends", deb),
         PACKAGE_OVERRIDE, "installed"),
        ("remove", lambda: apt_get("remove", "tarnwick"), None, "config-files"),
        ("install over the administrator's override", set_override_and_install,
         ADMIN_OVERRIDE, "installed"),
        ("remove", lambda: apt_get("remove", "tarnwick"), ADMIN_OVERRIDE, "config-files"),
        ("purge", changes.purge, ADMIN_OVERRIDE, ""),
    ]
    try:
        for n, (step, action, expected, status) in enumerate(steps, 1):
            label = "step %d, %s" % (n, step)
            action()
            problems.check(package_status() == status, "%s: dpkg has tarnwick as %r, expected "
                           "%r" % (label, package_status(), status))
            problems.check(statoverride() == expected, "%s: the override is %r, expected %r" % (
                label, statoverride(), expected))
            if status == "installed":
                check_binary(problems, label, expected)
            else:
                check_removed(problems, label, unpacked)
    finally:
        try:
            changes.undo()
        finally:
            if statoverride() is not None:
                run_tool(["dpkg-statoverride", "--remove", INSTALLED])


if __name__ == "__main__":
    sys.exit(main(__doc__, ["dpkg"] + SYSTEM_TOOLS, check_overrides_and_removal,
                  "the package's override, an administrator's override and the removal",
                  machine=True))
