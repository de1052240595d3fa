#!/bin/sh
# docs/fuzzing.md's table of fuzz targets lists exactly the targets that
# fuzz/CMakeLists.txt defines, in its order (scripts/fuzz.sh reads them from
# there too).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root" || exit 1
defined=$(scripts/fuzz.sh --list) || {
  echo "scripts/fuzz.sh --list failed"
  exit 1
}
if [ -z "$defined" ]; then
  echo "no korvi_fuzz(...) target found in fuzz/CMakeLists.txt"
  exit 1
fi
# The rows of the page's first table whose first cell is a name: "| `name` | ... |".
listed=$(awk '/^\| `/ { seen = 1; split($0, cell, "`"); print cell[2]; next }
              seen { exit }' docs/fuzzing.md)
if [ "$defined" != "$listed" ]; then
  echo "docs/fuzzing.md's fuzz table does not match fuzz/CMakeLists.txt (- defined, + listed):"
  printf '%s\n' "$defined" >"${TMPDIR:-/tmp}/fuzz-defined.$$"
  printf '%s\n' "$listed" | diff -u "${TMPDIR:-/tmp}/fuzz-defined.$$" - | tail -n +3
  rm -f "${TMPDIR:-/tmp}/fuzz-defined.$$"
  exit 1
fi
echo "fuzz targets: $(echo "$defined" | wc -l) listed in docs/fuzzing.md as defined"
