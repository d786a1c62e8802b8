// What /proc tells of a process or thread: the system call it sleeps in,
// and whether it catches a signal yet.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "emulator.hpp"

namespace pexor::test {

// The system call a thread is in, from /proc/PID/task/TID/syscall (TID 0:
// the process's main thread). Under qemu-user, the host's call (see
// emulator.hpp for the numbers).
struct Syscall {
    bool readable = false;       // false: the file could not be read
    long number = -1;            // -1: running in user space (or unreadable)
    unsigned long first_arg = 0;
};

inline Syscall current_syscall(pid_t pid, pid_t tid = 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid ? tid : pid) + "/syscall");
    std::string number, arg;
    Syscall s;
    if (!(in >> number))
        return s;
    s.readable = true;
    if (number == "running")
        return s;
    s.number = std::strtol(number.c_str(), nullptr, 10);
    if (in >> arg)
        s.first_arg = std::strtoul(arg.c_str(), nullptr, 16);
    return s;
}

// True when some thread of `pid` sleeps in system call `number` now.
inline bool some_thread_in(pid_t pid, long number) {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (current_syscall(pid, std::stoi(task.path().filename().string())).number == number)
            return true;
    }
    return false;
}

// True once every thread of `pid` is stopped (state T in
// /proc/PID/task/TID/stat), within the timeout: SIGSTOP takes effect
// asynchronously, and a thread that runs on may still answer a call.
inline bool wait_until_stopped(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true, any = false;
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto paren = stat.rfind(')');
            any = true;
            if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'T')
                all = false;
        }
        if (any && all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// True once the process has sat in the same blocking call (`accept` decides)
// on two readings 20 ms apart, within the timeout.
template <typename Accept>
bool wait_until_blocked(pid_t pid, Accept accept, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int stable = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        stable = accept(current_syscall(pid)) ? stable + 1 : 0;
        if (stable >= 2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// True once the process catches `signo` (its handlers are installed).
inline bool wait_until_catching(pid_t pid, int signo, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (kEmulated) {
        // qemu-user catches every signal itself from its start on, so SigCgt
        // tells nothing of the program's handlers. The client installs them
        // first thing in main, before it opens its first socket (the bus).
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code link_ec;
                if (std::filesystem::read_symlink(fd.path(), link_ec).string().rfind("socket:", 0) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
                if (mask & (1ULL << (signo - 1)))
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace pexor::test
