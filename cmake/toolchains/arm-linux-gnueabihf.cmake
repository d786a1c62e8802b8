# Cross build for 32-bit ARM Linux, hard-float (Debian armhf) on a Debian host.
#
# Needs crossbuild-essential-armhf, the :armhf development packages
# (libsystemd-dev, libprotobuf-c-dev, libgtest-dev) and qemu-user; the
# code generator (protoc-c) and dbus-daemon are the host's. scripts/cross
# installs all of it.
#
#   cmake -S . -B ../build-armhf \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake

set(CMAKE_SYSTEM_PROCESSOR arm)
set(PEXOR_TARGET_TRIPLE arm-linux-gnueabihf)
set(PEXOR_QEMU_NAME qemu-arm)

include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# 64-bit file offsets on this 32-bit target. Without them readdir() fails
# with EOVERFLOW under qemu-user on a 64-bit host kernel, which hands out
# 64-bit directory cookies (ext4 does), and large files or inode numbers
# fail the same way on devices.
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
