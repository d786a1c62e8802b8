"""Builds pexor._pexor against an installed libpexor-subscriber (found with
pkg-config: set PKG_CONFIG_PATH for another prefix), with the project's
capture reader compiled in. Offline, with Debian's setuptools and pybind11,
in a venv (Debian 12's Python is externally managed):

    python3 -m venv --system-site-packages ~/pexor-venv
    ~/pexor-venv/bin/pip install --no-build-isolation ./python
"""

import os
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
# What the programs share: the capture format and the signal pieces.
COMMON = os.path.relpath(os.path.join(HERE, "..", "common"), HERE)


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config"] + list(args) + ["libpexor-subscriber", "libsystemd"],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit("pkg-config cannot find libpexor-subscriber and libsystemd "
                         "(install libpexor-subscriber-dev and libsystemd-dev, or set PKG_CONFIG_PATH): %s" % error)
    return shlex.split(out)


cflags = pkg_config("--cflags")
libs = pkg_config("--libs")

setup(
    ext_modules=[
        Pybind11Extension(
            "pexor._pexor",
            sources=["src/module.cpp"] + [os.path.join(COMMON, "capture", f) for f in ("reader.cpp", "json_text.cpp")],
            include_dirs=[COMMON] + [f[2:] for f in cflags if f.startswith("-I")],
            extra_compile_args=[f for f in cflags if not f.startswith("-I")],
            library_dirs=[f[2:] for f in libs if f.startswith("-L")],
            libraries=[f[2:] for f in libs if f.startswith("-l")],
            cxx_std=20,
        )
    ],
)
