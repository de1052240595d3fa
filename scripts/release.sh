#!/usr/bin/env bash
# Makes the release files in dist/ from the Release builds and checks each:
#   korvi-mcp-<version>-linux-x86_64.tar.gz   program, README (and the picture it shows), LICENSE, example configuration,
#                                             and the stand-in korvi-devserver (needs the system's libsqlite3 and libssl3)
#   korvi-mcp-<version>-linux-aarch64.tar.gz  the same for Linux on arm64 (cross-built, checked under qemu-user)
#   korvi-mcp-<version>-linux-x86_64.mcpb     MCP Bundle for desktop assistants on Linux
#   korvi-mcp-<version>-windows-x86_64.zip    the static korvi-mcp.exe and korvi-devserver.exe, the same documents
#   korvi-mcp-<version>-windows-x86_64.mcpb   MCP Bundle for Windows
#   korvi-mcp_<debversion>_amd64.deb          the Debian packages (scripts/package.sh makes and
#   korvi-devserver_<debversion>_amd64.deb    checks them); korvi-mcp also for arm64
#   korvi-mcp_<debversion>_arm64.deb
#   korvi-mcp-<version>-source.tar.gz         the committed tree (git archive HEAD), to build on macOS
#   SHA256SUMS
# The Linux programs link the C++ runtime statically; the script refuses one
# that needs a shared library beyond glibc's or a newer glibc than the README
# states. The unpacked archives and bundles must answer initialize: the arm64
# program under qemu-user, after a few of its unit test programs pass there;
# the .exe under wine. The Windows files need the windows preset: until it
# exists they are skipped with a line saying so; once it exists, a failure
# there fails the script. Builds the release-gcc, linux-arm64 and windows
# presets as needed; JOBS limits parallel jobs.
#
# Every file is reproducible: SOURCE_DATE_EPOCH (default: the last commit's
# time) dates the compilers' __DATE__, the manual pages, every archive entry
# and the packages; entries go in name order with one owner; the .exe carries
# no link time stamp. With --check-reproducible the script then links the
# programs again and makes every file a second time, and fails unless
# the two sets are byte for byte the same (diffoscope shows where two files
# differ).
set -euo pipefail
cd "$(dirname "$0")/.."
check_reproducible=false
case ${1:-} in
  --check-reproducible) check_reproducible=true ;;
  "") ;;
  *)
    echo "usage: scripts/release.sh [--check-reproducible]" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(korvi-mcp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
# zip stores local times: the same entries in every time zone.
export TZ=UTC
dist=$PWD/dist
rm -rf "$dist"
mkdir -p "$dist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "release: $*" >&2
  exit 1
}
# The documents of every archive and bundle: the README with the local
# pictures it shows (at the paths it names them by), the licence, the example.
docs=(README.md LICENSE korvi-mcp.example.json)
for image in $(grep -o '!\[[^]]*\]([^)]*)' README.md | sed 's/.*(\(.*\))/\1/' | grep -v '://' | sort -u); do
  [ -f "$image" ] || fail "the README shows $image, which does not exist"
  docs+=("$image")
done

# The pinned bundle CLI (packaging/mcpb/package-lock.json).
bundles=packaging/mcpb
if [ ! -d $bundles/node_modules ] || [ $bundles/package-lock.json -nt $bundles/node_modules ]; then
  (cd $bundles && npm ci --no-audit --no-fund --loglevel=error)
fi
mcpb() { (cd $bundles && npx --no-install mcpb "$@"); }

# zipdir DIR ZIP: the files under DIR (relative names, no folder entries, as
# the bundle CLI packs them) into ZIP, dated
# SOURCE_DATE_EPOCH, in name order, without the owner and time fields that
# differ from one machine to another.
zipdir() {
  local zip
  zip=$(realpath "$2")
  rm -f "$zip"
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$1" && find . -type f | sed "s|^\./||" | LC_ALL=C sort | zip -X -D -9 -q "$zip" -@)
}

# bundle PLATFORM PROGRAM NAME OUT [RUNNER]: manifest, validate, pack; with
# checks on, unpack and start it. The bundle CLI dates the entries with the
# time of packing, so its zip is unpacked and packed again by zipdir.
bundle() {
  local platform=$1 program=$2 name=$3 out=$4 runner=${5:-}
  local dir
  dir=$work/bundle-$platform-$(basename "$out")
  mkdir -p "$dir/server"
  cp "$program" "$dir/server/"
  cp --parents "${docs[@]}" "$dir/"
  node $bundles/bundle.mjs manifest "$platform" "$version" "$dir"
  mcpb validate "$dir/manifest.json" >/dev/null || fail "mcpb validate refused the $platform manifest"
  mcpb pack "$dir" "$work/$name" >"$work/pack-$platform.txt" || {
    cat "$work/pack-$platform.txt" >&2
    fail "mcpb pack failed for $platform"
  }
  rm -rf "$dir.packed"
  mkdir "$dir.packed"
  (cd "$dir.packed" && unzip -q "$work/$name")
  rm "$work/$name"
  zipdir "$dir.packed" "$out/$name"
  if $checking; then
    rm -rf "$work/unpacked-$platform"
    mkdir "$work/unpacked-$platform"
    mcpb unpack "$out/$name" "$work/unpacked-$platform" >/dev/null
    for f in "${docs[@]}"; do
      [ -e "$work/unpacked-$platform/$f" ] || fail "$name lacks $f"
    done
    node $bundles/bundle.mjs check "$work/unpacked-$platform" $runner
  fi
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

# devserver_check PROGRAM [RUNNER...]: the stand-in starts and shows its usage.
devserver_check() {
  local reply
  mkdir -p "$work/run"
  reply=$(cd "$work/run" && timeout 120 "${@:2}" "$1" --help 2>"$work/stderr.txt") ||
    { cat "$work/stderr.txt" >&2; fail "$1 --help failed"; }
  [[ $reply == usage:*"korvi-devserver credential create"* ]] || fail "$1 --help shows no usage: $reply"
}

# win_dll_check EXE: the .exe needs no MinGW runtime DLL beside it.
win_dll_check() {
  local dlls dll
  dlls=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name/ {print tolower($3)}' | sort -u)
  for dll in $dlls; do
    case $dll in
      libstdc++* | libgcc* | libwinpthread*) fail "$(basename "$1") needs $dll beside it" ;;
    esac
  done
}

# glibc_check PROGRAM OBJDUMP LOADER: the program needs glibc's libraries only,
# and no newer glibc than the README states.
glibc_check() {
  local program=$1 objdump=$2 loader=$3 needed glibc stated lib
  needed=$($objdump -p "$program" | awk '/NEEDED/ {print $2}' | sort)
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | "$loader" | libdl.so.2 | libpthread.so.0) ;;
      *) fail "$program needs the shared library $lib" ;;
    esac
  done
  glibc=$($objdump -T "$program" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -Vu | tail -1)
  stated=$(sed -n 's/.*needs glibc \([0-9.]*\) or newer.*/\1/p' README.md | head -1)
  [ -n "$stated" ] || fail "the README states no glibc version (\"needs glibc X or newer\")"
  [ "$(printf '%s\n%s\n' "$glibc" "$stated" | sort -V | tail -1)" = "$stated" ] ||
    fail "$program needs glibc $glibc; the README states $stated"
  echo "release: $program needs glibc $glibc or newer and no shared C++ runtime (NEEDED: $(echo $needed))"
}

# linux_archive PROGRAM ARCH OUT [RUNNER...]: the tar.gz of one Linux program.
linux_archive() {
  local program=$1 arch=$2 out=$3 name=korvi-mcp-$version-linux-$2
  local strip=strip
  [ "$arch" = aarch64 ] && strip=aarch64-linux-gnu-strip
  rm -rf "${work:?}/$name"
  mkdir "$work/$name"
  cp --parents "${docs[@]}" "$work/$name/"
  $strip --remove-section=.comment -o "$work/$name/korvi-mcp" "$program"
  # The stand-in goes beside korvi-mcp on x86-64 (the arm64 build has none).
  local programs=(korvi-mcp)
  if [ "$arch" = x86_64 ]; then
    $strip --remove-section=.comment -o "$work/$name/korvi-devserver" "$(dirname "$program")/korvi-devserver"
    programs+=(korvi-devserver)
  fi
  tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
  if $checking; then
    rm -rf "$work/untar"
    mkdir "$work/untar"
    tar -C "$work/untar" -xzf "$out/$name.tar.gz"
    for f in "${docs[@]}" "${programs[@]}"; do
      [ -e "$work/untar/$name/$f" ] || fail "$name.tar.gz lacks $f"
    done
    initialize_check "$work/untar/$name/korvi-mcp" "${@:4}"
    echo "release: $name.tar.gz: the unpacked program answers initialize"
    if [ "$arch" = x86_64 ]; then
      devserver_check "$work/untar/$name/korvi-devserver"
      echo "release: $name.tar.gz: the unpacked korvi-devserver starts"
    fi
  fi
}

# --- Builds ------------------------------------------------------------------
build="build-release-gcc"
cmake --preset release-gcc >/dev/null
cmake --build --preset release-gcc -j "$jobs"
grep -q '^KORVI_STATIC_CXX_RUNTIME:BOOL=ON' $build/CMakeCache.txt || fail "$build does not link the C++ runtime statically"
glibc_check $build/korvi-mcp objdump ld-linux-x86-64.so.2

# Linux on arm64: korvi-mcp and the unit test programs that run quickly under
# qemu-user (the JSON layer with its UTF-8 check, the base types, the flags).
armbuild="build-arm64"
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
arm_tests=(json_test base_test flags_test)
cmake --preset linux-arm64 >/dev/null 2>&1 || cmake --preset linux-arm64
cmake --build --preset linux-arm64 -j "$jobs" --target korvi-mcp "${arm_tests[@]}"
glibc_check $armbuild/korvi-mcp aarch64-linux-gnu-objdump ld-linux-aarch64.so.1
for t in "${arm_tests[@]}"; do
  program=$PWD/$armbuild/tests/$t
  (cd "$work" && "${qemu[@]}" "$program" --gtest_brief=1 >"$work/$t.txt" 2>&1) || {
    cat "$work/$t.txt" >&2
    fail "the arm64 $t failed under qemu-user"
  }
  echo "release: arm64 $t under qemu-user: $(grep -o '[0-9]* tests\{0,1\} from [0-9]* test suites\{0,1\} ran' "$work/$t.txt")"
done

winbuild=""
if grep -q '"name": "windows"' CMakePresets.json; then
  winbuild=$(node -e 'const p=require("./CMakePresets.json").configurePresets.find(p=>p.name==="windows");
                      console.log(p.binaryDir.replace("${sourceDir}", process.cwd()))')
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target korvi-mcp korvi-devserver
  for exe in $winbuild/korvi-mcp.exe $winbuild/korvi-devserver.exe; do
    [ -f "$exe" ] || fail "the windows build made no $exe"
    win_dll_check "$exe"
  done
  wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
  [ -n "$wine" ] || fail "wine is missing: run scripts/setup.sh"
  export WINEPREFIX=$winbuild/wine-release WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
else
  echo "release: skipped the Windows zip and bundle: CMakePresets.json has no windows preset yet"
fi

# --- Release files -----------------------------------------------------------
# make_files OUT: every release file into OUT; the checks run when $checking.
make_files() {
  local out=$1
  linux_archive $build/korvi-mcp x86_64 "$out"
  bundle linux "$work/korvi-mcp-$version-linux-x86_64/korvi-mcp" "korvi-mcp-$version-linux-x86_64.mcpb" "$out"
  linux_archive $armbuild/korvi-mcp aarch64 "$out" "${qemu[@]}"
  if $checking; then
    scripts/package.sh $build "$out"
    scripts/package.sh $armbuild "$out"
  else
    PACKAGE_CHECKS=0 scripts/package.sh $build "$out" >/dev/null
    PACKAGE_CHECKS=0 scripts/package.sh $armbuild "$out" >/dev/null
  fi

  if [ -n "$winbuild" ]; then
    local windows=korvi-mcp-$version-windows-x86_64
    rm -rf "${work:?}/$windows"
    mkdir -p "$work/$windows/$windows"
    cp --parents "${docs[@]}" "$work/$windows/$windows/"
    # strip dates the PE header with SOURCE_DATE_EPOCH.
    for exe in korvi-mcp.exe korvi-devserver.exe; do
      x86_64-w64-mingw32-strip -o "$work/$windows/$windows/$exe" "$winbuild/$exe"
    done
    zipdir "$work/$windows" "$out/$windows.zip"
    if $checking; then
      rm -rf "$work/unzip"
      mkdir "$work/unzip"
      (cd "$work/unzip" && unzip -q "$out/$windows.zip")
      for f in "${docs[@]}" korvi-mcp.exe korvi-devserver.exe; do
        [ -e "$work/unzip/$windows/$f" ] || fail "$windows.zip lacks $f"
      done
      initialize_check "$work/unzip/$windows/korvi-mcp.exe" "$wine"
      echo "release: $windows.zip: korvi-mcp.exe answers initialize under wine"
      win_dll_check "$work/unzip/$windows/korvi-devserver.exe"
      devserver_check "$work/unzip/$windows/korvi-devserver.exe" "$wine"
      echo "release: $windows.zip: korvi-devserver.exe starts under wine"
    fi
    bundle win32 "$work/$windows/$windows/korvi-mcp.exe" "$windows.mcpb" "$out" "$wine"
  fi

  git archive --format=tar.gz --prefix="korvi-mcp-$version/" -o "$out/korvi-mcp-$version-source.tar.gz" HEAD
  (cd "$out" && LC_ALL=C sha256sum -- * >SHA256SUMS && sha256sum -c --quiet SHA256SUMS)
}

checking=true
make_files "$dist"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: note: the source archive holds the last commit; the working tree has changes beside it"
fi

if $check_reproducible; then
  # The programs linked again (the link is where a time stamp would enter),
  # every file made again a second later, and compared.
  sleep 2 # zip dates have a resolution of two seconds
  rm -f $build/korvi-mcp $build/korvi-devserver $armbuild/korvi-mcp
  cmake --build --preset release-gcc -j "$jobs" --target korvi-mcp korvi-devserver >/dev/null
  cmake --build --preset linux-arm64 -j "$jobs" --target korvi-mcp >/dev/null
  if [ -n "$winbuild" ]; then
    rm -f "$winbuild/korvi-mcp.exe" "$winbuild/korvi-devserver.exe"
    cmake --build --preset windows -j "$jobs" --target korvi-mcp korvi-devserver >/dev/null
  fi
  mkdir "$work/dist2"
  checking=false
  make_files "$work/dist2"
  differ=""
  for f in "$dist"/*; do
    cmp -s "$f" "$work/dist2/$(basename "$f")" || differ+=" $(basename "$f")"
  done
  [ "$(ls "$dist")" = "$(ls "$work/dist2")" ] || fail "the second run made other files: $(ls "$work/dist2" | tr '\n' ' ')"
  [ -z "$differ" ] || fail "made twice, these files differ:$differ (diffoscope shows where)"
  echo "release: reproducible: made twice, every file the same ($(ls "$dist" | wc -l) files)"
fi

echo "release: made in dist/:"
(cd "$dist" && ls -l --time-style=+ | awk 'NR > 1 {printf "  %10s  %s\n", $5, $NF}')
