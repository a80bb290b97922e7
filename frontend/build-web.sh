#!/usr/bin/env bash
# Builds the page with Vite into $1. node_modules is installed with npm ci when it is missing
# or older than the lock file (the same stamp as scripts/install-deps.sh).
set -euo pipefail
out="$1"
cd "$(dirname "$0")/web"
stamp=node_modules/.kembry-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
npx --no-install vue-tsc --noEmit
KEMBRY_WEB_OUT="$out" npx --no-install vite build --logLevel warn
