#!/bin/sh
# Runs a Windows program under wine for ctest and the end-to-end suite: a
# wine prefix of the build's own (KORVI_WINEPREFIX, else wineprefix/ in the
# working directory's build folder), made once under a lock; mono and gecko
# are never fetched; wine's own diagnostics are off.
set -e
if [ -n "$KORVI_WINEPREFIX" ]; then
  prefix=$KORVI_WINEPREFIX
else
  # The program's folder is the build folder or one below it (tests/).
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$(cd "$(dirname "$1")" && pwd)
  prefix=$dir/wineprefix
fi
export WINEPREFIX="$prefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=${WINEDEBUG:--all}
# wine stores Windows names on the Linux disk in the locale's character set:
# without a UTF-8 locale a name such as 模板.tpl cannot be stored at all.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      server=$(dirname "$wine")/wineserver
      [ -x "$server" ] || server=wineserver
      "$server" -w || true
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
