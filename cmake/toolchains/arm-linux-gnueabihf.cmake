# Cross build for 32-bit ARM Linux, hard-float (Debian armhf) on a Debian host.
#
# Needs crossbuild-essential-armhf, the :armhf development packages
# (libsystemd-dev, libprotobuf-c-dev, libgtest-dev) and qemu-user; the
# code generator (protoc-c) and dbus-daemon are the host's. scripts/cross
# installs all of it.
#
#   cmake -S . -B ../build-armhf \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PEXOR_TARGET_TRIPLE arm-linux-gnueabihf)
set(PEXOR_QEMU_NAME qemu-arm)

set(CMAKE_C_COMPILER ${PEXOR_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PEXOR_TARGET_TRIPLE}-g++)
# Debian multiarch: target libraries, CMake packages and pkg-config files
# live in /usr/lib/<triple>/ beside the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${PEXOR_TARGET_TRIPLE})

# 64-bit file offsets on this 32-bit target. Without them readdir() fails
# with EOVERFLOW under qemu-user on a 64-bit host kernel, which hands out
# 64-bit directory cookies (ext4 does), and large files or inode numbers
# fail the same way on devices.
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")

# Programs found with find_program (protoc-c, dbus-daemon) are the host's;
# libraries, headers and CMake packages are the target's, found through
# CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The host's pkg-config, reading the target's .pc files instead of the
# host's (the <triple>-pkg-config wrapper is not used). PKG_CONFIG_PATH and
# PKG_CONFIG_SYSROOT_DIR are left to the caller, e.g. for a staging directory.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PEXOR_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config CACHE FILEPATH "host pkg-config")

# Target programs (tests, and gtest_discover_tests at build time) run under
# qemu-user. No -L and no QEMU_LD_PREFIX: the target's dynamic loader and
# libraries come from the multiarch packages at their usual paths.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PEXOR_QEMU ${PEXOR_QEMU_NAME} PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
  if(PEXOR_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PEXOR_QEMU})
  else()
    message(WARNING "${PEXOR_QEMU_NAME} not found (package qemu-user): "
                    "the tests can be built but neither listed nor run")
  endif()
endif()
