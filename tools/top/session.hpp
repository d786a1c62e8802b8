// The subscription behind pexor-top: the runner's thread owns the subscriber
// and comes back when the stream ends; the session keeps what the view
// shows. The view reads copies under a lock.
#pragma once

#include <pexor_subscriber.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "subscription_runner.hpp"

namespace pexor::top {

using Clock = std::chrono::steady_clock;

// A frame as every tool sees it (the capture format's), and when it came.
struct Arrival {
    Clock::time_point at;
    capture::Frame frame;
};

struct Snapshot {
    common::RunnerState runner;           // where the subscription is, as the runner says
    int32_t channel = 0;
    uint64_t frames = 0;                  // frames received in all subscriptions
    std::deque<Arrival> last_second;      // oldest first
    std::optional<Arrival> latest;
};

// What is pexor-top's own: the frames it shows. The subscription is the
// runner's (common/subscription_runner.hpp), on a thread of its own.
class Session {
public:
    Session(int32_t channel, bool empty_hits);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool start() { return runner_.start(); }
    void request_quit() { runner_.stop(); }
    // From the main thread only.
    void toggle_empty_hits() {
        empty_hits_ = !empty_hits_;
        runner_.resubscribe(empty_hits_);
    }
    bool request_pending() const { return runner_.request_pending(); }
    bool finished() const { return runner_.finished(); }
    void join() { runner_.join(); }

    Snapshot snapshot(Clock::time_point now);

private:
    bool on_frame(common::Record &record, pexor_subscriber *subscriber);

    const int32_t channel_;
    bool empty_hits_;  // the main thread's: the flag asked for last

    std::mutex mutex_;
    uint64_t frames_ = 0;                // under mutex_
    std::deque<Arrival> last_second_;    // under mutex_, oldest first
    std::optional<Arrival> latest_;      // under mutex_

    common::SubscriptionRunner runner_;  // last: its thread ends before the frames go
};

}  // namespace pexor::top
