// A private dbus-daemon acting as the system bus of one process, configured
// from tests/data/bus.conf.in (as scripts/common.sh and bench/e2e.py start
// theirs). Free of GoogleTest: the benchmarks use it too.
#pragma once

#include <string>

namespace pexor::test {

// Start the bus, wait (10 s at most) for the address it prints and export it
// as DBUS_SYSTEM_BUS_ADDRESS: an empty result; or why it could not be
// started. Stopping ends the daemon and removes its files. A test binary
// gets its bus from tests/support/main.cpp before the first test.
std::string start_private_bus();
void stop_private_bus();
const std::string &bus_address();

// The bus for a scope, for programs without the GoogleTest main (the
// benchmarks): aborts with the reason when the bus cannot be started.
class PrivateBusScope {
public:
    PrivateBusScope();
    ~PrivateBusScope();
    PrivateBusScope(const PrivateBusScope &) = delete;
    PrivateBusScope &operator=(const PrivateBusScope &) = delete;
    const std::string &address() const { return bus_address(); }
};

// Point DBUS_SYSTEM_BUS_ADDRESS somewhere else for a scope (for example at a
// socket path where nothing listens), restoring it afterwards.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string &address);
    ~ScopedBusAddress();
    ScopedBusAddress(const ScopedBusAddress &) = delete;
    ScopedBusAddress &operator=(const ScopedBusAddress &) = delete;

private:
    std::string saved_;
    bool was_set_ = false;
};

}  // namespace pexor::test
