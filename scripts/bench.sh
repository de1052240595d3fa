#!/usr/bin/env bash
# End-to-end benchmark of the real binary over pipes: builds a Release
# binary (or takes the one given) and runs the shared harness, which measures
# each workload next to the physical floor of this machine and checks the
# project's goals.
#   scripts/bench.sh [PATH-TO-korvi-mcp] [harness options, e.g. --only bigread,bigwrite]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness=${KORVI_BENCH_HARNESS:-$root/../shared/bench}
if [ $# -gt 0 ] && [ -x "$1" ] && [ ! -d "$1" ]; then
  bin=$1
  shift
else
  cmake -S "$root" -B "$root/build-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_DEVSERVER=OFF -DKORVI_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
  cmake --build "$root/build-rel" -j3 --target korvi-mcp
  bin=$root/build-rel/korvi-mcp
fi
if [ ! -x "$harness/check" ]; then
  echo "bench.sh: no harness at $harness (set KORVI_BENCH_HARNESS)" >&2
  exit 2
fi
exec "$harness/check" "$bin" "$@"
