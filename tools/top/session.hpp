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
#include "events.hpp"
#include "subscription_runner.hpp"

namespace pexor::top {

using Clock = std::chrono::steady_clock;

// A frame as every tool sees it (the capture format's), and when it came.
struct Arrival {
    Clock::time_point at;
    capture::Frame frame;
};

// With --zones: the zones and lines (the session's, for as long as it
// lives), each zone's occupancy and each line's counts now.
struct ZonesNow {
    const events::Config *config = nullptr;  // none without --zones
    std::vector<std::vector<events::ClassCount>> occupancy;  // by zone, by class name
    std::vector<uint64_t> totals;                            // by zone
    std::vector<std::vector<events::LineCount>> crossings;   // by line, by class name
};

struct Snapshot {
    common::RunnerState runner;           // where the subscription is, as the runner says
    int32_t channel = 0;
    uint64_t frames = 0;                  // frames received in all subscriptions
    std::deque<Arrival> last_second;      // oldest first
    std::optional<Arrival> latest;
    ZonesNow zones;
};

// What is pexor-top's own: the frames it shows. The subscription is the
// runner's (common/subscription_runner.hpp), on a thread of its own.
class Session {
public:
    // With `zones`, every frame feeds the events engine, and empty hits are
    // always asked for: the engine's time comes from the frames alone.
    Session(int32_t channel, bool empty_hits, std::optional<events::Config> zones = std::nullopt);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool start() { return runner_.start(); }
    void request_quit() { runner_.stop(); }
    // From the main thread only.
    void toggle_empty_hits() {
        if (engine_)
            return;
        empty_hits_ = !empty_hits_;
        runner_.resubscribe(empty_hits_);
    }
    bool request_pending() const { return runner_.request_pending(); }
    bool finished() const { return runner_.finished(); }
    void join() { runner_.join(); }

    Snapshot snapshot(Clock::time_point now);

private:
    bool on_frame(common::Record &record, pexor_subscriber *subscriber);
    void on_phase(const common::RunnerState &state);

    const int32_t channel_;
    bool empty_hits_;  // the main thread's: the flag asked for last

    std::mutex mutex_;
    uint64_t frames_ = 0;                // under mutex_
    std::deque<Arrival> last_second_;    // under mutex_, oldest first
    std::optional<Arrival> latest_;      // under mutex_
    std::optional<events::Engine> engine_;  // under mutex_
    bool fed_ = false;                   // under mutex_: this stream fed the engine

    common::SubscriptionRunner runner_;  // last: its thread ends before the frames go
};

}  // namespace pexor::top
