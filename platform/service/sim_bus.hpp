// pexor-sim's own bus (--private-bus): a dbus-daemon started with
// pexor-sim's private bus configuration, which ends when pexor-sim ends,
// however pexor-sim ends.
#pragma once

#include <sys/types.h>

#include <string>

namespace pexor::sim {

// The configuration to start the bus with: the tree's own file when this
// program runs from its build directory, the installed one otherwise.
std::string private_bus_config();

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon and waits (at most 10 s) for its address; false
    // with the reason in `why`.
    bool start(const std::string &config, std::string *why);
    // Ends the daemon (SIGTERM) and waits for it.
    void stop();

    const std::string &address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The lines a shell evaluates to reach the bus and pexor-sim:
// DBUS_SYSTEM_BUS_ADDRESS='...'; export DBUS_SYSTEM_BUS_ADDRESS; PEXOR_SIM_PID=N; export PEXOR_SIM_PID;
std::string shell_exports(const std::string &address, pid_t pid);

}  // namespace pexor::sim
