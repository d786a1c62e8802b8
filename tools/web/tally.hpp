// What pexor-web knows of the subscription, for /status, /classes and
// /metrics: where the runner is, the class table, the counters since start,
// and the frames of the last seconds (rate, detections per frame, the
// classes seen). Written by the runner's thread, read by the HTTP thread
// and the main flow, under one lock: a frame costs a few pushes.
#pragma once

#include <pexor_subscriber.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events.hpp"
#include "subscription_runner.hpp"

namespace pexor::web {

using Clock = std::chrono::steady_clock;

// What the server counts of its own clients.
struct WebCounts {
    unsigned clients = 0;
    uint64_t dropped = 0;
};

class Tally {
public:
    explicit Tally(int32_t channel) : channel_(channel) {}

    // The runner's thread: each change of phase (with the subscriber while
    // subscribed, for its class table), each frame.
    void phase(const pexor::common::RunnerState &state, pexor_subscriber *subscriber);
    void frame(const pexor_detections &record, pexor_subscriber *subscriber, Clock::time_point now);

    // The runner's thread, with --zones: the engine's counts after a frame
    // (or the end of a stream).
    void zones(const pexor::events::Engine &engine);

    bool subscribed() const;
    std::string status_json(Clock::time_point now, const WebCounts &web) const;
    std::string classes_json() const;
    std::string metrics(Clock::time_point now, const WebCounts &web) const;

private:
    struct Named {
        uint64_t total = 0;
        bool in_table = false;  // of some subscription's table: a label of /metrics
    };
    using Names = std::map<std::string, Named>;
    struct Hit {
        const std::string *name;  // a key of names_, which is never erased
        uint32_t score;
    };
    struct Mark {
        Clock::time_point at;
        std::vector<Hit> hits;
    };
    struct TableEntry {
        uint32_t id;
        std::string name;
    };

    Names::iterator name_of(pexor_subscriber *subscriber, int32_t det_class);
    void prune(Clock::time_point now);

    const int32_t channel_;
    mutable std::mutex mutex_;
    pexor::common::RunnerPhase phase_ = pexor::common::RunnerPhase::kWaitingForService;
    bool have_version_ = false;
    uint32_t major_ = 0, minor_ = 0;
    unsigned subscriptions_ = 0;
    std::vector<TableEntry> table_;  // the current subscription's; empty when none
    uint64_t frames_ = 0, detections_ = 0;
    Names names_;
    std::unordered_map<const char *, Names::iterator> by_text_;  // this subscription's, by the library's text
    std::optional<Clock::time_point> last_frame_;
    std::optional<Clock::time_point> first_frame_;  // of this subscription
    std::deque<Mark> recent_;  // the frames of the last kWindow

    // With --zones: each zone's objects now and each line's crossings, by
    // class name; every class a zone has held stays, at 0 when it is empty,
    // so that its series does not vanish from /metrics.
    struct ZoneCounts {
        std::string name;
        std::map<std::string, uint64_t> counts;
        uint64_t all = 0;
    };
    struct LineCounts {
        std::string name;
        std::map<std::string, std::pair<uint64_t, uint64_t>> counts;  // in, out
    };
    bool have_zones_ = false;
    std::vector<ZoneCounts> zones_;
    std::vector<LineCounts> lines_;
};

}  // namespace pexor::web
