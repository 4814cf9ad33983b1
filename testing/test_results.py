#!/usr/bin/python3
"""Sums the GoogleTest result files in a folder (one per program or shard) and prints one line:
how many tests ran, failed and were skipped, and in how many files. Exits 1 when a test failed
or no file was found, so a shard that died before writing its file still shows up in ctest."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def main(folder: str) -> int:
    files = sorted(pathlib.Path(folder).glob("*.xml"))
    tests = failures = skipped = 0
    for f in files:
        root = ET.parse(f).getroot()
        for case in root.iter("testcase"):
            tests += 1
            if case.find("failure") is not None:
                failures += 1
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                skipped += 1
    print(f"{tests} tests in {len(files)} result files: {tests - failures - skipped} passed, "
          f"{failures} failed, {skipped} skipped")
    return 1 if failures or not files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
