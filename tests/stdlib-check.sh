#!/bin/sh
# Checks that each program given links the C++ library named first (e.g.
# libc++.so) and not the other one (e.g. libstdc++.so): a build against
# libc++ must not pull in libstdc++ through a prebuilt library.
set -u
want=$1
refuse=$2
shift 2
status=0
for f in "$@"; do
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if ! echo "$needed" | grep -q "^$want"; then
    echo "$f does not link $want; it needs: $needed"
    status=1
  fi
  if echo "$needed" | grep -q "^$refuse"; then
    echo "$f links $refuse; it needs: $needed"
    status=1
  fi
done
exit $status
