// pexor-mqtt: subscribes to one input channel and publishes every frame, as
// its line of the capture format, to an MQTT broker, with the device's
// availability, per-class counts and optional discovery configs. Built on
// the library's public interface and libmosquitto.
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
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
#include "publisher.hpp"
#include "resubscribe.hpp"
#include "settings.hpp"
#include "listener_wake.hpp"
#include "signals.hpp"
#include "standard_descriptors.hpp"
#include "topics.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::mqtt::Publisher;
using pexor::mqtt::Settings;
using pexor::mqtt::Topics;

// Interrupts the listener's wait; blocked everywhere but there.
constexpr int kWakeSignal = SIGUSR1;
// How long a stop may take: the service's unsubscribe, then the broker's flush.
constexpr auto kUnsubscribeBudget = 3s;
constexpr auto kFlushBudget = 3s;
// With empty hits the service sends every frame, so this long without one
// is a stream that stalled. (Without them an empty scene is silent too.)
constexpr auto kStallAfter = 10s;
// How often the main flow looks at the stream.
constexpr auto kWatchPeriod = 500ms;

using Clock = std::chrono::steady_clock;

void on_wake(int) {}

// The subscription: one thread that subscribes, listens, and subscribes
// again with a capped back-off when the stream ends. The status is online
// while it is subscribed and frames come: with empty hits, one that stalls
// goes offline until its next frame, so that every count the discovery
// configs point at shows as unavailable rather than stays at its last value.
class Session {
public:
    Session(const Settings &settings, const Topics &topics, Publisher &publisher)
        : settings_(settings), topics_(topics), publisher_(publisher) {}
    ~Session() {
        if (thread_.joinable())
            thread_.join();
    }

    void start() { thread_ = std::thread([this] { run(); }); }

    void request_quit() {
        quit_.store(true);
        listener_wake_.wake();
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }
    bool finished() const { return finished_.load(); }
    // Waits until the session's thread is done or `deadline` passed.
    bool wait_finished(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return wake_.wait_until(lock, deadline, [this] { return finished_.load(); });
    }
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

    // From the main flow, every kWatchPeriod: a stall, the frames again,
    // and the counts sent again within their expiry.
    void watch(Clock::time_point now);

private:
    void run();
    void set_subscribed(bool subscribed);
    bool pause_for(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, delay, [this] { return quit_.load(); });
    }
    void announce(pexor_subscriber *subscriber, uint32_t major, uint32_t minor);
    void begin_subscription(pexor_subscriber *subscriber);
    void count(const pexor_detections &record, pexor_subscriber *subscriber);

    void end_if_quitting(pexor_subscriber *subscriber);

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self);
    static void on_teardown(void *self) { static_cast<Session *>(self)->stream_ended_ = true; }

    const Settings &settings_;
    const Topics &topics_;
    Publisher &publisher_;

    pexor_subscriber *subscriber_ = nullptr;
    bool stream_ended_ = false;
    bool unsubscribed_ = false;  // by the frame callback, on a stop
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

    std::atomic<bool> quit_{false}, finished_{false};
    pexor::common::ListenerWake listener_wake_;  // created by the session's thread
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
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
        next_refresh_ = now + std::chrono::seconds(settings_.expire_after) / 3;
    }
}

// A new subscription: a writer of its own, and one count slot per distinct
// name of its table, in the order of the names, each knowing what its topic
// was given before.
void Session::begin_subscription(pexor_subscriber *subscriber) {
    writer_.emplace([this](int32_t det_class) {
        return std::string_view(pexor_subscriber_det_class_string(subscriber_, det_class));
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

void Session::on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self) {
    auto *session = static_cast<Session *>(self);
    pexor_detections *record = *detections;
    *detections = nullptr;
    // Nothing may unwind into the library's frames: a frame that cannot be
    // handled for want of memory is lost, and the next one is tried.
    try {
        session->line_.clear();
        session->writer_->append_line(session->line_, *record);
        session->line_.pop_back();  // the newline: a reader adds its own per message
        session->publisher_.offer_frame(session->line_);
        session->count(*record, subscriber);
    } catch (...) {
    }
    std::free(record);
    session->end_if_quitting(subscriber);
}

// A stop, seen after every frame (listener_wake.hpp says why).
void Session::end_if_quitting(pexor_subscriber *subscriber) {
    if (!quit_.load() || unsubscribed_)
        return;
    listener_wake_.end_session_from_frame(subscriber);
    unsubscribed_ = true;
}

void Session::run() {
    (void)listener_wake_.create(kWakeSignal);
    pexor::common::Backoff backoff;
    auto wait = [this](std::chrono::milliseconds delay) { return pause_for(delay); };
    while (!quit_.load()) {
        uint32_t major = 0, minor = 0;
        auto news = [](pexor::common::ServiceNews what) {
            if (what == pexor::common::ServiceNews::kAway)
                fprintf(stderr, "%s: the service is away; waiting for it\n", pexor::mqtt::kProgram);
            else
                fprintf(stderr, "%s: the service is back\n", pexor::mqtt::kProgram);
        };
        if (!pexor::common::wait_for_service(backoff, wait, &major, &minor, news))
            break;
        if (pexor_subscriber_create(&subscriber_, this, &Session::on_frame, &Session::on_teardown,
                                    settings_.channel) != PEXOR_SUBSCRIBER_OK) {
            pause_for(backoff.next());
            continue;
        }
        pexor_subscriber_set_receive_empty_hits(subscriber_, settings_.empty_hits);
        if (pexor_subscriber_connect(subscriber_) != PEXOR_SUBSCRIBER_OK) {
            pexor_subscriber_close(&subscriber_);
            pause_for(backoff.next());
            continue;
        }
        backoff.reset();
        begin_subscription(subscriber_);
        announce(subscriber_, major, minor);
        stream_ended_ = false;
        unsubscribed_ = false;
        listener_wake_.listen([this] {
            if (!quit_.load())
                pexor_subscriber_event_listener(subscriber_);
        });
        set_subscribed(false);
        if (quit_.load())
            break;
        pexor::common::end_subscription(&subscriber_, !stream_ended_);
        pause_for(backoff.next());
    }
    if (subscriber_)
        pexor::common::end_subscription(&subscriber_, !unsubscribed_);
    set_subscribed(false);
    std::lock_guard lock(mutex_);
    finished_.store(true);
    wake_.notify_all();
}

// SIGINT, SIGTERM and SIGHUP (the terminal or the ssh session went away)
// are blocked from the start of main, in every thread (the threads inherit
// the mask), and read from a signalfd by the main flow: a stop during
// start-up waits there instead of killing the program before it has said
// offline. The wake signal is blocked too, but for the listener.
void block_signals(sigset_t *stop) {
    sigemptyset(stop);
    sigaddset(stop, SIGINT);
    sigaddset(stop, SIGTERM);
    sigaddset(stop, SIGHUP);
    sigset_t blocked = *stop;
    sigaddset(&blocked, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

int stop_signals_fd(const sigset_t &stop) {
    if (!pexor::common::install_interrupting(kWakeSignal, on_wake) || signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return -1;
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

int run(Settings &settings, const sigset_t &stop) {
    const int signals = stop_signals_fd(stop);
    if (signals < 0) {
        fprintf(stderr, "%s: cannot set up signal handling: %s\n", pexor::mqtt::kProgram, strerror(errno));
        return pexor::mqtt::kExitSetup;
    }
    mosquitto_lib_init();
    const Topics topics(settings.prefix, settings.device, settings.channel);
    int status = pexor::mqtt::kExitOk;
    {
        Publisher publisher(settings, topics);
        std::string password = std::move(settings.password);
        explicit_bzero(settings.password.data(), settings.password.size());
        status = publisher.start(std::move(password));
        if (status != pexor::mqtt::kExitOk) {
            mosquitto_lib_cleanup();
            return status;
        }
        Session session(settings, topics, publisher);
        session.start();

        pollfd fds[2] = {{signals, POLLIN, 0}, {publisher.refused_fd(), POLLIN, 0}};
        for (;;) {
            const int ready = poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kWatchPeriod).count()));
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break;
            session.watch(Clock::now());
        }
        if (publisher.refused())
            status = pexor::mqtt::kExitRefused;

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
    close(signals);
    return status;
}

// The stop signals, blocked before the command line is read.
sigset_t stop_signals;

int run_settings(Settings &settings) { return run(settings, stop_signals); }

}  // namespace

int main(int argc, char **argv) {
    block_signals(&stop_signals);
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, pexor::mqtt::parse_settings, run_settings);
}
