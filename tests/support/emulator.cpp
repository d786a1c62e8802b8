#include "emulator.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace pexor::test {

#ifdef PEXOR_TEST_EMULATOR
namespace {

#if defined(__aarch64__)
constexpr unsigned kTargetMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kTargetMachine = EM_ARM;
#else
#error "PEXOR_TEST_EMULATOR is for aarch64 and arm builds"
#endif

bool is_target_program(const std::string &path) {
    unsigned char header[EI_NIDENT + 4];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return false;
    // e_machine follows e_ident and e_type; both targets are little-endian.
    const unsigned machine = header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8);
    return machine == kTargetMachine;
}

}  // namespace

void wrap_for_emulator(std::string &program, std::vector<std::string> &argv, std::vector<std::string> &env) {
    if (!is_target_program(program))
        return;
    std::vector<std::string> wrapped = {PEXOR_TEST_EMULATOR};
    // The host's dynamic loader starts the emulator and would act on LD_*
    // itself (and complain about a target LD_PRELOAD): the emulator hands
    // them to the target program instead (qemu splits an -E argument at
    // commas; LD_* values hold none).
    std::vector<std::string> kept;
    for (auto &entry : env) {
        if (entry.rfind("LD_", 0) == 0) {
            wrapped.push_back("-E");
            wrapped.push_back(std::move(entry));
        } else {
            kept.push_back(std::move(entry));
        }
    }
    env = std::move(kept);
    wrapped.push_back("-0");
    wrapped.push_back(argv[0]);
    wrapped.push_back(program);
    wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
    argv = std::move(wrapped);
    program = PEXOR_TEST_EMULATOR;
}
#else
void wrap_for_emulator(std::string &, std::vector<std::string> &, std::vector<std::string> &) {}
#endif

}  // namespace pexor::test
