#!/usr/bin/env bash
# Sets up the machine and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "The desktop application is not built yet: so far this repository holds the room wire" >&2
echo "protocol and its tests (bash scripts/test.sh runs them)." >&2
exit 1
