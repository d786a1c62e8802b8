/*
 * Runs one dbus-daemon per process and points DBUS_SYSTEM_BUS_ADDRESS at it. Starting fills a
 * configuration template in a fresh directory, forks the daemon and reads its address from a pipe.
 * The address, directory and pid live in one shared record, from which stopping ends the daemon
 * and deletes the directory. The scope classes tie the bus, or a replaced address, to an object's
 * lifetime.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "posix.hpp"

extern char **environ;

namespace pexor::test {

using namespace std::chrono_literals;

namespace {

struct PrivateBus {
    std::string address;
    std::string dir;
    pid_t pid = -1;
};

PrivateBus &private_bus() {
    // Built on first use, so it is ready whenever the first caller comes.
    static PrivateBus bus;
    return bus;
}

}  // namespace

const std::string &bus_address() { return private_bus().address; }

std::string start_private_bus() {
    PrivateBus &bus = private_bus();
    // A second start while the daemon runs succeeds and changes nothing.
    if (bus.pid > 0)
        return {};

    // Recorded before the steps that can fail, so stop_private_bus can remove the directory even
    // when no daemon was started.
    bus.dir = make_temp_dir("pexor-bus");
    if (bus.dir.empty())
        return std::string("mkdtemp: ") + std::strerror(errno);

    std::string config = read_text_file(PEXOR_BUS_CONF_IN);
    const std::string marker = "@SOCKET@";
    const std::string socket_path = bus.dir + "/bus";
    auto at = config.find(marker);
    if (at == std::string::npos)
        return std::string(PEXOR_BUS_CONF_IN) + " has no @SOCKET@";
    // The search resumes behind the inserted path, so text within that path is never replaced
    // again.
    for (; at != std::string::npos; at = config.find(marker, at + socket_path.size()))
        config.replace(at, marker.size(), socket_path);
    const std::string config_path = bus.dir + "/bus.conf";
    {
        std::ofstream out(config_path, std::ios::binary);
        out << config;
        // Flushing here brings a write error to light before the fork, and the block closes the
        // file before the daemon reads it.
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
    // Descriptor 3 has to agree with the dup2 onto 3 and with close_from(4) in the child.
    const std::string print_arg = "--print-address=3";
    // Taken before the fork: the child compares it with getppid to notice that its parent has
    // already died.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        // The two close calls may change errno, so the reason for the failed fork is kept first.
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
        child_fail("exec failed: ", daemon.c_str());
    }
    // Set at once, so that the failure path below can stop the daemon. Closing the parent's write
    // end lets read report end of file if the daemon exits early, instead of waiting out the
    // deadline.
    bus.pid = pid;
    ::close(address_pipe[1]);

    // The daemon writes its address once it listens; read up to the newline.
    std::string line;
    const auto deadline = Clock::now() + 10s;
    int fd = address_pipe[0];
    // The address may arrive in pieces, so they are joined until a newline shows up. Timeout,
    // error and end of file leave the loop without one.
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
        // The log must be read before stop_private_bus deletes the directory that holds it.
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
        // Zero means the daemon is still running, so it is asked again every 10 ms for up to 5 s.
        // Once it is reaped, or waitpid fails, the loop ends.
        while ((r = waitpid_eintr(bus.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            ::poll(nullptr, 0, 10);
        if (r == 0) {
            ::kill(bus.pid, SIGKILL);
            // After SIGKILL a blocking wait is enough, and it leaves no zombie behind.
            waitpid_eintr(bus.pid, &status, 0);
        }
        bus.pid = -1;
    }
    if (!bus.dir.empty()) {
        // Passing an error code keeps remove_all from throwing on a file system error, as this
        // also runs from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(bus.dir, ignored);
        bus.dir.clear();
    }
    bus.address.clear();
}

PrivateBusScope::PrivateBusScope() {
    const std::string failure = start_private_bus();
    if (!failure.empty()) {
        std::fprintf(stderr, "private bus: %s\n", failure.c_str());
        std::abort();
    }
}

PrivateBusScope::~PrivateBusScope() { stop_private_bus(); }

ScopedBusAddress::ScopedBusAddress(const std::string &address) {
    if (const char *current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        // Copied before setenv, which may invalidate the pointer from getenv. The flag tells a
        // variable that was set but empty from one that was not set, so the destructor can restore
        // either.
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

}  // namespace pexor::test
