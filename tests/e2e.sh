#!/bin/sh
# Runs the end-to-end suite (tests/e2e) for ctest. Without Node.js or the
# client's modules it fails when CI=true and exits 77 (skipped) elsewhere.
cd "$(dirname "$0")/e2e" || exit 1
if ! command -v node >/dev/null || [ ! -d node_modules ]; then
  if [ "${CI:-}" = true ]; then
    echo "e2e: Node.js or tests/e2e/node_modules is missing (CI=true): run scripts/setup.sh" >&2
    exit 1
  fi
  echo "skipped: run scripts/setup.sh (it installs the end-to-end test client)"
  exit 77
fi
# The whole suite, or the test files named.
if [ $# -eq 0 ]; then set -- .; fi
exec node --test --test-concurrency=1 "$@"
