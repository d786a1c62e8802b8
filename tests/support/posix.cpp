/*
 * Supplies descriptor, deadline and temporary-directory helpers, and the steps a forked child
 * takes before exec. A caller's loop passes its fixed deadline through remaining and poll_ms on
 * each pass, so interruptions do not extend the wait.
 */
#include "posix.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pexor::test {

void close_fd(int &fd) {
    if (fd >= 0) {
        // Linux releases the descriptor even when close reports EINTR; never retry.
        ::close(fd);
        fd = -1;
    }
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

int poll_ms(std::chrono::milliseconds timeout) {
    // Capped so that the count fits an int: 90,000 ms gives 60,000, and the caller has to poll
    // again for the rest.
    return static_cast<int>(std::min<long long>(timeout.count(), 60'000));
}

pid_t waitpid_eintr(pid_t pid, int *status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

std::string read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string make_temp_dir(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

void close_from(unsigned first) {
    if (::close_range(first, ~0U, 0) == 0)
        return;
    for (int fd = static_cast<int>(first); fd < 4096; ++fd)
        ::close(fd);
}

void reset_signals() {
    // Ignored signals and the blocked mask survive exec, hence both resets. SIGKILL and SIGSTOP
    // merely refuse the change.
    for (int signo = 1; signo < NSIG; ++signo)
        ::signal(signo, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void die_with_parent(pid_t parent, int signo) {
    ::prctl(PR_SET_PDEATHSIG, signo);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // reveals it.
    if (::getppid() != parent)
        ::_exit(127);
}

void child_fail(const char *what, const char *detail) {
    auto put = [](const char *text) { [[maybe_unused]] auto n = ::write(2, text, std::strlen(text)); };
    put(what);
    put(detail);
    put("\n");
    ::_exit(127);
}

}  // namespace pexor::test
