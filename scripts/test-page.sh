#!/usr/bin/env bash
# Builds the web page and runs its tests: node's test runner for the pure logic,
# then the browser tests in headless Chromium (prototype and fake-shell modes), as many
# files at once as there are cores (VT_JOBS): each file has its own page server, browser
# profile and fake API on ports of their own. Exits non-zero on any failure.
# With VT_TEST_RESULTS set, each runner also writes its results there (JUnit XML).
set -euo pipefail
cd "$(dirname "$0")/../app"
bash ../scripts/setup-page.sh
jobs=${VT_JOBS:-$(nproc)}

reporters() {  # name: the runner's reporters, the results file NAME.xml as well when asked
  echo --test-reporter=spec --test-reporter-destination=stdout
  [ -n "${VT_TEST_RESULTS:-}" ] &&
    echo --test-reporter=junit "--test-reporter-destination=$VT_TEST_RESULTS/$1.xml"
  return 0
}

echo "-- page build"
node tools/build.mjs
node tools/check-assets.mjs

echo "-- page import rule and linter"
node_modules/.bin/depcruise src --config .dependency-cruiser.cjs --output-type err-long
node_modules/.bin/eslint src

echo "-- page unit tests"
node --test $(reporters page-unit) --test-timeout=60000 test/unit/

# One Chromium for the whole phase, each file in a fresh context of its own: a browser start and
# stop per file costs more than many of the files' tests.
endpoint=$(mktemp)
node test/browser/browser-server.mjs </dev/null >"$endpoint" &
browser_pid=$!
trap 'kill "$browser_pid" 2>/dev/null || true; wait "$browser_pid" 2>/dev/null || true; rm -f "$endpoint"' EXIT
for ((i = 0; i < 600; i++)); do
  [ -s "$endpoint" ] && break
  kill -0 "$browser_pid" 2>/dev/null || { echo "the tests' Chromium did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$endpoint" ] || { echo "the tests' Chromium gave no endpoint within 60 s" >&2; exit 1; }
export VT_PAGE_BROWSER=$(head -n1 "$endpoint")

echo "-- page browser tests ($jobs files at a time; screenshots in app/test-results/)"
# Every browser test bounds itself (120 s); the runner's own limit also applies to a whole file,
# whose tests together take longer on a slow or busy machine.
node --test $(reporters page-browser) --test-concurrency="$jobs" --test-timeout=900000 test/browser/
