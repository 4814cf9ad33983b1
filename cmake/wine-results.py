#!/usr/bin/python3
"""wine-results.py XML SINCE: exits 0 when the GoogleTest results file XML was written after
the file SINCE was made and says that it ran tests and none failed or erred; otherwise it says
what is wrong and exits 1. cmake/wine-display-run.sh asks it about a program Wine killed as
the program ended."""
import os
import sys
import xml.etree.ElementTree as ElementTree


def verdict(path: str, since: str) -> str:
    """Why the results do not count, or "" when they do."""
    try:
        if os.stat(path).st_mtime_ns < os.stat(since).st_mtime_ns:
            return "its results file is older than this run"
        root = ElementTree.parse(path).getroot()
    except OSError as e:
        return f"its results file cannot be read ({e.strerror})"
    except ElementTree.ParseError as e:
        return f"its results file is not whole ({e})"
    if root.tag != "testsuites":
        return "its results file holds no test suites"
    try:
        tests, failures, errors = (int(root.get(k, "")) for k in ("tests", "failures", "errors"))
    except ValueError:
        return "its results file gives no counts"
    if tests == 0:
        return "it ran no test"
    if failures or errors:
        return f"{failures} of its {tests} tests failed and {errors} erred"
    return ""


def main() -> int:
    why = verdict(sys.argv[1], sys.argv[2])
    if why:
        print(f"wine-results: {why}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
