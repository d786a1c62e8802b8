// Coming back after the stream ended or the service went away: close the
// subscriber, poll the service's version with a doubling, capped delay until
// it answers, then create and connect again. Shared by the tools that stay
// subscribed; built on the public interface only.
#pragma once

#include <pexor_subscriber.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace pexor::tools {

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

// Polls the version until the service answers (true, version written) or
// `wait(delay)` returns false (the caller gives up, for instance to quit).
template <class Wait>
bool wait_for_service(Backoff &backoff, Wait &&wait, uint32_t *major, uint32_t *minor) {
    for (;;) {
        if (pexor_subscriber_get_version(major, minor) == PEXOR_SUBSCRIBER_OK)
            return true;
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

}  // namespace pexor::tools
