#!/usr/bin/env bash
# Fuzzing with the targets in fuzz/ (libFuzzer, ASan + UBSan, clang 19).
#
#   scripts/fuzz.sh [TARGET] [SECONDS]   run TARGET (default: every target, one
#                                        after another) for SECONDS (default 600)
#   scripts/fuzz.sh --replay [SECONDS]   replay every seed corpus, then run each
#                                        target SECONDS (default 10); CI uses it
#   scripts/fuzz.sh --list               the target names
#
# Builds the fuzz preset first (FUZZ_PRESET=asan takes the targets of the
# sanitizer build instead, as CI does). New inputs found by long runs go to
# BUILD/corpus/TARGET, crashes to BUILD/artifacts/TARGET/; the seed corpora in
# fuzz/corpus/ are only read. Exit status 1 when a target crashes.
# FUZZ_JOBS (default 2) targets run at once in --replay.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# The targets as fuzz/CMakeLists.txt defines them (korvi_fuzz(NAME ...)).
mapfile -t targets < <(sed -n 's/^[[:space:]]*korvi_fuzz(\([A-Za-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)

preset=${FUZZ_PRESET:-fuzz}
case $preset in
  fuzz) out=$root/build-fuzz ;;
  asan) out=$root/build-asan ;;
  *)
    echo "fuzz.sh: FUZZ_PRESET is fuzz or asan" >&2
    exit 2
    ;;
esac
build() {
  cmake --preset "$preset" >/dev/null
  # Only the targets: the programs and the stand-in are not fuzzed.
  cmake --build --preset "$preset" -j"${FUZZ_BUILD_JOBS:-3}" --target "${targets[@]/#/fuzz_}" >/dev/null
}

# run TARGET SECONDS WORKDIR: one libFuzzer run over the seeds and WORKDIR.
run() {
  local t=$1 secs=$2 work=$3
  local bin=$out/fuzz/fuzz_$t
  local art=$out/artifacts/$t/
  mkdir -p "$work" "$art"
  local extra=()
  case $t in
    json | args | message | envelope | editor_reply | config) extra+=(-dict="$root/fuzz/json.dict") ;;
  esac
  (cd "$out" && "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$art" "${extra[@]}" \
    "$work" "$root/fuzz/corpus/$t")
}

# The targets' scratch directories go below one directory of this run.
scratch=$(mktemp -d /dev/shm/korvi-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
export KORVI_FUZZ_SCRATCH=$scratch
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$scratch"' EXIT

case ${1:-} in
  --list)
    printf '%s\n' "${targets[@]}"
    exit 0
    ;;
  --replay)
    secs=${2:-10}
    build
    status=0
    pids=()
    for t in "${targets[@]}"; do
      (run "$t" "$secs" "$tmp/$t" >"$tmp/$t.log" 2>&1 && echo "fuzz $t: ok" ||
        { echo "fuzz $t: FAILED"; tail -40 "$tmp/$t.log"; exit 1; }) &
      pids+=($!)
      if ((${#pids[@]} >= ${FUZZ_JOBS:-2})); then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
      fi
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    exit $status
    ;;
  *)
    secs=${2:-600}
    sel=("${targets[@]}")
    [[ -n ${1:-} ]] && sel=("$1")
    build
    for t in "${sel[@]}"; do
      echo "== fuzz $t for ${secs}s"
      run "$t" "$secs" "$out/corpus/$t"
    done
    ;;
esac
