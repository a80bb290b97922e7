#!/usr/bin/env bash
# Runs one node test file of tests/e2e or tests/gui; installs playwright-core from the lock
# file when node_modules is missing or stale (the same stamp as scripts/install-deps.sh).
set -euo pipefail
dir="$(cd "$(dirname "$0")" && pwd)"
stamp="$dir/node_modules/.kembry-lock-stamp"
if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
  (cd "$dir" && npm ci --no-audit --no-fund >/dev/null)
  cp "$dir/package-lock.json" "$stamp"
fi
exec node --test --test-concurrency=1 "$@"
