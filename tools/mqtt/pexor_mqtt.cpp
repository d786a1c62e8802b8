// pexor-mqtt: subscribes to one input channel and publishes every frame, as
// its line of the capture format, to an MQTT broker, with the device's
// availability, per-class counts and optional discovery configs. Built on
// the library's public interface and libmosquitto.
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <pexor_subscriber.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/capture.hpp"
#include "capture/record.hpp"
#include "publisher.hpp"
#include "resubscribe.hpp"
#include "settings.hpp"
#include "stop_receiver.hpp"
#include "subscription_runner.hpp"
#include "standard_descriptors.hpp"
#include "topics.hpp"
#include "zones.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::mqtt::Publisher;
using pexor::mqtt::Settings;
using pexor::mqtt::Topics;

// How long a stop may take: the service's unsubscribe, then the broker's flush.
constexpr auto kUnsubscribeBudget = 3s;
constexpr auto kFlushBudget = 3s;
// With empty hits the service sends every frame, so this long without one
// is a stream that stalled. (Without them an empty scene is silent too.)
constexpr auto kStallAfter = 10s;
// How often the main flow looks at the stream.
constexpr auto kWatchPeriod = 500ms;

using Clock = std::chrono::steady_clock;

// What is pexor-mqtt's own of the subscription (the runner's, on a thread
// of its own, which subscribes again with a capped back-off when the stream
// ends): the status, the counts and the discovery configs. The status is
// online while it is subscribed and frames come: with empty hits, one that
// stalls goes offline until its next frame, so that every count the
// discovery configs point at shows as unavailable rather than stays at its
// last value.
class Session {
public:
    Session(const Settings &settings, const Topics &topics, Publisher &publisher)
        : settings_(settings),
          topics_(topics),
          publisher_(publisher),
          zones_(settings.zones ? std::make_optional<pexor::mqtt::ZonesOut>(settings, topics, publisher,
                                                                             *settings.zones)
                                : std::nullopt),
          // Always with empty hits: a count falls to 0 only in a frame
          // that shows none of its class, and an emptied scene is one. The
          // frames topic gets empty frames only with -e.
          runner_(settings.channel, true,
                  {[this](pexor::common::Record &record, pexor_subscriber *subscriber) {
                       return on_frame(*record, subscriber);
                   },
                   [this](const pexor::common::RunnerState &state, pexor_subscriber *subscriber) {
                       on_phase(state, subscriber);
                   },
                   &Session::news}) {}

    bool start() { return runner_.start(); }
    void request_quit() { runner_.stop(); }
    bool finished() const { return runner_.finished(); }
    // Waits until the runner's thread is done or `deadline` passed.
    bool wait_finished(std::chrono::steady_clock::time_point deadline) { return runner_.wait_finished(deadline); }
    void join() { runner_.join(); }

    // From the main flow, every kWatchPeriod: a stall, the frames again,
    // and the counts sent again within their expiry.
    void watch(Clock::time_point now);

private:
    void set_subscribed(bool subscribed);
    void announce(pexor_subscriber *subscriber, uint32_t major, uint32_t minor);
    void begin_subscription(pexor_subscriber *subscriber);
    void count(const pexor_detections &record, pexor_subscriber *subscriber);

    bool on_frame(const pexor_detections &record, pexor_subscriber *subscriber);
    void on_phase(const pexor::common::RunnerState &state, pexor_subscriber *subscriber);
    static void news(pexor::common::ServiceNews what) {
        if (what == pexor::common::ServiceNews::kAway)
            fprintf(stderr, "%s: the service is away; waiting for it\n", pexor::mqtt::kProgram);
        else
            fprintf(stderr, "%s: the service is back\n", pexor::mqtt::kProgram);
    }

    const Settings &settings_;
    const Topics &topics_;
    Publisher &publisher_;

    std::set<std::string> configs_;  // the discovery config topics announced last

    // The status and what watch() keeps, under status_mutex_.
    std::mutex status_mutex_;
    bool subscribed_ = false, stalled_ = false;
    uint64_t frames_seen_ = 0;  // the publisher's received count when watch() last saw it change
    Clock::time_point last_frame_{}, next_refresh_{};

    // The subscription's own: it keeps the class names by where the
    // subscriber holds them, which the next subscriber may reuse.
    std::optional<pexor::capture::RecordWriter> writer_;
    std::string line_;

    // The counts, by name, are kept per distinct name of the subscription's
    // table (slots_), found from a detection's class without building or
    // comparing strings; a name outside the table (a class it lacks is
    // "None") is counted apart. sent_ is what each name's topic was given
    // last, by name, across subscriptions.
    struct Slot {
        std::string name;
        uint32_t n = 0;
        std::optional<uint32_t> sent;
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> slot_at_;                          // by the table's position
    std::unordered_map<const char *, uint32_t> slot_named_;  // by where the library holds the name
    std::vector<std::pair<const char *, uint32_t>> outside_;
    std::vector<std::string> outside_before_;  // the names outside the table the last frame carried
    std::map<std::string, uint32_t> sent_;

    // With --zones: the engine's frames, and whether this subscription fed
    // it (its end then ends the stream's objects).
    std::optional<pexor::mqtt::ZonesOut> zones_;
    pexor::capture::Frame frame_;
    bool fed_ = false;

    pexor::common::SubscriptionRunner runner_;  // last: its thread ends before the rest goes
};

// The discovery configs of the class table, one per name, then the status.
// The configs of names that left the table since the last announcement are
// removed with the empty retained payload.
void Session::announce(pexor_subscriber *subscriber, uint32_t major, uint32_t minor) {
    if (!settings_.discovery.empty()) {
        const std::string version = std::to_string(major) + "." + std::to_string(minor);
        std::set<std::string> configs;
        const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
        for (uint32_t i = 0; table && i < table->num_classes; i++) {
            const auto config =
                pexor::mqtt::discovery_config(settings_.discovery, topics_, settings_.device, settings_.channel,
                                              table->classes[i].name, version, settings_.expire_after);
            publisher_.set_retained(config.topic, config.payload);
            configs.insert(config.topic);
        }
        if (zones_) {
            for (const auto &config : zones_->discovery(version)) {
                publisher_.set_retained(config.topic, config.payload);
                configs.insert(config.topic);
            }
        }
        for (const auto &topic : configs_)
            if (!configs.count(topic))
                publisher_.set_retained(topic, "");
        configs_ = std::move(configs);
    }
    set_subscribed(true);
}

void Session::set_subscribed(bool subscribed) {
    std::lock_guard lock(status_mutex_);
    subscribed_ = subscribed;
    stalled_ = false;
    frames_seen_ = publisher_.stats().received;
    last_frame_ = Clock::now();
    next_refresh_ = last_frame_ + std::chrono::seconds(settings_.expire_after) / 3;
    publisher_.set_retained(topics_.status, subscribed ? "online" : "offline");
}

void Session::watch(Clock::time_point now) {
    std::lock_guard lock(status_mutex_);
    if (!subscribed_)
        return;
    const uint64_t frames = publisher_.stats().received;
    if (frames != frames_seen_) {
        frames_seen_ = frames;
        last_frame_ = now;
        if (stalled_) {
            stalled_ = false;
            publisher_.set_retained(topics_.status, "online");
            fprintf(stderr, "%s: frames again; online\n", pexor::mqtt::kProgram);
        }
    } else if (settings_.empty_hits && !stalled_ && now - last_frame_ >= kStallAfter) {
        stalled_ = true;
        publisher_.set_retained(topics_.status, "offline");
        fprintf(stderr, "%s: no frame for %lld s; offline until the next one\n", pexor::mqtt::kProgram,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallAfter).count()));
    }
    // A count that does not change is sent again all the same, so that it
    // does not expire while it holds; a stalled one is let expire.
    if (!settings_.discovery.empty() && !stalled_ && now >= next_refresh_) {
        publisher_.send_again(topics_.count_base);
        if (zones_) {
            publisher_.send_again(topics_.zone_base);
            publisher_.send_again(topics_.line_base);
        }
        next_refresh_ = now + std::chrono::seconds(settings_.expire_after) / 3;
    }
}

// A new subscription: a writer of its own, and one count slot per distinct
// name of its table, in the order of the names, each knowing what its topic
// was given before.
void Session::begin_subscription(pexor_subscriber *subscriber) {
    writer_.emplace([subscriber](int32_t det_class) {
        return std::string_view(pexor_subscriber_det_class_string(subscriber, det_class));
    });
    slots_.clear();
    slot_at_.clear();
    slot_named_.clear();
    const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
    std::map<std::string_view, uint32_t> names;
    for (uint32_t i = 0; table && i < table->num_classes; i++)
        names.emplace(table->classes[i].name, 0);
    for (auto &[name, slot] : names) {
        slot = static_cast<uint32_t>(slots_.size());
        const auto sent = sent_.find(std::string(name));
        slots_.push_back({std::string(name), 0, sent == sent_.end() ? std::nullopt : std::optional(sent->second)});
    }
    for (uint32_t i = 0; table && i < table->num_classes; i++) {
        slot_at_.push_back(names[table->classes[i].name]);
        slot_named_.emplace(table->classes[i].name, slot_at_.back());
    }
    if (zones_) {
        std::vector<std::string_view> classes;
        for (const auto &[name, slot] : names)
            classes.push_back(name);
        zones_->know_classes(classes);
    }
    // The name of a class the table lacks, when the table holds it too.
    const char *none = pexor_subscriber_det_class_string(subscriber, -1);
    if (const auto at = names.find(none); at != names.end())
        slot_named_.emplace(none, at->second);
}

// Every class of the table and every name the frame carries, sent when its
// count differs from the one sent last.
void Session::count(const pexor_detections &record, pexor_subscriber *subscriber) {
    for (Slot &slot : slots_)
        slot.n = 0;
    outside_.clear();
    const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
    const uint32_t classes = table ? table->num_classes : 0;
    for (uint32_t i = 0; i < record.num_detections; i++) {
        const int32_t det_class = record.detections[i].det_class;
        // A table numbered 0..n-1 holds class c at c, where the library
        // looks first; any other class is found as the library finds it.
        const auto position = static_cast<uint32_t>(det_class);
        if (det_class >= 0 && position < classes && table->classes[position].id == position) {
            slots_[slot_at_[position]].n++;
            continue;
        }
        const char *name = pexor_subscriber_det_class_string(subscriber, det_class);
        if (const auto at = slot_named_.find(name); at != slot_named_.end()) {
            slots_[at->second].n++;
            continue;
        }
        auto same = std::find_if(outside_.begin(), outside_.end(),
                                 [name](const auto &o) { return std::strcmp(o.first, name) == 0; });
        if (same == outside_.end())
            outside_.emplace_back(name, 1);
        else
            same->second++;
    }
    for (Slot &slot : slots_) {
        if (slot.sent == slot.n)
            continue;
        slot.sent = slot.n;
        sent_[slot.name] = slot.n;
        publisher_.set_retained(topics_.count(slot.name), std::to_string(slot.n));
    }
    for (const auto &[name, n] : outside_) {
        auto [at, added] = sent_.try_emplace(name, n);
        if (!added && at->second == n)
            continue;
        at->second = n;
        publisher_.set_retained(topics_.count(name), std::to_string(n));
    }
    // A name outside the table that the last frame carried and this one
    // lacks has a count of 0 now, like a class of the table.
    for (const std::string &name : outside_before_) {
        const bool still = std::any_of(outside_.begin(), outside_.end(),
                                       [&name](const auto &o) { return name == o.first; });
        if (auto at = sent_.find(name); !still && at != sent_.end() && at->second != 0) {
            at->second = 0;
            publisher_.set_retained(topics_.count(name), "0");
        }
    }
    if (!outside_.empty() || !outside_before_.empty()) {
        outside_before_.clear();
        for (const auto &o : outside_)
            outside_before_.emplace_back(o.first);
    }
}

// A frame that cannot be handled for want of memory is lost (the runner's
// boundary takes the exception), and the next one is tried.
bool Session::on_frame(const pexor_detections &record, pexor_subscriber *subscriber) {
    if (!writer_)
        return true;
    if (record.num_detections > 0 || settings_.empty_hits) {
        line_.clear();
        writer_->append_line(line_, record);
        line_.pop_back();  // the newline: a reader adds its own per message
        publisher_.offer_frame(line_);
    }
    count(record, subscriber);
    if (zones_) {
        pexor::capture::frame_of_record(record, subscriber, &frame_);
        fed_ = true;
        zones_->feed(frame_);
    }
    return true;
}

// Online once subscribed, with the class table's configs; offline as soon as
// listening ends, however it ended.
void Session::on_phase(const pexor::common::RunnerState &state, pexor_subscriber *subscriber) {
    switch (state.phase) {
    case pexor::common::RunnerPhase::kSubscribed:
        try {
            begin_subscription(subscriber);
        } catch (...) {
            // Half-built counts would be read out of bounds: this
            // subscription's frames are let go instead.
            writer_.reset();
            throw;
        }
        announce(subscriber, state.major, state.minor);
        break;
    case pexor::common::RunnerPhase::kWaitingForService:
        break;
    case pexor::common::RunnerPhase::kPaused:
    case pexor::common::RunnerPhase::kEnding:
    case pexor::common::RunnerPhase::kFinished:
        if (zones_ && fed_) {
            fed_ = false;
            zones_->finish();
        }
        set_subscribed(false);
        break;
    }
}

// The stops (common/stop_receiver.hpp) are blocked from the start of main:
// one during start-up waits for the main flow instead of killing the
// program before it has said offline.
int signals_errno = 0;  // why they could not be blocked, if they could not

int run(Settings &settings) {
    pexor::common::StopReceiver stops;
    if (signals_errno != 0 ||
        !stops.start({"pexor-mqtt: stopped again: exiting at once, without unsubscribing", pexor::mqtt::kExitOk,
                      nullptr, nullptr})) {
        fprintf(stderr, "%s: cannot set up signal handling: %s\n", pexor::mqtt::kProgram,
                strerror(signals_errno != 0 ? signals_errno : errno));
        return pexor::mqtt::kExitSetup;
    }
    mosquitto_lib_init();
    const Topics topics(settings.prefix, settings.device, settings.channel);
    int status = pexor::mqtt::kExitOk;
    {
        Publisher publisher(settings, topics);
        std::string password = std::move(settings.password);
        // A moved-from string is empty but a short password's bytes may stay
        // in its inline buffer: grow it over the whole of its capacity (which
        // writes zeros there) before wiping, rather than wiping zero bytes.
        settings.password.resize(settings.password.capacity());
        explicit_bzero(settings.password.data(), settings.password.size());
        settings.password.clear();
        status = publisher.start(std::move(password));
        if (status != pexor::mqtt::kExitOk) {
            mosquitto_lib_cleanup();
            return status;
        }
        Session session(settings, topics, publisher);
        if (!session.start()) {
            fprintf(stderr, "%s: cannot start the subscription: %s\n", pexor::mqtt::kProgram, strerror(errno));
            (void)publisher.finish(kFlushBudget);
            mosquitto_lib_cleanup();
            return pexor::mqtt::kExitSetup;
        }

        pollfd fds[2] = {{stops.fd(), POLLIN, 0}, {publisher.refused_fd(), POLLIN, 0}};
        for (;;) {
            const int ready = poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kWatchPeriod).count()));
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break;
            session.watch(Clock::now());
        }
        if (publisher.refused())
            status = pexor::mqtt::kExitRefused;
        stops.set_again_status(status);

        session.request_quit();
        const auto give_up = std::chrono::steady_clock::now() + kUnsubscribeBudget;
        (void)session.wait_finished(give_up);
        const bool flushed = publisher.finish(kFlushBudget);
        if (!session.finished() || !flushed) {
            // A service that does not answer the unsubscribe keeps the
            // session's thread in a bus call, a broker name that does not
            // resolve the publisher's: leave without them.
            fprintf(stderr, "%s: %s; leaving without it\n", pexor::mqtt::kProgram,
                    !flushed ? "the connection to the broker did not end in time"
                             : "the service did not answer the unsubscribe");
            fflush(stderr);
            _exit(status);
        }
        session.join();
    }
    mosquitto_lib_cleanup();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, pexor::mqtt::parse_settings, run);
}
