// Coming back after the stream ended or the service went away: close the
// subscriber, poll the service's version with a doubling, capped delay until
// it answers, then create and connect again. Shared by the tools that stay
// subscribed; built on the public interface, and on the bus daemon's answer
// whether the service's name is there.
#pragma once

#include <pexor_subscriber.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "pexor_bus.hpp"

namespace pexor::common {

class Backoff {
public:
    using duration = std::chrono::milliseconds;

    constexpr Backoff(duration first = duration(100), duration cap = duration(2000)) noexcept
        : first_(first), cap_(cap), next_(first) {}

    // The delay before the next try; each call doubles the following one, up
    // to the cap, so a service that stays away costs one call per cap.
    duration next() noexcept {
        const duration now = next_;
        next_ = std::min(cap_, next_ * 2);
        return now;
    }
    // After a successful subscription: a later outage starts short again.
    void reset() noexcept { next_ = first_; }

private:
    duration first_, cap_, next_;
};

// Whether the service's name has an owner on the system bus, as the bus
// daemon says; true when it cannot say (the library's own call then tells
// why). Asked quietly: the library writes a line for every failed read, so
// polling it while the service is away would write one every try.
inline bool service_on_bus() {
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return true;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int has_owner = 1;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", pexor::bus::kName) < 0 ||
        sd_bus_message_read(reply, "b", &has_owner) < 0)
        has_owner = 1;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return has_owner != 0;
}

// What wait_for_service says, once each: the service is not there (the
// first try of an outage failed), and it answers again.
enum class ServiceNews { kAway, kBack };

// Polls until the service answers its version (true, version written) or
// `wait(delay)` returns false (the caller gives up, for instance to quit).
// While the name is not on the bus the library is not asked, so that an
// outage costs one line, `news(kAway)`, and its end one more, `news(kBack)`.
template <class Wait, class News>
bool wait_for_service(Backoff &backoff, Wait &&wait, uint32_t *major, uint32_t *minor, News &&news) {
    bool away = false;
    for (;;) {
        if (service_on_bus() && pexor_subscriber_get_version(major, minor) == PEXOR_SUBSCRIBER_OK) {
            if (away)
                news(ServiceNews::kBack);
            return true;
        }
        if (!away)
            news(ServiceNews::kAway);
        away = true;
        if (!wait(backoff.next()))
            return false;
    }
}

// Ends a subscription before the next one: one that still runs is ended at
// the service first; one whose stream ended is only closed (close refuses a
// subscriber that still runs: it is then ended at the service and closed).
inline void end_subscription(pexor_subscriber **subscriber, bool unsubscribe) {
    if (unsubscribe || pexor_subscriber_close(subscriber) != PEXOR_SUBSCRIBER_OK) {
        pexor_subscriber_disconnect(*subscriber);
        pexor_subscriber_close(subscriber);
    }
}

}  // namespace pexor::common
