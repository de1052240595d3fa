#!/usr/bin/env bash
# The site page load run (not part of CI): a page with a layout and an
# article list of 10, served by korvi-devserver from a database file.
#   devserver/bench/site-load.sh [path/to/korvi-devserver] [seconds] [cpus]
# wrk at 1, 8 and 200 connections (the given time each, 10 s unless set):
# pages/s, p50, p99 and failed requests (socket errors and non-2xx). With
# `cpus` (a taskset list such as 0-3), the server runs on those CPUs only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/korvi-devserver}")
secs=${2:-10}
cpus=${3:-}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
ulimit -n "$(ulimit -Hn)"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
"${pin[@]}" "$bin" --port 0 --db "$dir/site.db" --seed --public-site --quiet \
  --account demo:admin=bench-pw >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$dir/out")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$dir/err"; exit 1; }
token=$(curl -sf "$url/api/login" -H 'Content-Type: application/json' \
  -d '{"username":"demo:admin","password":"bench-pw"}' | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
auth=(-H "Authorization: Bearer $token")
cate=$(curl -sf "${auth[@]}" "$url/api/tenant/v1/cates/tree" | python3 -c '
import json, sys
def find(nodes):
    for n in nodes:
        if n.get("slug") == "company-news": return n["id"]
        got = find(n.get("children") or [])
        if got: return got
print(find(json.load(sys.stdin)["data"]))')
for i in $(seq 12); do
  curl -sf "${auth[@]}" "$url/api/tenant/v1/contents" -H 'Content-Type: application/json' \
    -d "{\"title\":\"Article $i\",\"summary\":\"Summary of article $i\",\"status\":\"published\",\"cate_ids\":[\"$cate\"]}" >/dev/null
done
cat >"$dir/base.tpl" <<'TPL'
<!doctype html><html><head><title>{{block "title"}}Site{{/block}}</title></head>
<body><header><nav><a href="/">Home</a> <a href="/news">News</a></nav></header>
<main>{{block "content"}}{{/block}}</main><footer>footer</footer></body></html>
TPL
cat >"$dir/index.tpl" <<'TPL'
{{extends "layout/base.tpl"}}{{block "title"}}Home{{/block}}{{block "content"}}
<ul><article-list data-cate="company-news" data-size="10"><li><a href="{{item.id}}">{{item.title}}</a>
<p>{{item.summary}}</p></li></article-list></ul>{{/block}}
TPL
curl -sf "${auth[@]}" "$url/api/upload" -F path=/layout/base.tpl -F "file=@$dir/base.tpl" >/dev/null
curl -sf "${auth[@]}" "$url/api/upload" -F path=/index.tpl -F "file=@$dir/index.tpl" >/dev/null
page="$url/site/demo/"
items=$(curl -sf "$page" | grep -o '<li>' | wc -l)
[ "$items" = 10 ] || { echo "the page lists $items articles, not 10"; curl -s "$page" | head -20; exit 1; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores${cpus:+, server on CPUs $cpus}"
wrk -t1 -c8 -d2s "$page" >/dev/null # warm-up
for c in 1 8 200; do
  t=$((c < 4 ? c : 4))
  out=$(wrk -t"$t" -c"$c" -d"${secs}s" --latency "$page")
  rate=$(sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errs=$(sed -n 's/^ *Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\)/\1+\2+\3+\4/p' <<<"$out")
  non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\)/\1/p' <<<"$out")
  echo "{\"clients\":$c,\"pagesPerSec\":${rate:-0},\"p50\":\"$p50\",\"p99\":\"$p99\",\"failed\":$(( ${errs:-0} + ${non2xx:-0} ))}"
done
