#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
#   1. unit and cross tests (GoogleTest under ctest) with AddressSanitizer + UBSan,
#   2. the thread stress tests and the two-thread unit tests under ThreadSanitizer,
#   3. each fuzz target for its number of runs (testing/fuzz/runs.txt) from its checked-in
#      corpus, which is then
#      merged with the finds into build/fuzz/merged/ and checked against its size budget,
#   4. the Windows tree (mingw-w64) and its tests under Wine (scripts/test-windows.sh),
#   5. the benchmarks, briefly, so their figures are printed; the target benchmarks repeated,
#      their minimum beside their median; the jitter buffer beside libspeexdsp's;
#      the round trip of one's own signal through a JACK dummy server and the relay stand-in
#      beside JackTrip's and Jamulus's, clean and with the server losing cycles;
#      and the application's idle CPU cost beside a bare webview page.
# Each phase's duration is printed when it ends; at the end come all of them, the twenty
# slowest tests of every phase and how many of the run's compiles ccache had.
# VT_JOBS (default: the cores there are, as nproc counts them) sets the parallelism of the
# builds, the test runners and the fuzzing; the ASan unit tests run twice that many at a time.
# --configure-only stops after configuring the ASan build (for quick local work).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

phase_name="" phase_start=$SECONDS phase_log=""
phase() {  # name: ends the running phase (printing its duration) and starts the next
  if [ -n "$phase_name" ]; then
    local took=$((SECONDS - phase_start))
    echo "-- $phase_name: ${took} s"
    phase_log+="$(printf '%6d s  %s' "$took" "$phase_name")"$'\n'
  fi
  phase_name=$1 phase_start=$SECONDS
  [ -n "$1" ] && echo "== $1"
  return 0
}
# Every runner's results (JUnit or GoogleTest XML, one file per phase) land here for the list
# of the slowest tests; ccache counts this run's compiles in its own log.
results=$here/build/test-results
export CCACHE_STATSLOG=$here/build/ccache-stats.log
phases_summary() {
  phase ""
  [ -n "$phase_log" ] && printf '== phase durations (total %d s)\n%s' "$SECONDS" "$phase_log"
  /usr/bin/python3 scripts/slowest_tests.py 20 "$results" windows=build/windows/test-results || true
  if [ -f "$CCACHE_STATSLOG" ]; then
    ccache --show-log-stats | awk '
      /^ *Hits:/ { hits = $2; calls = $4 }
      END { if (calls) printf "== ccache: %d of %d compiles from the cache (%.1f %%)\n", hits, calls, 100 * hits / calls }'
  fi
  return 0
}
source scripts/jobs.sh
deps_pid="" bench_pid=""
on_exit() {
  # The background builds end with the run. One that has already ended cannot be killed: that
  # must not end this trap (under set -e) before the summary of a failed run is printed.
  if [ -n "$deps_pid" ]; then kill -- -"$deps_pid" 2>/dev/null || true; fi
  if [ -n "$bench_pid" ]; then kill -- -"$bench_pid" 2>/dev/null || true; fi
  phases_summary
}
trap on_exit EXIT

phase "setup"
bash scripts/setup.sh

jobs=${VT_JOBS:-$(nproc)}
export VT_JOBS=$jobs
# ccache keys on paths relative to the checkout, so another clone of the tree reuses its objects.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
rm -rf "$results" "$CCACHE_STATSLOG" build/windows/test-results
mkdir -p "$results"
export VT_TEST_RESULTS=$results
fuzz_seconds=${VT_FUZZ_SECONDS:-120}  # the bound on each fuzz target's runs

# The sanitizer trees are built at -O1 with line tables only: sanitizers recommend -O1, stack
# traces need no more than lines, and it roughly halves their compile time against -O2 -g.
# They and the fuzz tree compile their sources in unity batches (VT_UNITY); the benchmark tree compiles each
# source alone, as the release build does, so that its figures are the shipped code's. The
# test programs' own code is compiled at -Og there (VT_TEST_OPTIMIZE): half the time of -O1.
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    "$@" >/dev/null
}

build() {  # dir, targets... : quiet unless something is wrong
  local dir=$1; shift
  local log
  log=$(mktemp)
  if ! cmake --build "$dir" -j "$jobs" "$@" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"; echo "build in $dir failed"; exit 1
  fi
  grep -A4 -E 'warning:' "$log" || true
  rm -f "$log"
}

# The window tests point the updater at their own stand-in host and key.
configure build/test -DVT_SANITIZE=address -DVT_UNITY=ON -DVT_TEST_OPTIMIZE=-Og -DVT_TEST_UPDATE_SOURCE=ON
[ "${1:-}" = "--configure-only" ] && exit 0

# The Windows dependency prefix takes many minutes to build the first time. Its build starts
# now at the lowest priority in a process group of its own, so that it runs on what the phases
# before the Windows one leave idle; test-windows.sh's own call waits for it on the prefix's lock
# and finds it done.
mkdir -p build
setsid bash scripts/lowest.sh bash scripts/win-deps.sh \
  "${VT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrelo/win-deps/prefix}" \
  >build/win-deps.log 2>&1 </dev/null &
deps_pid=$!

phase "build (ASan + UBSan)"
build build/test
# The benchmark tree is built from here on in the background at the lowest priority, on what
# the phases up to its own leave idle (tests that wait, the browsers, Wine); its phase waits
# for it.
configure build/bench -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=ON -DVT_BENCH=ON -DVT_SANITIZE=none
alloc_targets=()
ls testing/alloc/*_test.cpp >/dev/null 2>&1 && alloc_targets=(vt_alloc_tests)
# The page's build writes app/dist and app/dist-test, as the page phase's does: that step runs
# here, not beside it (the page alone: its target waits for no library).
build build/bench --target vt_page_assets
bench_targets=(--target vt_bench jitter_sim jitter_compare vt_test_client vantrelo bare_webview "${alloc_targets[@]}")
setsid bash scripts/lowest.sh cmake --build build/bench -j "$jobs" "${bench_targets[@]}" \
  >build/bench-build.log 2>&1 </dev/null &
bench_pid=$!
phase "unit tests"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# Leaks of other projects' libraries that the leak checker passes over.
export LSAN_OPTIONS="suppressions='$here/testing/fixtures/lsan.supp'"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Most unit tests wait on sockets, timers and child processes rather than compute: twice as many
# at a time as there are cores keeps the cores busy (on two cores the phase took about 390 s at
# -j4 against about 550 s at -j2).
ctest --test-dir build/test -j "$((2 * jobs))" --output-on-failure --timeout 300 --output-junit "$results/unit.xml"

phase "stress and two-thread unit tests (TSan)"
configure build/tsan -DVT_SANITIZE=thread -DVT_UNITY=ON -DVT_TEST_OPTIMIZE=-Og
build build/tsan --target vt_stress_tests vt_tsan_unit_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 -L 'stress|tsan' \
  --output-junit "$results/tsan.xml"

phase "fuzz targets (their runs each, at most ${fuzz_seconds} s, $jobs at a time)"
configure build/fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVT_TESTS=OFF -DVT_FUZZ=ON -DVT_SANITIZE=none -DVT_UNITY=ON
build build/fuzz --target vt_fuzz
# Each target fuzzes from its checked-in seeds for its number of runs (testing/fuzz/runs.txt),
# on a core of its own, as many side by side as there are cores: the work is the same on every
# machine, and the time is what its cores take for it (bounded by fuzz_seconds, after which
# the report says how many runs the target made of its number). What a target finds goes to a
# scratch folder (and a crash file there too), so the checkout is never written. Then the seeds and the finds are merged into
# a fresh folder under build/fuzz/merged/ (a smaller corpus with the same coverage, to copy in
# by hand), and the checked-in corpus must stay within its budget. Each target's report is
# printed in order once all are done.
corpus_budget_kib=${VT_CORPUS_BUDGET_KIB:-256}
rm -rf build/fuzz/merged build/fuzz/reports
mkdir -p build/fuzz/reports
fuzz_one() {  # target: fuzzes, merges and checks one target; its report goes to reports/NAME
  local target=$1 name work merged corpus runs made started=$SECONDS
  name=$(basename "$target")
  runs=$(awk -v name="$name" '$1 == name { print $2 }' testing/fuzz/runs.txt)
  [ -n "$runs" ] || { echo "$name has no number of runs in testing/fuzz/runs.txt"; return 1; }
  corpus=testing/fuzz/corpus/${name%_fuzz}
  merged=build/fuzz/merged/${name%_fuzz}
  work=$(mktemp -d)
  mkdir -p "$merged"
  exec >"build/fuzz/reports/$name" 2>&1
  echo "-- $name"
  "$target" -runs="$runs" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" \
    -print_final_stats=0 "$work" "$corpus" 2>"$work.log" || {
      tail -n 60 "$work.log"; echo "fuzz target $name failed"; return 1; }
  grep -E '^Done [0-9]+ runs' "$work.log" || tail -n 2 "$work.log"
  made=$(awk '/^Done [0-9]+ runs/ { print $2 }' "$work.log")
  [ "${made:-0}" -ge "$runs" ] || echo "   only ${made:-0} of its $runs runs within ${fuzz_seconds} s"
  "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" "$merged" "$corpus" "$work" \
    2>"$work.log" || { tail -n 30 "$work.log"; echo "merging the corpus of $name failed"; return 1; }
  local seeds seeds_kib
  seeds=$(find "$corpus" -type f | wc -l)
  seeds_kib=$(du -sk --apparent-size "$corpus" | cut -f1)
  echo "   corpus: $seeds seeds, ${seeds_kib} KiB checked in; merged with the finds: $(find "$merged" -type f | wc -l) files, $(du -sk --apparent-size "$merged" | cut -f1) KiB"
  echo "   $((SECONDS - started)) s with the merge"
  rm -rf "$work" "$work.log"
  if [ "$seeds_kib" -gt "$corpus_budget_kib" ]; then
    echo "the corpus of $name is ${seeds_kib} KiB, over its ${corpus_budget_kib} KiB: replace it with a merged one"
    return 1
  fi
}
# The builds started above in the background are this shell's jobs too: side_by_side waits for
# the targets' own.
fuzz_failed=0
side_by_side "$jobs" fuzz_one build/fuzz/testing/fuzz/*_fuzz || fuzz_failed=1
cat build/fuzz/reports/*
echo "-- fuzzing: $(awk '/^Done [0-9]+ runs/ { n += $2 } END { print n + 0 }' build/fuzz/reports/*) runs in all" \
  "of $(awk '!/^#/ { n += $2 } END { print n + 0 }' testing/fuzz/runs.txt) set in testing/fuzz/runs.txt"
[ "$fuzz_failed" = 0 ] || { echo "fuzzing failed"; exit 1; }

if [ -f scripts/test-page.sh ]; then
  phase "page"
  bash scripts/test-page.sh
fi

phase "Windows tree under Wine (mingw-w64: dependency prefix, build, tests)"
finish_in_foreground "$deps_pid" ||
  echo "(the dependency prefix's build in the background failed or was not done: test-windows.sh builds the rest)"
deps_pid=""
sed 's/^/   /' build/win-deps.log
bash scripts/test-windows.sh

phase "allocation checks and benchmarks (optimised, no sanitizers)"
if finish_in_foreground "$bench_pid"; then
  bench_pid=""
  grep -A4 -E 'warning:' build/bench-build.log || true
else
  bench_pid=""
  echo "(the benchmark tree's build in the background failed or was not done: the rest is built now)"
  build build/bench "${bench_targets[@]}"
fi
if [ ${#alloc_targets[@]} -gt 0 ]; then
  ctest --test-dir build/bench -j "$jobs" --output-on-failure --timeout 300 -L alloc --output-junit "$results/alloc.xml"
fi
# The benchmarks with a target run five times; the others once, briefly.
targets='^BM_(Output|CodecFloor|Input|Snapshot|LockHold|Record)'
build/bench/bench/vt_bench --benchmark_min_time=0.05 --benchmark_time_unit=ns \
  --benchmark_filter="-$targets"
phase "target benchmarks (5 repetitions: median and minimum)"
bench_json=$(mktemp)
build/bench/bench/vt_bench --benchmark_min_time=0.05 --benchmark_filter="$targets" \
  --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_out="$bench_json" --benchmark_out_format=json >/dev/null
/usr/bin/python3 scripts/bench_summary.py "$bench_json"
rm -f "$bench_json"
phase "jitter buffers over the arrival traces"
for trace in bench/traces/*.trace; do
  echo "-- jitter_sim $(basename "$trace")"
  build/bench/bench/jitter_sim "$trace"
done
for stamp in arrival call; do
  echo "-- jitter_sim steady.trace with a callback 10 ms late every second, stamped at $stamp"
  build/bench/bench/jitter_sim bench/traces/steady.trace --late-every 750 --late-ms 10 --stamp "$stamp"
done
echo "-- the project's receive path beside libspeexdsp's jitter buffer"
build/bench/bench/jitter_compare bench/traces/*.trace
phase "round trip of one's own signal beside JackTrip and Jamulus (JACK dummy server, clean and losing cycles)"
bench/roundtrip.sh --seconds 6 --rounds 2 --lose 10 --build build/bench
phase "idle cost of the application beside a bare webview page (Xvfb, software rendering)"
bench/idle.sh --seconds 20 --build build/bench
