#!/bin/sh
# The build identity that -version shows (cmake/build-info.cmake): the
# commit and its date (UTC) without SOURCE_DATE_EPOCH, the epoch's UTC date
# with it, "unknown" outside a git checkout.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
script=$top/cmake/build-info.cmake
info() { cmake -DSOURCE_DIR="$1" -P "$script" 2>&1; }
fail=0
expect() {
  if [ "$2" != "$3" ]; then
    echo "$1: got '$2', want '$3'"
    fail=1
  fi
}

if git -C "$top" rev-parse HEAD >/dev/null 2>&1; then
  commit=$(git -C "$top" rev-parse --short HEAD)
  date=$(TZ=UTC git -C "$top" log -1 --format=%cd --date=format-local:%Y-%m-%d)
  expect "the commit's date" "$(unset SOURCE_DATE_EPOCH; info "$top")" "$commit $date"
  # 1700000000 is 2023-11-14 22:13:20 UTC, 86399 the last second of 1970-01-01.
  expect "SOURCE_DATE_EPOCH" "$(SOURCE_DATE_EPOCH=1700000000 info "$top")" "$commit 2023-11-14"
  expect "SOURCE_DATE_EPOCH" "$(SOURCE_DATE_EPOCH=86399 info "$top")" "$commit 1970-01-01"
fi

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
export GIT_CEILING_DIRECTORIES=$(dirname "$outside")
expect "outside git" "$(unset SOURCE_DATE_EPOCH; info "$outside")" "unknown unknown"
expect "outside git, SOURCE_DATE_EPOCH" "$(SOURCE_DATE_EPOCH=1700000000 info "$outside")" "unknown 2023-11-14"
exit $fail
