#!/usr/bin/env bash
# Runs one node test file of tests/e2e or tests/gui; installs playwright-core from the lock
# file when node_modules is missing or stale (the same stamp as scripts/install-deps.sh).
# KEMBRY_NODE_DEPS names another package folder to install instead (tests/openai-client).
set -euo pipefail
dir="${KEMBRY_NODE_DEPS:-$(cd "$(dirname "$0")" && pwd)}"
stamp="$dir/node_modules/.kembry-lock-stamp"
# Several test files may start at once (ctest -j); one installs, the others wait for it.
exec 9<"$dir"
flock 9
if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
  (cd "$dir" && npm ci --no-audit --no-fund >/dev/null)
  cp "$dir/package-lock.json" "$stamp"
fi
flock -u 9
exec 9<&-
exec node --test --test-concurrency=1 "$@"
