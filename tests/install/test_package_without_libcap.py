#!/usr/bin/env python3
"""The package built without libcap, installed on this machine.

As root, the .deb that test_without_libcap.py left in --package-dir is
installed with apt-get: it says in its postinst that it grants no capture
right, and grants none: a plain root:root 0755 binary with no file
capability and no override.

Holds the machine lock throughout and purges the package again, also on
failure. Without root it is skipped (77), and so it is when a tool it needs
is missing. Standard library only.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from install_common import (INSTALLED, NO_RIGHTS_POSTINST, SYSTEM_TOOLS, MachineChanges,
                            check_binary_rights, main, refuse_installed_package, shared_deb,
                            statoverride)


def check_package_without_libcap(problems, deb):
    """As root: the package built without libcap installs with apt, says in
    its postinst that it grants no capture right, and grants none: a plain
    root:root 0755 binary with no file capability and no override."""
    refuse_installed_package()
    changes = MachineChanges()
    try:
        out = changes.install(deb)
        problems.check(NO_RIGHTS_POSTINST in out,
                       "installing the package without libcap does not say %r:\n%s" % (
                           NO_RIGHTS_POSTINST, out))
        check_binary_rights(problems, "without libcap", INSTALLED, "root", "root", 0o755, "")
        override = statoverride()
        problems.check(override is None, "without libcap, the package set an override: %r"
                       % (override,))
    finally:
        changes.undo()


if __name__ == "__main__":
    sys.exit(main(__doc__, ["dpkg"] + SYSTEM_TOOLS,
                  lambda problems, args, tmp: check_package_without_libcap(
                      problems, shared_deb(args.package_dir)[0]),
                  "the package without libcap on this machine", machine=True))
