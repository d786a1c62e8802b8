# Shared part of the Debian multiarch toolchain files: the including file
# sets CMAKE_SYSTEM_PROCESSOR, PEXOR_TARGET_TRIPLE and PEXOR_QEMU_NAME first.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PEXOR_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PEXOR_TARGET_TRIPLE}-g++)
# Debian multiarch: target libraries, CMake packages and pkg-config files
# live in /usr/lib/<triple>/ beside the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${PEXOR_TARGET_TRIPLE})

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
