#!/usr/bin/env bash
# Runs a node test file of this folder; installs the pinned openai client from the lock file when
# node_modules is missing or stale (the same stamp as scripts/install-deps.sh).
set -euo pipefail
dir="$(cd "$(dirname "$0")" && pwd)"
stamp="$dir/node_modules/.kembry-lock-stamp"
exec 9<"$dir"
flock 9
if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
  (cd "$dir" && npm ci --no-audit --no-fund >/dev/null)
  cp "$dir/package-lock.json" "$stamp"
fi
exec 9<&-
exec node --test --test-concurrency=1 "$@"
