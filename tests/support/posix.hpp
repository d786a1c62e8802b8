// Small POSIX pieces shared by the private bus and the subprocesses: waits
// with deadlines, and what a forked child does before exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pexor::test {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once (Linux releases it even on EINTR) and marks it -1.
void close_fd(int &fd);
// What is left of a deadline, never negative; as a poll(2) timeout.
std::chrono::milliseconds remaining(Clock::time_point deadline);
int poll_ms(std::chrono::milliseconds timeout);
pid_t waitpid_eintr(pid_t pid, int *status, int flags);
std::string read_text_file(const std::string &path);
// A fresh directory under $TMPDIR (or /tmp) named PREFIX-XXXXXX; empty on failure.
std::string make_temp_dir(const std::string &prefix);

// In a forked child, async-signal-safe only. No descriptor from `first` up
// survives exec; signal dispositions and the mask are the defaults; the
// child gets `signo` when its parent dies (and exits if it already has).
void close_from(unsigned first);
void reset_signals();
void die_with_parent(pid_t parent, int signo);
[[noreturn]] void child_fail(const char *what, const char *detail);

}  // namespace pexor::test
