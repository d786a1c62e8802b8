// The per-operation bus objects. Members are declared so that their reverse
// order is the release order every operation needs: the error record, then
// the method-call message, then the reply, then the connection (flushed,
// closed and released).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace pexor {

struct BusFlushCloseUnref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};

using BusPtr = std::unique_ptr<sd_bus, BusFlushCloseUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;
    ~BusError() { sd_bus_error_free(&error_); }

    sd_bus_error *get() { return &error_; }
    const char *name() const { return error_.name; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Raw out-parameter into a unique_ptr, for the sd-bus calls that return
// objects through a pointer to a pointer.
template <typename Ptr>
class OutPtr {
public:
    explicit OutPtr(Ptr &owner) : owner_(owner) {}
    OutPtr(const OutPtr &) = delete;
    OutPtr &operator=(const OutPtr &) = delete;
    ~OutPtr() { owner_.reset(raw_); }
    operator typename Ptr::pointer *() { return &raw_; }

private:
    Ptr &owner_;
    typename Ptr::pointer raw_ = nullptr;
};

template <typename Ptr>
OutPtr<Ptr> out(Ptr &owner) {
    return OutPtr<Ptr>(owner);
}

struct BusCall {
    BusPtr bus;
    MessagePtr reply;
    MessagePtr call;
    BusError error;

    // sd_bus_open_system into `bus`; returns its result.
    int open_system() { return sd_bus_open_system(out(bus)); }
};

}  // namespace pexor
