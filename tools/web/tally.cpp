/*
 * Folds what the runner and the zone engine report into totals and a short history, and renders
 * these as JSON or exposition text on request. A new subscription starts with a fresh class table
 * and text lookup, while the totals by class name carry on across subscriptions. Each frame adds
 * to the totals and appends a mark to the recent frames, from which the status derives its rates
 * at the moment it is asked. The public methods take the mutex themselves and the two private ones
 * count on it being held; it is not recursive, so public methods must not call one another.
 */
#include "tally.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "class_colours.hpp"
#include "exposition.hpp"

namespace pexor::web {

namespace {

using pexor::common::RunnerPhase;
using Seconds = std::chrono::duration<double>;

// The rate is taken over this long; the classes seen and the detections per
// frame over the last second.
constexpr auto kWindow = std::chrono::seconds(2);
constexpr auto kSecond = std::chrono::seconds(1);

// The switch has no default, so a compiler that checks enum switches can point out a phase added
// later. Both closing phases share the final return.
const char *phase_name(RunnerPhase phase) {
    switch (phase) {
    case RunnerPhase::kSubscribed:
        return "subscribed";
    case RunnerPhase::kWaitingForService:
        return "waiting";
    case RunnerPhase::kPaused:
        return "paused";
    case RunnerPhase::kEnding:
    case RunnerPhase::kFinished:
        break;
    }
    return "ending";
}

// Names come from the service: any bytes, replaced where not UTF-8.
std::string dump(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Tally::phase(const pexor::common::RunnerState &state, pexor_subscriber *subscriber) {
    std::lock_guard lock(mutex_);
    // Compared before phase_ is overwritten below. Only the step into kSubscribed counts as a
    // beginning: a repeated report while subscribed refreshes the version and the count but keeps
    // the table and first_frame_.
    const bool begins = state.phase == RunnerPhase::kSubscribed && phase_ != RunnerPhase::kSubscribed;
    phase_ = state.phase;
    have_version_ = state.have_version;
    major_ = state.major;
    minor_ = state.minor;
    subscriptions_ = state.subscriptions;
    if (!begins) {
        if (state.phase != RunnerPhase::kSubscribed) {
            table_.clear();
            // The keys are the library's own pointers, good only until close. Kept longer, an
            // address reused by the next subscription could lead to the wrong name.
            by_text_.clear();
        }
        return;
    }
    table_.clear();
    by_text_.clear();
    // The rate's span is measured from the first frame of this subscription, so time spent waiting
    // between two subscriptions does not count in it.
    first_frame_.reset();
    const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
    for (uint32_t i = 0; table && i < table->num_classes; i++) {
        table_.push_back({table->classes[i].id, table->classes[i].name});
        // Creates the name at total 0 if it is new, so /metrics shows the class before its first
        // detection. A name known from before keeps its total, and in_table is not taken back when
        // a later table lacks it.
        names_[table->classes[i].name].in_table = true;
    }
}

// Looks up by pointer first, which spares building and comparing a string for each detection. On a
// miss, try_emplace finds or adds the name without touching an existing total, so two texts with
// equal content share one entry.
Tally::Names::iterator Tally::name_of(pexor_subscriber *subscriber, int32_t det_class) {
    const char *text = pexor_subscriber_det_class_string(subscriber, det_class);
    if (const auto at = by_text_.find(text); at != by_text_.end())
        return at->second;
    // The library's texts stay put until close, and there are as many as
    // the table has names, and "None".
    const auto at = names_.try_emplace(text).first;
    // Storing the iterator is sound because inserting into a std::map leaves its iterators valid
    // and nothing erases from names_.
    by_text_.emplace(text, at);
    return at;
}

void Tally::frame(const pexor_detections &record, pexor_subscriber *subscriber, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    frames_++;
    detections_ += record.num_detections;
    last_frame_ = now;
    if (!first_frame_)
        first_frame_ = now;
    Mark mark{now, {}};
    mark.hits.reserve(record.num_detections);
    for (uint32_t i = 0; i < record.num_detections; i++) {
        const auto name = name_of(subscriber, record.detections[i].det_class);
        name->second.total++;
        // Keeps the key's address instead of a copy of the name; map nodes do not move, so it
        // outlasts the subscription that brought it.
        mark.hits.push_back({&name->first, record.detections[i].score});
    }
    recent_.push_back(std::move(mark));
    prune(now);
}

// Marks are in order of arrival, so it can stop at the first one young enough. One exactly kWindow
// old stays. It runs only when a frame comes, so old marks remain while the stream is silent and
// readers must check ages themselves.
void Tally::prune(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().at > kWindow)
        recent_.pop_front();
}

void Tally::zones(const pexor::events::Engine &engine) {
    std::lock_guard lock(mutex_);
    const pexor::events::Config &config = engine.config();
    // The names are taken on the first call only. Later calls match zones and lines by index, so
    // the engine must keep the same configuration order.
    if (!have_zones_) {
        have_zones_ = true;
        for (const auto &zone : config.zones)
            zones_.push_back({zone.name, {}, 0});
        for (const auto &line : config.lines)
            lines_.push_back({line.name, {}});
    }
    for (std::size_t z = 0; z < zones_.size(); z++) {
        // Zeroed before the engine's counts are written, as a class that has left the zone may not
        // be among them and would otherwise keep its old count.
        for (auto &[name, n] : zones_[z].counts)
            n = 0;
        for (const auto &c : engine.occupancy(z))
            zones_[z].counts[c.name] = c.count;
        zones_[z].all = engine.occupancy_total(z);
    }
    for (std::size_t l = 0; l < lines_.size(); l++)
        for (const auto &c : engine.crossings(l))
            lines_[l].counts[c.name] = {c.in, c.out};
}

bool Tally::subscribed() const {
    std::lock_guard lock(mutex_);
    return phase_ == RunnerPhase::kSubscribed;
}

std::string Tally::status_json(Clock::time_point now, const WebCounts &web) const {
    std::lock_guard lock(mutex_);
    nlohmann::json status = nlohmann::json::object();
    status["channel"] = channel_;
    status["phase"] = phase_name(phase_);
    status["subscribed"] = phase_ == RunnerPhase::kSubscribed;
    status["version"] = have_version_ ? nlohmann::json(std::to_string(major_) + "." + std::to_string(minor_))
                                      : nlohmann::json(nullptr);
    status["frames"] = frames_;
    status["detections"] = detections_;

    // The frames of the window that are still in it now.
    uint64_t in_window = 0, in_second = 0, detections_in_second = 0;
    // A class's detections over the frames of the last second, as
    // pexor-top counts them, and their mean score.
    struct Seen {
        uint64_t hits = 0, score_sum = 0;
    };
    // The views point at keys of names_. The map also puts the classes in name order in the
    // output.
    std::map<std::string_view, Seen> seen;
    for (const Mark &mark : recent_) {
        if (now - mark.at > kWindow)
            continue;
        in_window++;
        if (now - mark.at > kSecond)
            continue;
        in_second++;
        detections_in_second += mark.hits.size();
        for (const Hit &hit : mark.hits) {
            Seen &s = seen[*hit.name];
            s.hits++;
            s.score_sum += hit.score;
        }
    }
    double fps = 0;
    if (first_frame_ && in_window > 0) {
        // The span is the shorter of the window and the time since the first frame. With 60 frames
        // in the window, 3 s after the first, it is 60 / 2 = 30; with 15 frames after 0.5 s, 15 /
        // 0.5 = 30 too. Below 0.25 s the rate stays 0, as a tiny divisor would make it jump.
        const double span = std::min(Seconds(kWindow).count(), Seconds(now - *first_frame_).count());
        if (span >= 0.25)
            fps = static_cast<double>(in_window) / span;
    }
    status["fps"] = std::round(fps * 100) / 100;
    // Two decimals: 7 detections in 3 frames give 233.33, rounded to 233, so 2.33. Without a frame
    // in the last second it is 0, not a division by zero.
    status["detections_per_frame"] =
        in_second ? std::round(100.0 * static_cast<double>(detections_in_second) / static_cast<double>(in_second)) / 100
                  : 0.0;
    status["last_frame_age_seconds"] =
        last_frame_ ? nlohmann::json(std::round(Seconds(now - *last_frame_).count() * 1000) / 1000)
                    : nlohmann::json(nullptr);
    status["clients"] = web.clients;
    status["dropped_frames"] = web.dropped;
    // The first subscription is not a repeat. The test keeps the unsigned count from wrapping
    // round before there is one.
    status["resubscriptions"] = subscriptions_ > 0 ? subscriptions_ - 1 : 0;
    nlohmann::json list = nlohmann::json::array();
    // An entry exists only through a hit, so the division is never by zero. Scores 80, 81 and 81
    // sum to 242; 2420 / 3 rounds to 807, a mean of 80.7.
    for (const auto &[name, s] : seen)
        list.push_back({{"name", std::string(name)},
                        {"count", s.hits},
                        {"mean_score", std::round(10.0 * static_cast<double>(s.score_sum) /
                                                  static_cast<double>(s.hits)) / 10}});
    status["seen"] = std::move(list);
    // Both keys are absent, not empty, until zones() has run once.
    if (have_zones_) {
        nlohmann::json zones = nlohmann::json::array(), lines = nlohmann::json::array();
        for (const ZoneCounts &zone : zones_) {
            nlohmann::json counts = nlohmann::json::object();
            // Classes at 0 are left out here, though /metrics goes on showing them.
            for (const auto &[name, n] : zone.counts)
                if (n > 0)
                    counts[name] = n;
            zones.push_back({{"name", zone.name}, {"counts", std::move(counts)}, {"all", zone.all}});
        }
        for (const LineCounts &line : lines_) {
            nlohmann::json counts = nlohmann::json::object();
            for (const auto &[name, n] : line.counts)
                counts[name] = {{"in", n.first}, {"out", n.second}};
            lines.push_back({{"name", line.name}, {"counts", std::move(counts)}});
        }
        status["zones"] = std::move(zones);
        status["lines"] = std::move(lines);
    }
    return dump(status);
}

std::string Tally::classes_json() const {
    std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const TableEntry &entry : table_)
        list.push_back({{"class", entry.id},
                        {"name", entry.name},
                        {"colour", pexor::common::class_colour(static_cast<int32_t>(entry.id)).rgb}});
    return dump({{"classes", std::move(list)}});
}

std::string Tally::metrics(Clock::time_point now, const WebCounts &web) const {
    std::lock_guard lock(mutex_);
    Exposition out;
    out.family("pexor_frames_received_total", "counter", "Frames received from the detection service.");
    out.sample("pexor_frames_received_total", {}, frames_);
    out.family("pexor_detections_received_total", "counter",
               "Detections received from the detection service, by class.");
    // A name outside the tables appears once it has been detected at least once.
    for (const auto &[name, named] : names_)
        if (named.in_table || named.total > 0)
            out.sample("pexor_detections_received_total", {{"class", name}}, named.total);
    out.family("pexor_last_frame_age_seconds", "gauge",
               "Seconds since the last frame; NaN before the first one.");
    out.sample("pexor_last_frame_age_seconds", {},
               last_frame_ ? Seconds(now - *last_frame_).count() : std::nan(""));
    out.family("pexor_subscribed", "gauge", "1 while subscribed to the detection service, else 0.");
    out.sample("pexor_subscribed", {}, uint64_t{phase_ == RunnerPhase::kSubscribed});
    out.family("pexor_resubscriptions_total", "counter", "Subscriptions made again after the first.");
    out.sample("pexor_resubscriptions_total", {}, uint64_t{subscriptions_ > 0 ? subscriptions_ - 1 : 0u});
    if (have_version_) {
        const std::string version = std::to_string(major_) + "." + std::to_string(minor_);
        out.family("pexor_service_info", "gauge", "The detection service's version.");
        out.sample("pexor_service_info", {{"version", version}}, uint64_t{1});
    }
    out.family("pexor_web_clients", "gauge", "Live-stream clients connected now.");
    out.sample("pexor_web_clients", {}, uint64_t{web.clients});
    out.family("pexor_web_dropped_frames_total", "counter", "Frames dropped for live-stream clients that read slowly.");
    out.sample("pexor_web_dropped_frames_total", {}, web.dropped);
    if (have_zones_) {
        out.family("pexor_zone_objects", "gauge", "Objects in a zone now, by class.");
        for (const ZoneCounts &zone : zones_)
            for (const auto &[name, n] : zone.counts)
                out.sample("pexor_zone_objects", {{"zone", zone.name}, {"class", name}}, n);
        out.family("pexor_line_crossings_total", "counter", "Objects that crossed a line, by class and direction.");
        for (const LineCounts &line : lines_)
            for (const auto &[name, n] : line.counts) {
                out.sample("pexor_line_crossings_total", {{"line", line.name}, {"class", name}, {"direction", "in"}},
                           n.first);
                out.sample("pexor_line_crossings_total", {{"line", line.name}, {"class", name}, {"direction", "out"}},
                           n.second);
            }
    }
    return out.text();
}

}  // namespace pexor::web
