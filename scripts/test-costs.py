#!/usr/bin/python3
"""Writes testing/test-costs.txt, the test times ctest starts a fresh tree's tests by (longest
first, so that no long test starts last and runs alone at the end), from a build tree's own:

    scripts/test-costs.py [BUILD_DIR]      (default build/test, after a whole ctest run there)

It keeps the tests that tree still has and that took at least MIN_SECONDS, each as one run of
its averaged time, in ctest's own format (Testing/Temporary/CTestCostData.txt), which the
tree's configure copies in when the tree has none of its own yet."""
import pathlib
import subprocess
import sys

MIN_SECONDS = 0.5

here = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else here / "build" / "test")
data = build / "Testing" / "Temporary" / "CTestCostData.txt"
if not data.exists():
    sys.exit(f"test-costs: no {data}: run ctest in {build} first")
listed = subprocess.run(["ctest", "--test-dir", str(build), "-N"], capture_output=True, text=True, check=True).stdout
names = {line.split(": ", 1)[1].strip() for line in listed.splitlines() if line.lstrip().startswith("Test ") and ": " in line}
costs = {}
for line in data.read_text().splitlines():
    if line.startswith("---"):
        break  # the failed tests of the last run follow
    fields = line.split()
    if len(fields) == 3 and fields[0] in names:
        costs[fields[0]] = float(fields[2])
kept = sorted((c, n) for n, c in costs.items() if c >= MIN_SECONDS)
out = here / "testing" / "test-costs.txt"
out.write_text("".join(f"{n} 1 {c:.2f}\n" for c, n in reversed(kept)) + "---\n")
print(f"test-costs: {len(kept)} of {len(names)} tests into {out.relative_to(here)}")
