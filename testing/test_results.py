#!/usr/bin/python3
"""Sums the GoogleTest result files in a folder (one per program or shard) and prints one line:
how many tests ran, failed and were skipped, and in how many files. Exits 1 when a test failed
or no file was found, so a shard that died before writing its file still shows up in ctest.

    test_results.py FOLDER [--program NAME] [--suite PREFIX] [--no-skips]

--program sums only the files of one program (NAME.xml, NAME.N.xml, NAME.screen.xml), --suite
only the tests of the suites whose names begin with PREFIX. --no-skips also fails on a skipped
test or on finding no test at all: for a run that must have done all it was given."""
import argparse
import pathlib
import sys
import xml.etree.ElementTree as ET


def main(argv) -> int:
    args = argparse.ArgumentParser()
    args.add_argument("folder")
    args.add_argument("--program")
    args.add_argument("--suite", default="")
    args.add_argument("--no-skips", action="store_true")
    a = args.parse_args(argv)
    files = sorted(pathlib.Path(a.folder).glob("*.xml"))
    if a.program:
        files = [f for f in files if f.name.split(".", 1)[0] == a.program]
    tests = failures = skipped = 0
    for f in files:
        root = ET.parse(f).getroot()
        for case in root.iter("testcase"):
            if not case.get("classname", "").startswith(a.suite):
                continue
            tests += 1
            if case.find("failure") is not None:
                failures += 1
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                skipped += 1
    print(f"{tests} tests in {len(files)} result files: {tests - failures - skipped} passed, "
          f"{failures} failed, {skipped} skipped")
    if a.no_skips and (skipped or not tests):
        return 1
    return 1 if failures or not files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
