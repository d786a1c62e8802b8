// A private dbus-daemon for one benchmark process, acting as its system bus.
#pragma once

#include <string>

namespace pexor::bench {

class PrivateBus {
public:
    // Starts dbus-daemon on a socket in a fresh temporary directory, waits
    // for the address it prints and exports it as DBUS_SYSTEM_BUS_ADDRESS.
    // Aborts the process when the daemon cannot be started.
    PrivateBus();
    // Ends the daemon and removes its directory.
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    int pid_ = -1;
};

}  // namespace pexor::bench
