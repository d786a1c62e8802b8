/*
 * Starts a throwaway dbus-daemon and makes it the system bus of the calling process. The
 * constructor writes a configuration into a fresh temporary directory, forks the daemon on it and
 * reads the listening address back through a pipe. Code that opens the system bus must run after
 * construction, which exports the address, and finish before destruction, which stops the daemon
 * and then deletes the directory.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef PEXOR_DBUS_DAEMON
#define PEXOR_DBUS_DAEMON "dbus-daemon"
#endif

namespace pexor::bench {
namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "private bus: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Anyone who reaches the socket may own any name and call anyone; descriptors
// pass, which unix sockets allow by default.
std::string config_for(const std::string &socket_path) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket_path +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"false\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pexor-bench-bus-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs the string's own writable
    // buffer; pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    dir_ = pattern;
    const std::string config_path = dir_ + "/bus.conf";
    {
        std::ofstream config(config_path);
        config << config_for(dir_ + "/system_bus_socket");
        if (!config)
            fail("writing the bus configuration");
    }

    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0)
        fail("pipe2");
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only the write end survives exec; the daemon prints the address there.
        fcntl(address_pipe[1], F_SETFD, 0);
        // Its complaints about descriptor limits it cannot raise are noise here.
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 2);
        const std::string print_address = "--print-address=" + std::to_string(address_pipe[1]);
        // --nofork keeps the daemon in this very process, so pid_ is the process the destructor
        // signals and reaps.
        execlp(PEXOR_DBUS_DAEMON, PEXOR_DBUS_DAEMON, "--config-file", config_path.c_str(), "--nofork",
               print_address.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, and the parent then sees end of file on the pipe.
        _exit(127);
    }
    pid_ = pid;
    // If the parent kept its write end, a child that died early would never produce end of file
    // and the read below would block forever.
    close(address_pipe[1]);

    // The daemon prints the address once it listens: read up to the newline.
    char buffer[512];
    size_t used = 0;
    while (used < sizeof buffer - 1) {
        const ssize_t n = read(address_pipe[0], buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
        if (std::memchr(buffer, '\n', used))
            break;
    }
    close(address_pipe[0]);
    buffer[used] = '\0';
    char *newline = std::strchr(buffer, '\n');
    if (!newline) {
        // End of file does not set errno, so fail() is given a value to print.
        errno = EPROTO;
        fail("dbus-daemon printed no address");
    }
    *newline = '\0';
    address_ = buffer;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // With an error code remove_all reports failures instead of throwing them out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace pexor::bench
