#!/usr/bin/env bash
# Makes the Debian package from a build folder (default build-release-gcc),
# unpacks it into a temporary folder and runs the installed korvi-mcp: -h and
# one MCP initialize exchange. Prints the package's file name and Depends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release-gcc}
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/korvi-mcp_*_*.deb | head -1)
echo "package: $deb"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/korvi-mcp usr/share/doc/korvi-mcp/copyright usr/share/doc/korvi-mcp/README.md \
         usr/share/doc/korvi-mcp/korvi-mcp.example.json; do
  [ -e "$root/$f" ] || { echo "package: $f is missing" >&2; exit 1; }
done
bin=$root/usr/bin/korvi-mcp

"$bin" -h 2>"$root/usage.txt"
grep -q '^Usage of .*korvi-mcp:' "$root/usage.txt" || {
  echo "package: korvi-mcp -h printed no usage:" >&2
  cat "$root/usage.txt" >&2
  exit 1
}

mkdir "$root/work"
request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-check","version":"1"}}}'
reply=$(cd "$root/work" && printf '%s\n' "$request" | timeout 20 "$bin" -login=false 2>"$root/stderr.txt") || {
  echo "package: korvi-mcp failed:" >&2
  cat "$root/stderr.txt" >&2
  exit 1
}
for want in '"id":1' '"result"' '"protocolVersion"' '"serverInfo"'; do
  if [[ $reply != *$want* ]]; then
    echo "package: the reply to initialize lacks $want: $reply" >&2
    cat "$root/stderr.txt" >&2
    exit 1
  fi
done
echo "package: the installed korvi-mcp answers initialize"
