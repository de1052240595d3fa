#!/usr/bin/env bash
# Starts the local stand-in business server with a demo site and lets the
# official MCP client drive korvi-mcp against it: write, preview and publish a
# template, then create and read content. Run scripts/setup.sh and build
# first (cmake --preset default && cmake --build --preset default).
#   scripts/demo.sh              user name/password mode
#   scripts/demo.sh credential   credential mode
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
mode=${1:-password}
secret="kvc_demo-$RANDOM$RANDOM"

log=$(mktemp)
errlog=$(mktemp)
"$build/korvi-devserver" --port 0 --db :memory: --seed --account demo:admin=secret \
  --credential "demo=$secret" >"$log" 2>"$errlog" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$log" "$errlog"' EXIT
for _ in $(seq 100); do
  grep -q listening "$log" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$log" | head -1)
if [ -z "$url" ]; then
  echo "demo: the stand-in business server did not start:" >&2
  cat "$errlog" >&2
  exit 1
fi
echo "stand-in business server: $url"

if [ "$mode" = credential ]; then
  node tests/e2e/demo.mjs "$PWD/$build/korvi-mcp" "$url" "$secret"
else
  node tests/e2e/demo.mjs "$PWD/$build/korvi-mcp" "$url"
fi

# The site the assistant published, for a browser; the stand-in keeps serving
# it until Enter when run from a terminal.
site_args=("$PWD/$build/korvi-mcp" "$url")
if [ "$mode" = credential ]; then site_args+=("$secret"); fi
node tests/e2e/demo-site.mjs "${site_args[@]}"
if [ -t 0 ]; then echo "open the demo site (sign in as demo:admin, password secret); Enter stops it:"; fi
echo "$url/site/demo/"
if [ -t 0 ]; then read -r _; fi
