// Conversations with the service: subscribe, unsubscribe, version. Each
// operation opens its own bus connection and releases it before returning;
// BusCall's destructor is the one release sequence for every path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus_call.hpp"
#include "lines.hpp"
#include "log.hpp"
#include "pexor_bus.hpp"
#include "subscriber_internal.hpp"

using pexor::log_error;
namespace lines = pexor::lines;

namespace {

constexpr const char *kShuttingDown = "org.freedesktop.systemd1.ShuttingDown";

// What SubscribeSocket came to. `code` is 0 once the reply was read (the
// session id is then stored and the reply's descriptor duplicated into `fd`,
// or `fd` is -1 and `dup_errno` says why), else the code for the closing
// error line.
struct Subscription {
    int code;
    int fd = -1;
    int dup_errno = 0;
};

// Builds and sends SubscribeSocket.
Subscription subscribe(pexor_subscriber *subscriber) {
    pexor::BusCall bus;
    if (bus.open_system() < 0)
        return {PEXOR_SUBSCRIBER_ERR_INTERNAL};

    int r = sd_bus_message_new_method_call(bus.bus.get(), pexor::out(bus.call), pexor::bus::kName,
                                           pexor::bus::kPath, pexor::bus::kInterface,
                                           pexor::bus::SubscribeSocket::kName);
    if (r < 0) {
        log_error(lines::kCallFailed, strerror(-r));
        return {PEXOR_SUBSCRIBER_ERR_INTERNAL};
    }
    sd_bus_message *call = bus.call.get();
    using Options = pexor::bus::SubscribeSocket::options;
    const Options::Entry options[] = {{Options::kReceiveEmptyHits, subscriber->receive_empty_hits ? 1 : 0}};
    if (pexor::bus::append_subscribe_socket(call, options, subscriber->channel) < 0) {
        log_error(lines::kNoMessage);
        return {PEXOR_SUBSCRIBER_ERR_INTERNAL};
    }

    r = sd_bus_call(bus.bus.get(), call, 0, bus.error.get(), pexor::out(bus.reply));
    if (r < 0)
        return {dbus_error_to_code(bus.error.name())};

    int received_fd = -1;
    r = pexor::bus::read_subscribe_socket_reply(bus.reply.get(), received_fd, subscriber->session_id);
    if (r < 0) {
        log_error(lines::kReplyUnreadable, strerror(-r));
        return {PEXOR_SUBSCRIBER_ERR_INTERNAL};
    }
    // The received descriptor belongs to the reply and goes with it.
    const int fd = fcntl(received_fd, F_DUPFD_CLOEXEC, 0);
    return {PEXOR_SUBSCRIBER_OK, fd, fd < 0 ? errno : 0};
}

int unsubscribe(uint32_t session_id) {
    pexor::BusCall bus;
    if (bus.open_system() < 0)
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    // What sd_bus_call_method does, with the typed append: a call that cannot
    // be built fails with an error named after its errno.
    int r = sd_bus_message_new_method_call(bus.bus.get(), pexor::out(bus.call), pexor::bus::kName,
                                           pexor::bus::kPath, pexor::bus::kInterface,
                                           pexor::bus::UnsubscribeSocket::kName);
    if (r >= 0)
        r = pexor::bus::append_unsubscribe_socket(bus.call.get(), session_id);
    if (r >= 0)
        r = sd_bus_call(bus.bus.get(), bus.call.get(), 0, bus.error.get(), pexor::out(bus.reply));
    else
        r = sd_bus_error_set_errno(bus.error.get(), r);
    if (r >= 0)
        return PEXOR_SUBSCRIBER_OK;
    const char *name = bus.error.name();
    if (!name)
        return r;
    if (strcmp(name, kShuttingDown) == 0)
        return PEXOR_SUBSCRIBER_OK;
    return dbus_error_to_code(name);
}

}  // namespace

int dbus_error_to_code(const char *error_name) {
    if (!error_name)
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    for (const auto &entry : pexor::bus::kErrorCodes) {
        if (strcmp(error_name, entry.name) == 0)
            return entry.code;
    }
    return PEXOR_SUBSCRIBER_ERR_GENERIC;
}

extern "C" int pexor_subscriber_connect(pexor_subscriber *subscriber) {
    if (!subscriber) {
        log_error(lines::kNullSubscriberConnect);
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    }
    const Subscription subscription = subscribe(subscriber);
    if (subscription.code != PEXOR_SUBSCRIBER_OK) {
        log_error(lines::kConnectFailed, subscription.code);
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    // A stream that ended by itself (or on an unusable frame) left its
    // socket behind; nothing else could close it once it is overwritten.
    if (!subscriber->running && subscriber->socket_fd >= 0)
        close(subscriber->socket_fd);
    subscriber->socket_fd = subscription.fd;
    if (subscriber->socket_fd < 0) {
        log_error(lines::kSocketFailed, strerror(subscription.dup_errno));
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    subscriber->running = true;
    return PEXOR_SUBSCRIBER_OK;
}

extern "C" int pexor_subscriber_disconnect(pexor_subscriber *subscriber) {
    if (!subscriber)
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    // Cleared first, so that a listener interrupted by the caller's signal
    // finds it clear when its read returns.
    subscriber->running = false;
    const int code = unsubscribe(subscriber->session_id);
    if (code < 0)
        log_error(lines::kUnsubscribeFailed, code);
    if (subscriber->socket_fd >= 0)
        close(subscriber->socket_fd);
    subscriber->socket_fd = -1;
    return code;
}

extern "C" int pexor_subscriber_get_version(uint32_t *major, uint32_t *minor) {
    pexor::BusCall bus;
    if (bus.open_system() < 0)
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    int r = sd_bus_get_property(bus.bus.get(), pexor::bus::kName, pexor::bus::kPath, pexor::bus::kInterface,
                                pexor::bus::Version::kName, bus.error.get(), pexor::out(bus.reply),
                                pexor::bus::Version::kType);
    if (r < 0) {
        log_error(lines::kPropertyGetFailed, strerror(-r));
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    uint32_t read_major = 0, read_minor = 0;
    r = pexor::bus::read_version(bus.reply.get(), read_major, read_minor);
    if (r < 0) {
        log_error(lines::kPropertyReadFailed, strerror(-r));
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    *major = read_major;
    *minor = read_minor;
    return PEXOR_SUBSCRIBER_OK;
}
