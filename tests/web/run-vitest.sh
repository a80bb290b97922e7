#!/usr/bin/env bash
# The page's component and unit tests (vitest, happy-dom, the bridge mocked). node_modules is
# installed with npm ci when missing or older than the lock file (the stamp of install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../../frontend/web"
stamp=node_modules/.kembry-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund >/dev/null
  cp package-lock.json "$stamp"
fi
exec npm test --silent -- --reporter=dot "$@"
