#!/usr/bin/env bash
# Sets up the machine and builds the deliverables alone, optimised, without tests, sanitizers,
# fuzzing or benchmarks, into build/release:
#   build/release/src/shell/vantrelo         the desktop application
#   build/release/testing/vt_test_client     the test client (README)
#   build/release/daw-plugin/Vantrelo.clap   the DAW plug-in
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_SANITIZE=none >/dev/null
cmake --build build/release -j "$(nproc)" --target vantrelo vt_test_client vt_clap
echo "built:"
echo "  build/release/src/shell/vantrelo"
echo "  build/release/testing/vt_test_client"
echo "  build/release/daw-plugin/Vantrelo.clap"
