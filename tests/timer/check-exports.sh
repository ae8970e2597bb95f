#!/bin/sh
# What the shared library offers and needs: its dynamic symbols are exactly
# the four wk_ functions, its soname carries the major version, and it needs
# nothing but the libraries named in the allowed pattern (the C library, and
# whatever the build adds on purpose).
#   check-exports.sh NM READELF LIBRARY SONAME NEEDED-PATTERN
set -eu
nm=$1 readelf=$2 lib=$3 soname=$4 allowed=$5
status=0

want="wk_create_timer
wk_del_timer
wk_set_timer
wk_stop_timer"
got=$("$nm" -D --defined-only "$lib" | awk '{ print $NF }' | sort)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from the four wk_ functions:" >&2
  echo "$got" >&2
  status=1
fi

dynamic=$("$readelf" -d "$lib")
got_soname=$(echo "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$got_soname" != "$soname" ]; then
  echo "soname is '$got_soname', want '$soname'" >&2
  status=1
fi

needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
echo "$needed" | grep -q '^libc\.so\.' || { echo "does not need the C library" >&2; status=1; }
extra=$(echo "$needed" | grep -Ev "^($allowed)\$" || true)
if [ -n "$extra" ]; then
  echo "needs more than it may:" >&2
  echo "$extra" >&2
  status=1
fi
exit $status
