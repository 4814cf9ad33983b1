#!/usr/bin/python3
"""Prints the median and the minimum of each repeated benchmark in a Google Benchmark JSON file.

usage: bench_summary.py FILE.json

One line per benchmark: its time (in the benchmark's own unit) and each of its ratio
counters (of_period, of_floor, ...), median and minimum over the repetitions. On a loaded
machine the minimum is the figure least disturbed by other work; the median is the usual one.
"""

import json
import statistics
import sys

SKIP = {"iterations", "real_time", "cpu_time", "repetitions", "repetition_index", "threads",
        "family_index", "per_family_instance_index"}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    with open(sys.argv[1]) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    if not runs:
        sys.exit("bench_summary: no repeated benchmark in " + sys.argv[1])
    width = max(len(name) for name in runs)
    print("%-*s %5s %12s %12s   ratios (median / min)" % (width, "benchmark", "reps", "median", "min"))
    for name, reps in runs.items():
        unit = reps[0].get("time_unit", "ns")
        times = [r["real_time"] for r in reps]
        counters = [k for k, v in reps[0].items() if isinstance(v, (int, float)) and k not in SKIP]
        ratios = "  ".join("%s %.3f / %.3f" % (k, statistics.median(r[k] for r in reps),
                                               min(r[k] for r in reps)) for k in counters)
        print("%-*s %5d %10.2f%-2s %10.2f%-2s   %s" % (width, name, len(reps), statistics.median(times),
                                                    unit, min(times), unit, ratios))


if __name__ == "__main__":
    main()
