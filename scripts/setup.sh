#!/usr/bin/env bash
# Installs what building and testing korvi-mcp needs on Debian 12, and only
# what is missing, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config git nlohmann-json3-dev libcurl4-openssl-dev
          libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libssl-dev)
packages+=(chromium chromium-driver fonts-wqy-microhei)  # the browser test of the site pages
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The end-to-end client (pinned by the lock file). Node.js comes with the
# machine; npm is not installed from Debian (it conflicts with that Node.js).
if command -v npm >/dev/null; then
  if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
else
  echo "setup: npm not found; the end-to-end suite will be skipped" >&2
fi
