"""The C extension of klumo, built against libklumo.

libklumo is found with pkg-config (an installed libklumo-dev, or
PKG_CONFIG_PATH pointing at an install of the tree), or at
KLUMO_INCLUDE_DIR and KLUMO_LIBRARY_DIR (e.g. a build of the tree:
KLUMO_INCLUDE_DIR=include KLUMO_LIBRARY_DIR=build/default/userspace).
"""

import os
import shlex
import subprocess

from setuptools import Extension, setup


def libklumo():
    inc = os.environ.get("KLUMO_INCLUDE_DIR")
    lib = os.environ.get("KLUMO_LIBRARY_DIR")
    if inc or lib:
        return {
            "include_dirs": [inc] if inc else [],
            "library_dirs": [lib] if lib else [],
            "runtime_library_dirs": [lib] if lib else [],
            "libraries": ["klumo"],
        }
    try:
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "klumo"],
            check=True, capture_output=True, text=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(
            "klumo: libklumo not found: install libklumo-dev, or set "
            "KLUMO_INCLUDE_DIR and KLUMO_LIBRARY_DIR"
        ) from e
    cfg = {"include_dirs": [], "library_dirs": [], "libraries": []}
    for f in shlex.split(flags):
        for prefix, key in (("-I", "include_dirs"), ("-L", "library_dirs"), ("-l", "libraries")):
            if f.startswith(prefix):
                cfg[key].append(f[2:])
    return cfg


setup(
    ext_modules=[
        Extension(
            "klumo._klumo",
            ["klumo/_klumo.c"],
            define_macros=[("Py_LIMITED_API", "0x030B0000")],
            py_limited_api=True,
            **libklumo(),
        )
    ],
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
