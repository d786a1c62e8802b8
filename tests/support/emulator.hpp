// Cross builds run the tests, and the target programs they start, under
// qemu-user (CMAKE_CROSSCOMPILING_EMULATOR; see tests/CMakeLists.txt).
#pragma once

#include <string>
#include <vector>

#include <sys/syscall.h>

namespace pexor::test {

#ifdef PEXOR_TEST_EMULATOR
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// System call numbers as /proc/PID/syscall shows them for this build's
// threads and programs: under qemu-user, the host's numbers.
#ifdef PEXOR_TEST_EMULATOR
inline constexpr long kSysWrite = PEXOR_TEST_HOST_SYS_write;
inline constexpr long kSysRecvfrom = PEXOR_TEST_HOST_SYS_recvfrom;
inline constexpr long kSysPpoll = PEXOR_TEST_HOST_SYS_ppoll;
#else
inline constexpr long kSysWrite = SYS_write;
inline constexpr long kSysRecvfrom = SYS_recvfrom;
inline constexpr long kSysPpoll = SYS_ppoll;
#endif

// qemu-user cannot exec a target program by itself (there is no binfmt_misc
// handler for it). When `program` is one, the command becomes EMULATOR [-E
// LD_*=...] -0 ARGV0 PROGRAM ARGS..., the LD_* entries of `env` move to the
// emulator's command line, and `program` becomes the emulator. Host programs
// (sh, dbus-daemon) and native builds are left as they are.
void wrap_for_emulator(std::string &program, std::vector<std::string> &argv, std::vector<std::string> &env);

}  // namespace pexor::test
