#!/usr/bin/env bash
# Installs only what is missing: Debian packages checked one by one with dpkg -s,
# the page's npm packages from the committed lock file. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev
  libfmt-dev libssl-dev openssl libarchive-dev libarchive-tools libbrotli-dev libsodium-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 xdotool
  python3 python3-venv python3-fastapi python3-uvicorn python3-httpx python3-pil
  python3-numpy python3-soundfile
  chromium fonts-noto-cjk
  tar gzip zip unzip curl minisign pciutils procps libglib2.0-bin
)

# Node.js may come from elsewhere than Debian; take Debian's only when none is on PATH.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page, the browser tests (playwright-core drives Debian's chromium; no browser download) and
# the official openai client that the model server script is tested with.
for web in frontend/web tests/e2e tests/openai-client; do
  if [ -f "$web/package-lock.json" ]; then
    stamp="$web/node_modules/.kembry-lock-stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$web/package-lock.json" "$stamp"; then
      (cd "$web" && npm ci --no-audit --no-fund)
      cp "$web/package-lock.json" "$stamp"
    fi
  fi
done
