"""The table of what each test proves, in tests/README.md, made from the
tests' own words, so that it cannot drift from them: each end-to-end class's
docstring (the classes that unittest finds, as list_tests.py does for
CMake), each install test file's docstring, and each unit test program's
opening comment; the first paragraph of each.

    python3 tests/support/test_table.py --write tests/README.md
    python3 tests/support/test_table.py --check tests/README.md

--write puts the table between the two marker lines of the page; --check
fails (status 1) when the page's table is not the one made now, and says
how to rewrite it. A class without a docstring, a file without its words,
or two end-to-end classes of one name, fail both.
"""

import argparse
import ast
import glob
import inspect
import os
import re
import sys

import list_tests

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- The table below is made by tests/support/test_table.py: do not edit it by hand. -->"
END = "<!-- End of the table. -->"


def first_paragraph(text):
    """The first paragraph of a docstring or comment, on one line."""
    paragraph = re.split(r"\n\s*\n", text.strip(), maxsplit=1)[0]
    return " ".join(paragraph.split()).replace("|", "\\|")


def e2e_rows(problems):
    rows, files_of = [], {}
    for path in sorted(glob.glob(os.path.join(TESTS, "e2e", "test_*.py"))):
        theme = os.path.basename(path)[len("test_"):-len(".py")]
        classes = {}
        for test in list_tests.tests_in(path):
            classes.setdefault(type(test).__name__, type(test))
        for name, cls in sorted(classes.items(),
                                key=lambda item: inspect.getsourcelines(item[1])[1]):
            files_of.setdefault(name, []).append(os.path.basename(path))
            if not cls.__doc__:
                problems.append("%s: class %s has no docstring that says what it proves"
                                % (path, name))
                continue
            rows.append(("e2e_%s.%s" % (theme, name), first_paragraph(cls.__doc__)))
    for name, files in sorted(files_of.items()):
        if len(files) > 1:
            problems.append("class %s is in %s: give each its own name"
                            % (name, " and ".join(files)))
    return rows


def install_rows(problems):
    rows = []
    for path in sorted(glob.glob(os.path.join(TESTS, "install", "*.py"))):
        base = os.path.basename(path)[:-len(".py")]
        if base == "make_deb":
            entry = "install_deb"
        elif base.startswith("test_"):
            entry = "install_" + base[len("test_"):]
        else:
            continue  # install_common.py: shared, no entry of its own
        with open(path) as f:
            doc = ast.get_docstring(ast.parse(f.read()))
        if not doc:
            problems.append("%s has no docstring that says what it proves" % path)
            continue
        rows.append((entry, first_paragraph(doc)))
    return rows


def unit_rows(problems):
    rows = []
    for path in sorted(glob.glob(os.path.join(TESTS, "unit", "*.cpp"))):
        with open(path) as f:
            lines = f.read().split("\n")
        comment = []
        for line in lines:
            if not line.startswith("//"):
                break
            comment.append(line[2:].strip())
        if not comment:
            problems.append("%s opens with no comment that says what it tests" % path)
            continue
        rows.append((os.path.basename(path)[:-len(".cpp")], first_paragraph("\n".join(comment))))
    return rows


def table():
    """The table's lines, or SystemExit naming what has no words."""
    problems = []
    sections = [
        ("End-to-end classes: one ctest entry each (`ctest -R ENTRY`)", e2e_rows(problems)),
        ("Install tests: one ctest entry each", install_rows(problems)),
        ("Unit test programs: `build/tests/NAME --gtest_list_tests` lists the cases, "
         "each its own ctest entry (`Suite.Case`)", unit_rows(problems)),
    ]
    if problems:
        sys.exit("\n".join(problems))
    lines = []
    for heading, rows in sections:
        lines += ["", heading + ":", "", "| entry | what it proves |", "|---|---|"]
        lines += ["| `%s` | %s |" % row for row in rows]
    return lines[1:]


def split_page(text, path):
    """The page's lines before the table, the table's, and after it."""
    lines = text.split("\n")
    try:
        begin = lines.index(BEGIN)
        end = lines.index(END, begin)
    except ValueError:
        sys.exit("%s has no marker lines %r and %r around the table" % (path, BEGIN, END))
    return lines[:begin + 1], lines[begin + 1:end], lines[end:]


def main(argv):
    ap = argparse.ArgumentParser(description="Makes or checks the table of what each test proves.")
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", metavar="PAGE", help="write the table into PAGE")
    mode.add_argument("--check", metavar="PAGE", help="fail when PAGE's table differs")
    args = ap.parse_args(argv)
    path = args.write or args.check
    with open(path) as f:
        before, old, after = split_page(f.read(), path)
    new = table()
    if args.write:
        with open(path, "w") as f:
            f.write("\n".join(before + new + after))
        return 0
    if old != new:
        for line in sorted(set(old) ^ set(new)):
            print(("+ " if line in new else "- ") + line)
        page = os.path.relpath(os.path.abspath(path), os.path.dirname(TESTS))
        print("%s: the table of tests differs from the tests' own words (+ new, - on the "
              "page). Rewrite it, in the source folder, with:\n"
              "    python3 tests/support/test_table.py --write %s" % (path, page))
        return 1
    print("%s: the table of tests is up to date" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
