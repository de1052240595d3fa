#!/usr/bin/env bash
# Makes the Debian packages from a build folder as Debian's own tools do, then
# checks them:
#   korvi-mcp        /usr/bin/korvi-mcp, its manual page, the README (with the
#                    picture it shows), the example configuration
#   korvi-devserver  /usr/bin/korvi-devserver, its manual page and README
#                    (when the build has it; the arm64 build does not)
# The tree of each is what `cmake --install --component` lays out, stripped;
# then, as debhelper would: manual pages and changelogs compressed with
# gzip -9n, documents over 4 KiB too, the copyright file in Debian's format
# (packaging/deb/copyright), changelog.Debian.gz from packaging/deb/changelog
# (whose top entry gives the version), md5sums, the control file from
# packaging/deb/control through dpkg-shlibdeps and dpkg-gencontrol (the
# Maintainer from the build's KORVI_MAINTAINER), every file dated
# SOURCE_DATE_EPOCH (default: the last commit's time), and dpkg-deb with root
# as owner, so that the same build gives the same bytes.
#
#   scripts/package.sh [BUILD [OUT]]   BUILD default build-release-gcc, OUT
#                                      default BUILD; prints each .deb made
#
# Checks: the packages unpacked into a temporary root; korvi-mcp -h and one
# MCP initialize exchange (under qemu-user for arm64), korvi-devserver -h;
# every flag of korvi-mcp's usage in its manual page; korvi-mcp's Depends
# names no library of the stand-in (SQLite, OpenSSL, cpp-httplib); lintian,
# when installed, reports no error. PACKAGE_CHECKS=0 makes the packages only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-release-gcc}" && pwd)
out=$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)
fail() {
  echo "package: $*" >&2
  exit 1
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
version=$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)
[ "${version%-*}" = "$(cache CMAKE_PROJECT_VERSION)" ] ||
  fail "packaging/deb/changelog is at $version; the project at $(cache CMAKE_PROJECT_VERSION): add an entry"
maintainer=$(cache KORVI_MAINTAINER)
[ -n "$maintainer" ] || fail "$build has no KORVI_MAINTAINER"
# The Debian architecture of the programs built.
case $(readelf -h "$build/korvi-mcp" | sed -n 's/^ *Machine: *//p') in
  *X86-64) arch=amd64 ;;
  AArch64) arch=arm64 ;;
  *) fail "$build/korvi-mcp is for no architecture this script knows" ;;
esac
runner=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  runner=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
  [ "$arch" = arm64 ] || fail "no way to run $arch programs here"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's tools read debian/control and debian/changelog of the folder they
# run in.
mkdir "$work/debian"
cp packaging/deb/control packaging/deb/changelog "$work/debian/"

packages=(korvi-mcp)
[ -x "$build/korvi-devserver" ] && packages+=(korvi-devserver)
debs=()
for pkg in "${packages[@]}"; do
  root=$work/$pkg
  DESTDIR=$root cmake --install "$build" --prefix /usr --component "$pkg" --strip >/dev/null
  # As dh_strip does: no compiler version notes either.
  "$(cache CMAKE_STRIP)" --remove-section=.comment "$root"/usr/bin/*
  doc=$root/usr/share/doc/$pkg
  [ -d "$doc" ] || fail "the $pkg component installs no documents"
  rm -f "$doc/LICENSE" # the copyright file carries it
  cp packaging/deb/copyright "$doc/copyright"
  gzip -9n -c packaging/deb/changelog >"$doc/changelog.Debian.gz"
  find "$root/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +
  find "$doc" -type f -size +4k ! -name '*.gz' ! -name '*.png' ! -name copyright -exec gzip -9n {} +

  (cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -T"debian/$pkg.substvars" "$pkg"/usr/bin/* \
    2>"$work/shlibdeps.txt") || {
    cat "$work/shlibdeps.txt" >&2
    fail "dpkg-shlibdeps failed for $pkg"
  }
  echo "korvi:Maintainer=$maintainer" >>"$work/debian/$pkg.substvars"
  mkdir -p "$root/DEBIAN"
  (cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  (cd "$work" && DEB_HOST_ARCH=$arch dpkg-gencontrol -p"$pkg" -P"$pkg" -T"debian/$pkg.substvars" \
    -f"debian/files" -DArchitecture="$arch")
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod go-w {} +
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  deb=$out/${pkg}_${version}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$deb" >/dev/null
  debs+=("$deb")
  echo "package: $deb"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
done

# --- Checks (PACKAGE_CHECKS=0: none) -------------------------------------------
[ "${PACKAGE_CHECKS:-1}" = 0 ] && exit 0
inst=$work/installed
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$inst"; done

mcp_deb=${debs[0]}
depends=$(dpkg-deb -f "$mcp_deb" Depends)
case $depends in
  *sqlite* | *ssl* | *httplib* | *libstdc++*) fail "korvi-mcp depends on a library it does not load: $depends" ;;
esac
[[ $depends == *libc6* && $depends == *libcurl4* ]] || fail "korvi-mcp's Depends lacks libc6 or libcurl4: $depends"

bin=$inst/usr/bin/korvi-mcp
"${runner[@]}" "$bin" -h 2>"$work/usage.txt" || fail "korvi-mcp -h failed"
grep -q '^Usage of .*korvi-mcp:' "$work/usage.txt" || {
  cat "$work/usage.txt" >&2
  fail "korvi-mcp -h printed no usage"
}
# Every flag of the usage is described in the manual page.
man=$(zcat "$inst/usr/share/man/man1/korvi-mcp.1.gz")
for flag in $(sed -n 's/^  -\([a-z-]*\).*/\1/p' "$work/usage.txt"); do
  grep -q "^\.BI\{0,1\} \\\\-${flag//-/\\\\-}\\b" <<<"$man" ||
    fail "the manual page (packaging/man/korvi-mcp.1) does not describe -$flag"
done
for f in usr/share/doc/korvi-mcp/copyright usr/share/doc/korvi-mcp/changelog.Debian.gz \
  usr/share/doc/korvi-mcp/korvi-mcp.example.json; do
  [ -e "$inst/$f" ] || fail "$f is missing"
done
readme=$(ls "$inst"/usr/share/doc/korvi-mcp/README.md*)
# The pictures the README shows lie beside it as it names them.
for image in $(zcat -f "$readme" | grep -o '!\[[^]]*\]([^)]*)' | sed 's/.*(\(.*\))/\1/' | grep -v '://' || true); do
  [ -f "$inst/usr/share/doc/korvi-mcp/$image" ] || fail "the README shows $image, which the package lacks"
done

mkdir "$work/run"
request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"package-check","version":"1"}}}'
reply=$(cd "$work/run" && printf '%s\n' "$request" | timeout 60 "${runner[@]}" "$bin" -login=false 2>"$work/stderr.txt") || {
  cat "$work/stderr.txt" >&2
  fail "korvi-mcp failed"
}
for want in '"id":1' '"result"' '"protocolVersion"' '"serverInfo"'; do
  [[ $reply == *$want* ]] || fail "the reply to initialize lacks $want: $reply"
done
echo "package: the installed korvi-mcp ($arch) answers initialize"

if [ -x "$inst/usr/bin/korvi-devserver" ]; then
  "$inst/usr/bin/korvi-devserver" -h >"$work/usage.txt" 2>&1 || fail "korvi-devserver -h failed"
  grep -q 'korvi-devserver' "$work/usage.txt" || fail "korvi-devserver -h printed no usage"
  echo "package: the installed korvi-devserver prints its usage"
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 || {
    cat "$work/lintian.txt" >&2
    fail "lintian found errors"
  }
  grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/  lintian: /' || true
fi
