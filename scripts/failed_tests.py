#!/usr/bin/python3
"""Lists every test that failed in the output of a test run: ctest's list of failed tests,
GoogleTest's failed tests, Python unittest's failures and errors, and node's failed tests.

usage: failed_tests.py LOG

One line per failed test, in the order they first show, each with where it was seen; prints
nothing when none failed. A test named by two of them (ctest and the GoogleTest output it
shows) is listed once.
"""

import re
import sys

CTEST_HEADER = "The following tests FAILED:"
CTEST_ENTRY = re.compile(r"^\s*\d+ - (.+?) \((Failed|Timeout|Subprocess aborted|SEGFAULT|Exception|[^)]*)\)\s*$")
GTEST = re.compile(r"^\[  FAILED  \] ([A-Za-z_][\w/]*\.[\w/]+)")
UNITTEST = re.compile(r"^(FAIL|ERROR): (\w+) \(([\w.]+)\)")
NODE = re.compile(r"^\s*✖ (.+?)(?: \([\d.]+m?s\))?\s*$")
NODE_SUMMARY = ("failing tests:", "failing tests")


def failures(lines):
    found = {}
    in_ctest = False
    for line in lines:
        line = line.rstrip("\n")
        if line.strip() == CTEST_HEADER:
            in_ctest = True
            continue
        if in_ctest:
            m = CTEST_ENTRY.match(line)
            if m:
                found.setdefault(m.group(1), f"ctest: {m.group(2)}")
                continue
            in_ctest = False
        m = GTEST.match(line)
        if m:
            found.setdefault(m.group(1), "GoogleTest")
            continue
        m = UNITTEST.match(line)
        if m:
            found.setdefault(f"{m.group(3)}.{m.group(2)}", f"unittest: {m.group(1)}")
            continue
        m = NODE.match(line)
        if m and m.group(1).strip() not in NODE_SUMMARY:
            found.setdefault(m.group(1).strip(), "node --test")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        for name, where in failures(f).items():
            print(f"{name}  ({where})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
