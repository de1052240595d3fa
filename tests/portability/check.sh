#!/bin/sh
# Runs scripts/portability-check.sh on the fixture tree beside this file: it
# must fail and list exactly the uses in expected.txt (none from comments,
# longer names or the platform folder).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1
out=$(scripts/portability-check.sh tests/portability/src 2>&1)
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "the check exited $rc on the fixture, not 1:"
  echo "$out"
  exit 1
fi
if ! echo "$out" | grep '^tests/' | diff -u tests/portability/expected.txt -; then
  echo "the check listed other uses than expected.txt (above: - expected, + listed)"
  exit 1
fi
out=$(scripts/portability-check.sh tests/portability/src/platform 2>&1) || {
  echo "the check refused the platform folder: $out"
  exit 1
}
echo "the portability check lists the fixture's uses and nothing else"
