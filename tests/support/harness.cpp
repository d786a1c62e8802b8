#include "harness.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern char **environ;

namespace pexor::test {

namespace {

using Clock = std::chrono::steady_clock;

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
    return static_cast<int>(std::min<long long>(timeout.count(), 60'000));
}

pid_t waitpid_eintr(pid_t pid, int *status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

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

// In a forked child: no descriptor from `first` up survives into the new
// program, whatever the test process had open without O_CLOEXEC.
void close_from(unsigned first) {
    if (::close_range(first, ~0U, 0) == 0)
        return;
    for (int fd = static_cast<int>(first); fd < 4096; ++fd)
        ::close(fd);
}

// In a forked child: undo what the test process may have set that would
// otherwise survive exec (ignored signals, blocked signals).
void reset_signals() {
    for (int signo = 1; signo < NSIG; ++signo)
        ::signal(signo, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child: die with the parent, and catch the parent having died
// between fork and prctl.
void die_with_parent(pid_t parent, int signo) {
    ::prctl(PR_SET_PDEATHSIG, signo);
    if (::getppid() != parent)
        ::_exit(127);
}

void child_fail(const char *what, const std::string &detail) {
    // Only async-signal-safe calls between fork and exec.
    auto put = [](const char *text) { [[maybe_unused]] auto n = ::write(2, text, std::strlen(text)); };
    put(what);
    put(detail.c_str());
    put("\n");
    ::_exit(127);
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

#ifdef PEXOR_TEST_EMULATOR
// Cross builds run the tests under qemu-user, which cannot exec a program
// built for the target by itself (there is no binfmt_misc handler for it).
// Such a program is run as EMULATOR -0 ARGV0 PROGRAM ARGS...; host programs
// (sh, dbus-daemon) are exec'd as they are.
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
#endif

// --- the private bus ---

struct PrivateBus {
    std::string address;
    std::string dir;
    pid_t pid = -1;
};

PrivateBus &private_bus() {
    static PrivateBus bus;
    return bus;
}

std::string read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

const std::string &bus_address() { return private_bus().address; }

std::string start_private_bus() {
    PrivateBus &bus = private_bus();
    if (bus.pid > 0)
        return {};

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pexor-bus-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return "mkdtemp " + pattern + ": " + std::strerror(errno);
    bus.dir = pattern;

    std::string config = read_text_file(std::string(PEXOR_DATA_DIR) + "/bus.conf.in");
    const std::string marker = "@SOCKET@";
    const std::string socket_path = bus.dir + "/bus";
    auto at = config.find(marker);
    if (at == std::string::npos)
        return "tests/data/bus.conf.in has no @SOCKET@";
    for (; at != std::string::npos; at = config.find(marker, at + socket_path.size()))
        config.replace(at, marker.size(), socket_path);
    const std::string config_path = bus.dir + "/bus.conf";
    {
        std::ofstream out(config_path, std::ios::binary);
        out << config;
        if (!out.flush())
            return "cannot write " + config_path;
    }
    // The daemon's own chatter (for example that it may not raise its
    // descriptor limit) goes to a log, shown only when it fails to start.
    const std::string log_path = bus.dir + "/daemon.log";

    int address_pipe[2];
    if (::pipe2(address_pipe, O_CLOEXEC) != 0)
        return std::string("pipe2: ") + std::strerror(errno);

    const std::string daemon = PEXOR_DBUS_DAEMON;
    const std::string config_arg = "--config-file=" + config_path;
    const std::string print_arg = "--print-address=3";
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        ::close(address_pipe[0]);
        ::close(address_pipe[1]);
        return std::string("fork: ") + std::strerror(saved);
    }
    if (pid == 0) {
        // SIGTERM, not SIGKILL: the daemon then removes its socket itself.
        die_with_parent(parent, SIGTERM);
        reset_signals();
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (null_fd < 0 || log_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
            ::dup2(log_fd, 2) < 0 || ::dup2(address_pipe[1], 3) < 0)
            ::_exit(127);
        close_from(4);
        char *argv[] = {const_cast<char *>(daemon.c_str()), const_cast<char *>(config_arg.c_str()),
                        const_cast<char *>("--nofork"), const_cast<char *>(print_arg.c_str()), nullptr};
        ::execve(argv[0], argv, environ);
        child_fail("exec failed: ", daemon);
    }
    bus.pid = pid;
    ::close(address_pipe[1]);

    // The daemon writes its address once it listens; read up to the newline.
    std::string line;
    const auto deadline = Clock::now() + 10s;
    int fd = address_pipe[0];
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(remaining(deadline)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto newline = line.find('\n');
    if (newline == std::string::npos || newline == 0) {
        std::string why = "dbus-daemon gave no address within 10 s: " + read_text_file(log_path);
        stop_private_bus();
        return why;
    }
    // The daemon has read its configuration and opened its log: should this
    // process be killed, only the (empty) directory is left behind.
    ::unlink(config_path.c_str());
    ::unlink(log_path.c_str());
    bus.address = line.substr(0, newline);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    return {};
}

void stop_private_bus() {
    PrivateBus &bus = private_bus();
    if (bus.pid > 0) {
        ::kill(bus.pid, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 5s;
        pid_t r;
        while ((r = waitpid_eintr(bus.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            ::poll(nullptr, 0, 10);
        if (r == 0) {
            ::kill(bus.pid, SIGKILL);
            waitpid_eintr(bus.pid, &status, 0);
        }
        bus.pid = -1;
    }
    if (!bus.dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(bus.dir, ignored);
        bus.dir.clear();
    }
    bus.address.clear();
}

// --- ScopedBusAddress ---

ScopedBusAddress::ScopedBusAddress(const std::string &address) {
    if (const char *current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        saved_ = current;
        was_set_ = true;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

ScopedBusAddress::~ScopedBusAddress() {
    if (was_set_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// --- StdCapture ---

namespace {

int capture_file() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pexor-capture-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        std::perror("mkostemp");
        std::abort();
    }
    ::unlink(pattern.c_str());
    return fd;
}

void redirect(int from, int to) {
    while (::dup2(from, to) < 0) {
        if (errno != EINTR) {
            std::perror("dup2");
            std::abort();
        }
    }
}

std::string read_whole(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

void flush_stdio() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

StdCapture::StdCapture() {
    flush_stdio();
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_out_ < 0 || saved_err_ < 0) {
        std::perror("fcntl F_DUPFD_CLOEXEC");
        std::abort();
    }
    file_out_ = capture_file();
    file_err_ = capture_file();
    redirect(file_out_, 1);
    redirect(file_err_, 2);
}

StdCapture::~StdCapture() { stop(); }

void StdCapture::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    flush_stdio();
    redirect(saved_out_, 1);
    redirect(saved_err_, 2);
    close_fd(saved_out_);
    close_fd(saved_err_);
    out_ = read_whole(file_out_);
    err_ = read_whole(file_err_);
    close_fd(file_out_);
    close_fd(file_err_);
}

const std::string &StdCapture::out() {
    stop();
    return out_;
}

const std::string &StdCapture::err() {
    stop();
    return err_;
}

// --- small helpers ---

std::size_t open_fd_count() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    std::size_t count = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking peer that stops reading fails the write instead of hanging it.
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = ::poll(&pfd, 1, 10'000);
            } while (r < 0 && errno == EINTR);
            if (r <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string frame(const std::string &payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out += payload;
    return out;
}

// --- Subprocess ---

Subprocess::Subprocess(Options options) {
    if (options.argv.empty()) {
        std::fprintf(stderr, "Subprocess: empty argv\n");
        std::abort();
    }
    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed (other threads may hold
    // the allocator's locks).
    std::string program = find_program(options.argv[0]);
    bool emulated = false;
#ifdef PEXOR_TEST_EMULATOR
    if (is_target_program(program)) {
        std::vector<std::string> wrapped = {PEXOR_TEST_EMULATOR, "-0", options.argv[0], program};
        wrapped.insert(wrapped.end(), options.argv.begin() + 1, options.argv.end());
        options.argv = std::move(wrapped);
        program = PEXOR_TEST_EMULATOR;
        emulated = true;
    }
#endif

    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!options.env.count(name))
            env_strings.push_back(std::move(entry));
    }
    for (auto &[name, value] : options.env)
        env_strings.push_back(name + "=" + value);
    if (emulated) {
        // The host's dynamic loader starts the emulator and would act on LD_*
        // itself (and complain about a target LD_PRELOAD): the emulator
        // hands them to the target program instead (qemu splits an -E
        // argument at commas; LD_* values hold none).
        std::vector<std::string> kept, passed;
        for (auto &entry : env_strings)
            (entry.rfind("LD_", 0) == 0 ? passed : kept).push_back(std::move(entry));
        env_strings = std::move(kept);
        std::vector<std::string> target_env;
        for (auto &entry : passed) {
            target_env.push_back("-E");
            target_env.push_back(std::move(entry));
        }
        options.argv.insert(options.argv.begin() + 1, target_env.begin(), target_env.end());
    }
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
            child_fail("chdir failed: ", options.cwd);
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail("exec failed: ", program);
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

// --- paths ---

std::string client_path() { return PEXOR_CLIENT_PATH; }
std::string sim_path() { return PEXOR_SIM_PATH; }
std::string logger_dir() { return PEXOR_LOGGER_DIR; }
std::string source_dir() { return PEXOR_SOURCE_DIR; }
std::string data_dir() { return PEXOR_DATA_DIR; }

}  // namespace pexor::test
