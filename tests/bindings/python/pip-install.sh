#!/bin/sh
# `pip install .` of the Python module in a fresh virtual environment,
# without the network (the build tools from the system's site packages),
# against a build of libklumo; then the installed module opens nothing and
# says why in the bus's terms.
#   pip-install.sh PYTHON SOURCE-DIR LIBKLUMO-DIR WORK-DIR
set -eu
python=$1 src=$2 lib=$3 work=$4
rm -rf "$work"
"$python" -m venv --system-site-packages "$work"
cp -r "$src/bindings/python" "$work/src"
KLUMO_INCLUDE_DIR=$src/include KLUMO_LIBRARY_DIR=$lib \
  "$work/bin/pip" install --quiet --no-index --no-build-isolation "$work/src" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; exit 1; }
cd "$work"
KLUMO_SIM_SOCKET=$work/none.sock "$work/bin/python" -c '
import errno, klumo, klumo.aio
assert klumo.__file__.startswith(__import__("sys").prefix), klumo.__file__
try:
    klumo.Endpoint()
except klumo.Error as e:
    assert (e.code, e.name, e.errno) == (klumo.MSG_ERR, "MSG_ERR", errno.ENOENT), e
else:
    raise SystemExit("opened an endpoint with no bus")
'
ls "$work"/lib/python3*/site-packages/klumo/py.typed "$work"/lib/python3*/site-packages/klumo/_klumo.pyi >/dev/null
echo "pip-install: passed"
