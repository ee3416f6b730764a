"""Lists the tests that unittest finds in an end-to-end test file, one line
"CLASS METHOD" each, for tests/CMakeLists.txt, which makes the file's ctest
entries from them when CMake configures: every class that unittest would
run gets an entry, whatever its name. The file is imported, not run: its
`if __name__ == "__main__"` part, which needs root and a display, stays out.
Status 1, with the reason on stderr, when the file does not load.

    python3 tests/support/list_tests.py tests/e2e/test_window.py
"""

import importlib.util
import os
import sys
import unittest


def tests_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def tests_in(path):
    """The tests that unittest finds in the test file at path, imported
    without running it. SystemExit with the reason when it does not load."""
    path = os.path.abspath(path)
    if os.path.dirname(path) not in sys.path:
        sys.path.insert(0, os.path.dirname(path))
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromModule(module)
    if loader.errors:
        sys.exit("%s: %s" % (path, "\n".join(loader.errors)))
    return list(tests_of(suite))


def main(path):
    for test in tests_in(path):
        print(type(test).__name__, test._testMethodName)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: list_tests.py TEST-FILE")
    main(sys.argv[1])
