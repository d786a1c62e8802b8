#include "subprocess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "emulator.hpp"
#include "posix.hpp"

extern char **environ;

namespace pexor::test {

namespace {

// Reads what is available into `sink` (at most 1 MiB, so a fast writer
// cannot hold the caller past its deadline); closes `fd` at end of file or on
// error.
void drain(int &fd, std::string &sink) {
    char buffer[65536];
    for (int round = 0; fd >= 0 && round < 16; ++round) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            close_fd(fd);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            close_fd(fd);
        }
    }
}

std::string find_program(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

}  // namespace


Subprocess::Subprocess(Options options) {
    if (options.argv.empty()) {
        std::fprintf(stderr, "Subprocess: empty argv\n");
        std::abort();
    }
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed (other threads may hold
    // the allocator's locks).
    std::string program = find_program(options.argv[0]);

    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name))
            env_strings.push_back(std::move(entry));
    }
    for (auto &[name, value] : options.env)
        env_strings.push_back(name + "=" + value);
    wrap_for_emulator(program, options.argv, env_strings);
    std::vector<char *> argv;
    for (auto &arg : options.argv)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        die_with_parent(parent, SIGKILL);
        reset_signals();
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            ::_exit(127);
        close_from(3);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            child_fail("chdir failed: ", options.cwd.c_str());
        for (int fd : options.closed)
            ::close(fd);
        if (options.run_as) {
            const gid_t gid = options.run_as->second;
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(options.run_as->first) != 0)
                child_fail("dropping privileges failed: ", program.c_str());
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail("exec failed: ", program.c_str());
    }
    pid_ = pid;
    // Close-on-exec by nature; -1 on kernels without it, where waits poll in slices.
    // Through syscall(2): some C libraries declare pidfd_open without C linkage.
    pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
}

Subprocess::~Subprocess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid_eintr(pid_, &wait_status_, 0);
        reaped_ = true;
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pid_fd_);
}

void Subprocess::pump(std::chrono::milliseconds max_wait) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_fd_ >= 0)
        fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0)
        fds[n++] = {err_fd_, POLLIN, 0};
    if (pid_fd_ >= 0 && !reaped_)
        fds[n++] = {pid_fd_, POLLIN, 0};
    // With both pipes closed this still waits, so callers polling for the
    // process's end do not spin.
    int r = ::poll(n ? fds : nullptr, n, poll_ms(max_wait));
    if (r < 0 && errno != EINTR) {
        std::perror("poll");
        std::abort();
    }
    drain(out_fd_, out_);
    drain(err_fd_, err_);
}

namespace {

// Slices of a wait: without a pidfd, an exit that leaves the pipes open (a
// descendant holds them) is noticed only by asking waitpid again.
constexpr std::chrono::milliseconds kSlice = 50ms;

}  // namespace

bool Subprocess::wait_for_text(const std::string &text, bool on_stdout, std::chrono::milliseconds timeout) {
    const std::string &collected = on_stdout ? out_ : err_;
    const int &fd = on_stdout ? out_fd_ : err_fd_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pump(0ms);
        if (collected.find(text) != std::string::npos)
            return true;
        if (fd < 0 || Clock::now() >= deadline)
            return false;
        if (!reaped_ && waitpid_eintr(pid_, &wait_status_, WNOHANG) == pid_)
            reaped_ = true;
        if (reaped_) {
            // Everything the process wrote is in the pipe by now.
            pump(0ms);
            return collected.find(text) != std::string::npos;
        }
        pump(std::min(kSlice, remaining(deadline)));
    }
}

bool Subprocess::wait_for_stdout(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for_text(text, true, timeout);
}

bool Subprocess::wait_for_stderr(const std::string &text, std::chrono::milliseconds timeout) {
    return wait_for_text(text, false, timeout);
}

void Subprocess::close_stdout() {
    pump(0ms);
    close_fd(out_fd_);
}

void Subprocess::send_signal(int signo) {
    if (!reaped_ && pid_ > 0)
        ::kill(pid_, signo);
}

ProcessResult Subprocess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    result.timed_out = timed_out_;
    const auto deadline = Clock::now() + timeout;
    while (!reaped_) {
        if (waitpid_eintr(pid_, &wait_status_, WNOHANG) == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid_eintr(pid_, &wait_status_, 0);
            reaped_ = true;
            timed_out_ = result.timed_out = true;
            break;
        }
        pump(std::min(kSlice, remaining(deadline)));
    }
    // The process is gone; take what is left in the pipes. A descendant that
    // still holds them open gets a short grace, not the whole timeout.
    const auto drain_deadline = Clock::now() + std::min<std::chrono::milliseconds>(remaining(deadline), 2s);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline)
        pump(std::min(kSlice, remaining(drain_deadline)));
    pump(0ms);
    close_fd(out_fd_);
    close_fd(err_fd_);

    if (WIFEXITED(wait_status_)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(wait_status_);
    } else if (WIFSIGNALED(wait_status_)) {
        result.term_signal = WTERMSIG(wait_status_);
    }
    result.out = out_;
    result.err = err_;
    return result;
}

std::string Subprocess::out_so_far() {
    pump(0ms);
    return out_;
}

std::string Subprocess::err_so_far() {
    pump(0ms);
    return err_;
}

}  // namespace pexor::test
