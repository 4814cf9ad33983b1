#!/usr/bin/python3
"""Sums the GoogleTest result files in a folder (one per program or shard) and prints one line:
how many tests ran, failed and were skipped, and in how many files.
  test_results.py FOLDER [EXPECTED...]
EXPECTED names the result files that must be there (e.g. vt_core_tests.0.xml); the line then
ends with those that are not. Exits 1 when a test failed or no file was found, 2 when an
expected file is missing, so a shard that ended without writing its file still shows up."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def main(folder: str, expected: list[str]) -> int:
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
    present = {f.name for f in files}
    missing = [name for name in expected if name not in present]
    line = (f"{tests} tests in {len(files)} result files: {tests - failures - skipped} passed, "
            f"{failures} failed, {skipped} skipped")
    if missing:
        line += f"; no result file from {' '.join(missing)}"
    print(line)
    if failures or not files:
        return 1
    return 2 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
