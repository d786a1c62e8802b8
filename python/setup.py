"""Builds pexor._pexor against an installed libpexor-subscriber (found with
pkg-config: set PKG_CONFIG_PATH for another prefix), with the project's
capture reader, subscription runner and events engine compiled in, the library's line texts and bus call guards
(lib/) and the service's bus names (generated from proto/ by its generator).
Offline, with Debian's setuptools and pybind11, in a venv (Debian 12's
Python is externally managed):

    python3 -m venv --system-site-packages ~/pexor-venv
    ~/pexor-venv/bin/pip install --no-build-isolation ./python
"""

import glob
import os
import shlex
import subprocess
import sys

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
# What the programs share: the capture format, the signal pieces, the
# subscription runner.
COMMON = os.path.relpath(os.path.join(HERE, "..", "common"), HERE)
# The events engine, built on the capture format.
EVENTS = os.path.relpath(os.path.join(HERE, "..", "events"), HERE)
# The library's internal headers the module reads: its line texts, the bus
# call guards.
LIB = os.path.relpath(os.path.join(HERE, "..", "lib"), HERE)
PROTO = os.path.join(HERE, "..", "proto")


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config"] + list(args) + ["libpexor-subscriber", "libsystemd"],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit("pkg-config cannot find libpexor-subscriber and libsystemd "
                         "(install libpexor-subscriber-dev and libsystemd-dev, or set PKG_CONFIG_PATH): %s" % error)
    return shlex.split(out)


def generate_bus_header(out_dir):
    """The service's bus interface header, from its one description, by
    the generator the CMake build runs."""
    descriptions = glob.glob(os.path.join(PROTO, "*.xml"))
    if len(descriptions) != 1:
        raise SystemExit("expected one bus interface description in %s, found %d" % (PROTO, len(descriptions)))
    os.makedirs(out_dir, exist_ok=True)
    command = [sys.executable, os.path.join(PROTO, "bus_interface.py"), descriptions[0],
               os.path.join(out_dir, "pexor_bus.hpp")]
    try:
        subprocess.run(command, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit("cannot generate the bus interface header: %s" % error)


class BuildWithBusHeader(build_ext):
    def build_extensions(self):
        out_dir = os.path.join(self.build_temp, "bus")
        generate_bus_header(out_dir)
        for extension in self.extensions:
            extension.include_dirs.append(out_dir)
        super().build_extensions()


cflags = pkg_config("--cflags")
libs = pkg_config("--libs")

setup(
    ext_modules=[
        Pybind11Extension(
            "pexor._pexor",
            sources=sorted(glob.glob(os.path.join("src", "*.cpp")))
            + [os.path.join(COMMON, "capture", f) for f in ("reader.cpp", "json_text.cpp")]
            + [os.path.join(COMMON, "subscription_runner.cpp")]
            + sorted(glob.glob(os.path.join(EVENTS, "*.cpp"))),
            include_dirs=[COMMON, EVENTS, LIB] + [f[2:] for f in cflags if f.startswith("-I")],
            extra_compile_args=[f for f in cflags if not f.startswith("-I")],
            library_dirs=[f[2:] for f in libs if f.startswith("-L")],
            libraries=[f[2:] for f in libs if f.startswith("-l")],
            cxx_std=20,
        )
    ],
    cmdclass={"build_ext": BuildWithBusHeader},
)
