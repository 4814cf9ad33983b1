#!/usr/bin/python3
"""Prints the slowest tests of a test run from its result files: JUnit XML from ctest and
node's test runner, GoogleTest XML from the Windows tree's shards.

    slowest_tests.py COUNT [LABEL=]FOLDER...

Every <testcase> with a time counts once. A test is shown with its phase: LABEL when the
folder has one, else the name of its result file."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def cases(folder: pathlib.Path, label: str | None):
    for f in sorted(folder.glob("*.xml")):
        try:
            root = ET.parse(f).getroot()
        except ET.ParseError:
            print(f"slowest_tests: {f} is not readable XML", file=sys.stderr)
            continue
        for case in root.iter("testcase"):
            try:
                seconds = float(case.get("time", ""))
            except ValueError:
                continue
            name = case.get("name", "?")
            suite = case.get("classname", "")
            # GoogleTest's own files name a case Name of the class Suite; ctest's name it
            # Suite.Name in both, node's name it alone in the class "test".
            if suite not in ("", "test", name):
                name = f"{suite}.{name}"
            yield seconds, label or f.stem, name


def main(count: int, folders: list[str]) -> int:
    found = []
    for arg in folders:
        label, _, folder = arg.rpartition("=")
        found += cases(pathlib.Path(folder), label or None)
    found.sort(key=lambda c: -c[0])
    print(f"== the {min(count, len(found))} slowest of {len(found)} tests")
    for seconds, phase, name in found[:count]:
        print(f"{seconds:8.1f} s  {phase}: {name}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main(int(sys.argv[1]), sys.argv[2:]))
