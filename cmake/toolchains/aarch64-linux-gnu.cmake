# Cross build for 64-bit ARM Linux (Debian arm64) on a Debian host.
#
# Needs crossbuild-essential-arm64, the :arm64 development packages
# (libsystemd-dev, libprotobuf-c-dev, libgtest-dev) and qemu-user; the
# code generator (protoc-c) and dbus-daemon are the host's. scripts/cross
# installs all of it.
#
#   cmake -S . -B ../build-arm64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PEXOR_TARGET_TRIPLE aarch64-linux-gnu)
set(PEXOR_QEMU_NAME qemu-aarch64)

include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
