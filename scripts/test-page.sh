#!/usr/bin/env bash
# Builds the web page and runs its tests: node's test runner for the pure logic,
# then the browser tests in headless Chromium (prototype and fake-shell modes).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/../app"
bash ../scripts/setup-page.sh

echo "-- page build"
node tools/build.mjs
node tools/check-assets.mjs

echo "-- page import rule and linter"
node_modules/.bin/depcruise src --config .dependency-cruiser.cjs --output-type err-long
node_modules/.bin/eslint src

echo "-- page unit tests"
node --test --test-reporter=spec --test-timeout=60000 test/unit/

echo "-- page browser tests (screenshots in app/test-results/)"
# Every browser test bounds itself (120 s); the runner's own limit also applies to a whole file,
# whose tests together take longer on a slow or busy machine.
node --test --test-reporter=spec --test-concurrency=1 --test-timeout=900000 test/browser/
