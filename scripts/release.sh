#!/usr/bin/env bash
# Makes the release files in dist/ from the Release builds and checks each:
#   korvi-mcp-<version>-linux-x86_64.tar.gz   program, README, LICENSE, example configuration
#   korvi-mcp-<version>-linux-x86_64.mcpb     MCP Bundle for desktop assistants on Linux
#   korvi-mcp-<version>-windows-x86_64.zip    the static korvi-mcp.exe and the same documents
#   korvi-mcp-<version>-windows-x86_64.mcpb   MCP Bundle for Windows
#   korvi-mcp_<version>_amd64.deb             the Debian package (scripts/package.sh checks it)
#   korvi-mcp-<version>-source.tar.gz         the committed tree (git archive HEAD), to build on macOS
#   SHA256SUMS
# The Linux program links the C++ runtime statically; the script refuses it if
# it needs a shared library beyond glibc's or a newer glibc than the README
# states. The unpacked archive and bundle must answer initialize; so must the
# .exe under wine. The Windows files need the windows preset: until it exists
# they are skipped with a line saying so; once it exists, a failure there fails
# the script. Builds the release-gcc (and windows) preset if needed; JOBS
# limits parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(korvi-mcp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
dist=$PWD/dist
rm -rf "$dist"
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Archives list their entries in name order with one owner and the last
# commit's time, so the same tree gives the same bytes.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
docs=(README.md LICENSE korvi-mcp.example.json)
fail() {
  echo "release: $*" >&2
  exit 1
}

# The pinned bundle CLI (packaging/mcpb/package-lock.json).
bundles=packaging/mcpb
if [ ! -d $bundles/node_modules ] || [ $bundles/package-lock.json -nt $bundles/node_modules ]; then
  (cd $bundles && npm ci --no-audit --no-fund --loglevel=error)
fi
mcpb() { (cd $bundles && npx --no-install mcpb "$@"); }

# bundle PLATFORM PROGRAM NAME [RUNNER]: manifest, validate, pack, unpack, check.
bundle() {
  local platform=$1 program=$2 name=$3 runner=${4:-}
  local dir=$work/bundle-$platform
  mkdir -p "$dir/server"
  cp "$program" "$dir/server/"
  cp "${docs[@]}" "$dir/"
  node $bundles/bundle.mjs manifest "$platform" "$version" "$dir"
  mcpb validate "$dir/manifest.json" >/dev/null || fail "mcpb validate refused the $platform manifest"
  mcpb pack "$dir" "$dist/$name" >"$work/pack-$platform.txt" || {
    cat "$work/pack-$platform.txt" >&2
    fail "mcpb pack failed for $platform"
  }
  mkdir "$work/unpacked-$platform"
  mcpb unpack "$dist/$name" "$work/unpacked-$platform" >/dev/null
  node $bundles/bundle.mjs check "$work/unpacked-$platform" $runner
}

# initialize_check PROGRAM [RUNNER...]: one initialize exchange, no login.
initialize_check() {
  local request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"release-check","version":"1"}}}'
  local reply
  mkdir -p "$work/run"
  reply=$(cd "$work/run" && printf '%s\n' "$request" | timeout 120 "${@:2}" "$1" -login=false 2>"$work/stderr.txt") ||
    { cat "$work/stderr.txt" >&2; fail "$1 failed"; }
  for want in '"id":1' '"result"' '"protocolVersion"' '"serverInfo"'; do
    [[ $reply == *$want* ]] || fail "the reply of $1 to initialize lacks $want: $reply"
  done
}

# --- Linux -------------------------------------------------------------------
build=build-release-gcc
cmake --preset release-gcc >/dev/null
cmake --build --preset release-gcc -j "$jobs"
grep -q '^KORVI_STATIC_CXX_RUNTIME:BOOL=ON' $build/CMakeCache.txt || fail "$build does not link the C++ runtime statically"

# What the program needs from the system: glibc's libraries only, no newer
# glibc than the README states.
needed=$(objdump -p $build/korvi-mcp | awk '/NEEDED/ {print $2}' | sort)
for lib in $needed; do
  case $lib in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libdl.so.2 | libpthread.so.0) ;;
    *) fail "the Linux program needs the shared library $lib" ;;
  esac
done
glibc=$(objdump -T $build/korvi-mcp | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -Vu | tail -1)
stated=$(sed -n 's/.*needs glibc \([0-9.]*\) or newer.*/\1/p' README.md | head -1)
[ "$glibc" = "$stated" ] || fail "the Linux program needs glibc $glibc; the README states ${stated:-nothing}"
echo "release: the Linux program needs glibc $glibc or newer and no shared C++ runtime (NEEDED: $(echo $needed))"

linux=korvi-mcp-$version-linux-x86_64
mkdir "$work/$linux"
cp "${docs[@]}" "$work/$linux/"
strip -o "$work/$linux/korvi-mcp" $build/korvi-mcp
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -czf "$dist/$linux.tar.gz" "$linux"
mkdir "$work/untar"
tar -C "$work/untar" -xzf "$dist/$linux.tar.gz"
for f in "${docs[@]}" korvi-mcp; do
  [ -e "$work/untar/$linux/$f" ] || fail "$linux.tar.gz lacks $f"
done
initialize_check "$work/untar/$linux/korvi-mcp"
echo "release: $linux.tar.gz: the unpacked program answers initialize"
bundle linux "$work/$linux/korvi-mcp" "$linux.mcpb"

scripts/package.sh $build
cp "$(ls -t $build/korvi-mcp_*_*.deb | head -1)" "$dist/"

# --- Windows -----------------------------------------------------------------
if grep -q '"name": "windows"' CMakePresets.json; then
  winbuild=$(node -e 'const p=require("./CMakePresets.json").configurePresets.find(p=>p.name==="windows");
                      console.log(p.binaryDir.replace("${sourceDir}", process.cwd()))')
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target korvi-mcp
  exe=$winbuild/korvi-mcp.exe
  [ -f "$exe" ] || fail "the windows build made no $exe"
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name/ {print tolower($3)}' | sort -u)
  for dll in $dlls; do
    case $dll in
      libstdc++* | libgcc* | libwinpthread*) fail "korvi-mcp.exe needs $dll beside it" ;;
    esac
  done
  windows=korvi-mcp-$version-windows-x86_64
  mkdir "$work/$windows"
  cp "${docs[@]}" "$work/$windows/"
  x86_64-w64-mingw32-strip -o "$work/$windows/korvi-mcp.exe" "$exe"
  (cd "$work" && find "$windows" -exec touch -d "@$stamp" {} + && find "$windows" | sort | zip -X -q "$dist/$windows.zip" -@)
  mkdir "$work/unzip"
  (cd "$work/unzip" && unzip -q "$dist/$windows.zip")
  wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
  [ -n "$wine" ] || fail "wine is missing: run scripts/setup.sh"
  export WINEPREFIX=$PWD/$(basename "$winbuild")/wine-release WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  initialize_check "$work/unzip/$windows/korvi-mcp.exe" "$wine"
  echo "release: $windows.zip: korvi-mcp.exe answers initialize under wine"
  bundle win32 "$work/$windows/korvi-mcp.exe" "$windows.mcpb" "$wine"
else
  echo "release: skipped the Windows zip and bundle: CMakePresets.json has no windows preset yet"
fi

# --- Source ------------------------------------------------------------------
git archive --format=tar.gz --prefix="korvi-mcp-$version/" -o "$dist/korvi-mcp-$version-source.tar.gz" HEAD
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: note: the source archive holds the last commit; the working tree has changes beside it"
fi

(cd "$dist" && sha256sum -- * >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
echo "release: made in dist/:"
(cd "$dist" && ls -l --time-style=+ | awk 'NR > 1 {printf "  %10s  %s\n", $5, $NF}')
