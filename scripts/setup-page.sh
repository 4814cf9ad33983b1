#!/usr/bin/env bash
# Installs the web page's npm tree from its committed lock file (called by setup.sh).
# Does nothing when node_modules is already up to date with the lock file.
set -euo pipefail
cd "$(dirname "$0")/../app"
installed=node_modules/.package-lock.json
if [ -f "$installed" ] && [ "$installed" -nt package-lock.json ] && [ "$installed" -nt package.json ]; then
  exit 0
fi
echo "setup: installing the page's npm packages (npm ci)"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
touch "$installed"
