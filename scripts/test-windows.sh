#!/usr/bin/env bash
# Cross-builds the Windows tree (build/windows) with mingw-w64 and runs its tests under Wine
# in the tree's own prefix. The static dependency prefix comes first (scripts/win-deps.sh,
# quick once built; VT_WIN_DEPS names another one). The time of each step is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${VT_JOBS:-$(nproc)}
dir=build/windows
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

step_start=$SECONDS
took() { echo "-- windows: $1 in $((SECONDS - step_start)) s"; step_start=$SECONDS; }

deps=$(realpath -m "${VT_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrelo/win-deps/prefix}")
VT_JOBS=$jobs bash scripts/win-deps.sh "$deps"
# The desktop application embeds the page, which its npm tree builds (nothing when current).
bash scripts/setup-page.sh
took "dependency prefix"

# A tree configured against another prefix keeps that prefix's library paths in its cache.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "VT_WIN_DEPS:PATH=$deps" "$dir/CMakeCache.txt"; then
  rm -f "$dir/CMakeCache.txt"
fi
# The test programs' own code at -Og, as in the sanitizer trees: the code under test keeps -O1.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DVT_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON -DVT_TEST_OPTIMIZE=-Og \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
# The Wine prefix is made once (tens of seconds the first time); the wine server this run
# starts ends with it.
prefix="$here/$dir/wine-prefix"
trap 'WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
bash cmake/wine-run.sh "$prefix" cmd /c exit 0
took "wine prefix"
log=$(mktemp)
if ! cmake --build "$dir" -j "$jobs" >"$log" 2>&1; then
  cat "$log"; rm -f "$log"; echo "windows: build failed"; exit 1
fi
rm -f "$log"
took "build"

rm -rf "$dir/test-results"
status=0
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || status=$?
# Each shard (ctest's "program/N") writes program.N.xml. A shard that ended well without its
# file has shown nothing: it runs once more, and fails the run if it again writes none. The
# tests of scripts (no "/" in their names) write none.
shards=$(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\/[^ ]*\)$/\1/p')
missing_shards() {
  local shard
  for shard in $shards; do [ -f "$dir/test-results/${shard/\//.}.xml" ] || echo "$shard"; done
}
missing=$(missing_shards)
if [ -n "$missing" ] && [ "$status" = 0 ]; then
  echo "-- windows: no result file from" $missing": running them again"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -R "^($(echo $missing | tr ' ' '|'))\$" ||
    status=$?
  missing=$(missing_shards)
fi
if [ -n "$missing" ]; then
  echo "-- windows: still no result file from" $missing
  status=1
fi
echo "-- windows: $(/usr/bin/python3 testing/test_results.py "$dir/test-results" || true)"
# Among them: the desktop application's shell, the DAW plug-in's module under the CLAP test
# host, and the engine's DAW device.
echo "-- windows, the desktop application's shell: $(/usr/bin/python3 testing/test_results.py \
  "$dir/test-results" --program vt_shell_tests || true)"
echo "-- windows, the DAW plug-in in its test host: $(/usr/bin/python3 testing/test_results.py \
  "$dir/test-results" --program vt_clap_host_tests || true)"
echo "-- windows, the engine's DAW device: $(/usr/bin/python3 testing/test_results.py "$dir/test-results" \
  --program vt_engine_tests --suite Daw || true)"
# The editor's screenshots ran on their display: every one of them, none skipped.
if ! screen=$(/usr/bin/python3 testing/test_results.py "$dir/test-results" --program vt_clap_host_tests \
    --suite EditorScreen --no-skips); then
  echo "-- windows: the editor's screenshots did not all run: $screen"
  status=1
else
  echo "-- windows, the editor on its display: $screen"
fi
took "tests under Wine"
exit "$status"
