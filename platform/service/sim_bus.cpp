/*
 * Starts a private dbus-daemon as a child process, learns the address it listens on, and formats
 * that address for a shell to evaluate. The chosen configuration path goes to start(), which
 * forks, execs the daemon and reads one line from a pipe whose write end the daemon inherits. The
 * child's pid is the state that start() and stop() share: it is set once the fork succeeds and
 * reset to -1 after the child is reaped. A failed start calls stop() itself, so no child is left
 * behind.
 */
#include "sim_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pexor::sim {

namespace {

// Resolves symlinks so that two paths can be compared as strings; an empty result means the path
// could not be resolved.
std::string real_path(const char *path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? resolved : "";
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// What the daemon said on standard error, for a start that failed.
std::string read_back(int fd) {
    std::string text;
    char buffer[1024];
    ssize_t n;
    // The daemon's standard error shares this descriptor's file offset, so its writes have left
    // the offset at the end of the text.
    lseek(fd, 0, SEEK_SET);
    while (text.size() < 4096 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

}  // namespace

std::string private_bus_config() {
    const std::string self = real_path("/proc/self/exe");
    const std::string built_in = real_path(PEXOR_SIM_BUILD_DIR);
    // Both sides must resolve; otherwise two failures would compare as equal empty strings.
    if (!self.empty() && !built_in.empty() && directory_of(self) == built_in)
        return PEXOR_SIM_TREE_BUS_CONFIG;
    return PEXOR_SIM_INSTALLED_BUS_CONFIG;
}

bool PrivateBus::start(const std::string &config, std::string *why) {
    if (access(config.c_str(), R_OK) != 0) {
        *why = "cannot read " + config + ": " + strerror(errno);
        return false;
    }
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) {
        *why = std::string("cannot start dbus-daemon: ") + strerror(errno);
        return false;
    }
    // The daemon's complaints are kept for a start that fails; once it runs
    // they are of no use to anyone (it warns about its descriptor limit).
    const int log = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const std::string config_arg = "--config-file=" + config;
    const std::string print_arg = "--print-address=" + std::to_string(address_pipe[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("cannot start dbus-daemon: ") + strerror(errno);
        close(address_pipe[0]);
        close(address_pipe[1]);
        if (log >= 0)
            close(log);
        return false;
    }
    if (pid == 0) {
        // Its own process group, so that the terminal's Ctrl-C is pexor-sim's
        // alone (it still needs the bus to unsubscribe); SIGTERM as soon as
        // pexor-sim is gone, even by SIGKILL.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the prctl call, no death signal will come; a changed parent
        // pid reveals that.
        if (getppid() != parent)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec: with SIGTERM still blocked, the daemon would ignore
        // stop(), which waits without a time limit.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);  // never the caller's: $(...) would wait for it
        dup2(log >= 0 ? log : null, STDERR_FILENO);
        // Both pipe ends are close-on-exec; only the write end is to survive into the daemon,
        // under the number already put in print_arg.
        fcntl(address_pipe[1], F_SETFD, 0);
        char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>(config_arg.c_str()),
                        const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"),
                        const_cast<char *>(print_arg.c_str()), nullptr};
        execvp(argv[0], argv);
        // Reached only when exec fails; the text lands in the log, from which the parent adds it
        // to `why`.
        const std::string text = std::string("cannot run dbus-daemon: ") + strerror(errno) + "\n";
        (void)!write(STDERR_FILENO, text.data(), text.size());
        _exit(127);
    }
    pid_ = pid;
    // With the parent's copy closed, a daemon that dies early gives end of file at once instead of
    // using up the full wait.
    close(address_pipe[1]);

    std::string line;
    // A fixed end point, so interrupted polls and partial reads do not extend the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{address_pipe[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        const ssize_t n = read(address_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(address_pipe[0]);
    const std::size_t newline = line.find('\n');
    if (newline == std::string::npos || newline == 0) {
        // Reaping the child first means its last messages are in the log before it is read.
        stop();
        const std::string said = log >= 0 ? read_back(log) : "";
        *why = "dbus-daemon gave no address" + (said.empty() ? std::string() : ": " + said);
        if (log >= 0)
            close(log);
        return false;
    }
    if (log >= 0)
        close(log);
    address_ = line.substr(0, newline);
    return true;
}

void PrivateBus::stop() {
    // Also protects kill(): a pid of -1 would signal every process it may, and 0 the caller's own
    // group.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string shell_exports(const std::string &address, pid_t pid) {
    std::string quoted = "'";
    for (char c : address) {
        // A quote closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return "DBUS_SYSTEM_BUS_ADDRESS=" + quoted + "; export DBUS_SYSTEM_BUS_ADDRESS; PEXOR_SIM_PID=" +
           std::to_string(pid) + "; export PEXOR_SIM_PID;\n";
}

}  // namespace pexor::sim
