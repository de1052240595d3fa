#!/usr/bin/env bash
# The HTTP load run (not part of CI), beside the pipes benchmark:
#   bench/http-load.sh [path/to/korvi-mcp] [seconds]
# 1. wrk: a 1 KiB read_file over HTTP keep-alive, 64 connections (64 calls
#    in flight), for the given time (10 s unless set): calls/s, p50, p99;
# 2. the same call over stdio with 64 in flight, for comparison (the stdio
#    part of bench/http-bench.mjs);
# 3. 10,000 idle connections held while one valid request is timed, and
#    the server's peak RSS with them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/korvi-mcp}")
secs=${2:-10}
token=bench-token
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
head -c 1024 /dev/zero | tr '\0' a >"$dir/k1.tpl"
ulimit -n "$(ulimit -Hn)"
KORVI_MCP_HTTP_TOKEN=$token "$bin" -http 127.0.0.1:0 -tpl "$dir" -login=false 2>"$dir/err" &
pid=$!
for _ in $(seq 50); do
  url=$(sed -n 's/.*MCP 服务地址: \(http:[^ ]*\).*/\1/p' "$dir/err")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$dir/err"; exit 1; }
export KORVI_BENCH_TOKEN=$token
wrk -t2 -c64 -d2s -s "$root/bench/http-read.lua" "$url" >/dev/null # warm-up
wrk -t2 -c64 -d"${secs}s" -s "$root/bench/http-read.lua" "$url" | grep '^{'
node "$root/bench/http-bench.mjs" "$bin" --stdio-only
port=${url##*:}
port=${port%%/*}
python3 "$root/bench/idle.py" 127.0.0.1 "$port" 10000 "$token"
echo "{\"name\":\"server peak RSS\",\"peakRssKiB\":$(sed -n 's/VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$pid/status)}"
