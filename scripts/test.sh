#!/usr/bin/env bash
# The README's test command, and CI's (.ci/run): every check, stage by stage.
#
#   scripts/test.sh             every stage, in order
#   scripts/test.sh STAGE...    only the stages named (after a failure, rerun
#                               the one that failed); setup runs first unless
#                               SETUP=0
#   scripts/test.sh --list      the stages, one per line with what it does
#
# Each stage prints its wall and CPU time (user + system, its child
# processes included) when it ends, and a table of them all comes last.
# JOBS overrides the number of parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

# CI builds are unity builds (a module's files compiled a batch at a time:
# the library headers are parsed once per batch), except release-gcc, which
# builds the shipped programs file by file; the naming check reads every file.
unity=-DCMAKE_UNITY_BUILD=ON
# CI's builds with debug information keep line tables only (-g1): enough for
# a sanitizer's or a crash's stack, and a tenth of the compile time less.

# name|what it checks
stages=(
  "setup|installs what is missing (Debian packages, the pinned npm clients)"
  "portability|no Linux-only or Win32 name or platform macro outside src/platform/ (scripts/portability-check.sh)"
  "default|the README's build (RelWithDebInfo, g++ 12): the end-to-end suite, start-up, what sanitizers cannot run"
  "naming|types and functions PascalCase (clang-tidy, scripts/naming.sh)"
  "asan|AddressSanitizer + UndefinedBehaviorSanitizer (clang 19) build with the fuzz targets, every test"
  "fuzz|the fuzz targets' corpora replayed, then 10 s of fuzzing each (the asan build's targets)"
  "release-gcc|Release with g++, file by file, warnings as errors, no test programs"
  "libcxx|clang++-19 with libc++ on the plain POSIX path macOS takes, every test"
  "windows|the Windows build (mingw-w64) and its tests under wine"
  "release|the release files (arm64 cross-built, its unit tests under qemu), their checks, made twice to compare (scripts/release.sh)"
)

# The default build's tests: the sanitizer build and the libc++ build run
# every test; this one runs what proves the README's build end to end and the
# cases that skip themselves under a sanitizer.
default_tests='^(e2e|Startup\.|WorkspaceTreeDeep\.|fuzz_targets_listed|portability_check)'
default_targets='korvi-mcp korvi-devserver startup_test workspace_test'

stage_setup() { scripts/setup.sh; }
stage_portability() { scripts/portability-check.sh; }
stage_default() {
  cmake --preset default $unity -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  # Only what its tests run: the other test programs are built (and warned
  # about) by the asan, libcxx and windows stages.
  cmake --build --preset default -j "$jobs" --target $default_targets
  ctest --preset default -j "$jobs" -R "$default_tests"
}
stage_naming() { scripts/naming.sh; }
stage_asan() {
  cmake --preset asan $unity -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs"
}
stage_release-gcc() {
  cmake --preset release-gcc -DCMAKE_UNITY_BUILD=OFF >/dev/null
  cmake --build --preset release-gcc -j "$jobs"
}
stage_libcxx() {
  # Every test, and nothing links libstdc++.
  cmake --preset posix-libcxx $unity >/dev/null
  cmake --build --preset posix-libcxx -j "$jobs"
  ctest --preset posix-libcxx -j "$jobs"
}
stage_release() { scripts/release.sh --check-reproducible; }
stage_fuzz() { FUZZ_PRESET=asan FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh --replay; }
stage_windows() {
  cmake --preset windows $unity >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows -j "$jobs"
}

names=()
for s in "${stages[@]}"; do names+=("${s%%|*}"); done

case ${1:-} in
  --list)
    for s in "${stages[@]}"; do printf '%-12s %s\n' "${s%%|*}" "${s#*|}"; done
    exit 0
    ;;
  -h | --help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
selected=("$@")
if ((${#selected[@]} == 0)); then
  selected=("${names[@]}")
else
  for s in "${selected[@]}"; do
    [[ " ${names[*]} " == *" $s "* ]] || {
      echo "test.sh: no stage $s (scripts/test.sh --list names them)" >&2
      exit 2
    }
  done
  if [[ ${SETUP:-1} != 0 && " ${selected[*]} " != *" setup "* ]]; then selected=(setup "${selected[@]}"); fi
fi

# CPU seconds (user + system) of this shell's waited-for children so far.
ticks=$(getconf CLK_TCK)
child_cpu() { awk -v t="$ticks" '{ printf "%.1f", ($16 + $17) / t }' "/proc/$$/stat" 2>/dev/null || echo 0; }
now() { date +%s.%N; }

summary=()
failed=""
total_start=$(now)
total_cpu0=$(child_cpu)
for s in "${selected[@]}"; do
  echo "==== stage $s"
  t0=$(now)
  c0=$(child_cpu)
  # errexit holds inside the stage only when its status is not tested.
  set +e
  (
    set -e
    "stage_$s"
  )
  status=$?
  set -e
  wall=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')
  cpu=$(awk -v a="$c0" -v b="$(child_cpu)" 'BEGIN { printf "%.0f", b - a }')
  line=$(printf '%-12s %6s s wall %7s s CPU  %s' "$s" "$wall" "$cpu" "$([ $status = 0 ] && echo ok || echo FAILED)")
  echo "==== $line"
  summary+=("$line")
  if [ $status != 0 ]; then
    failed=$s
    break
  fi
done
wall=$(awk -v a="$total_start" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')
cpu=$(awk -v a="$total_cpu0" -v b="$(child_cpu)" 'BEGIN { printf "%.0f", b - a }')
echo
echo "stage          wall (s)     CPU (s)"
printf '%s\n' "${summary[@]}"
printf '%-12s %6s s wall %7s s CPU  (%.1f CPU-minutes, %s jobs)\n' total "$wall" "$cpu" "$(awk -v c="$cpu" 'BEGIN { print c / 60 }')" "$jobs"
if [ -n "$failed" ]; then
  echo "test.sh: stage $failed failed (rerun it alone: scripts/test.sh $failed)" >&2
  exit 1
fi
