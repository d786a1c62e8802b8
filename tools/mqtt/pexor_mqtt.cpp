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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture.hpp"
#include "capture/record.hpp"
#include "publisher.hpp"
#include "shared/resubscribe.hpp"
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

void on_wake(int) {}

// The subscription: one thread that subscribes, listens, and subscribes
// again with a capped back-off when the stream ends; the status is online
// exactly while it is subscribed.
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
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    void run();
    bool pause_for(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, delay, [this] { return quit_.load(); });
    }
    void announce(pexor_subscriber *subscriber);
    void count(const pexor::capture::Frame &frame, pexor_subscriber *subscriber);

    void end_if_quitting(pexor_subscriber *subscriber);

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self);
    static void on_teardown(void *self) { static_cast<Session *>(self)->stream_ended_ = true; }

    const Settings &settings_;
    const Topics &topics_;
    Publisher &publisher_;

    pexor_subscriber *subscriber_ = nullptr;
    bool stream_ended_ = false;
    bool unsubscribed_ = false;  // by the frame callback, on a stop
    pexor::capture::Frame frame_;
    std::string line_;
    std::map<std::string, uint32_t> counts_, last_counts_;

    std::atomic<bool> quit_{false}, finished_{false};
    pexor::common::ListenerWake listener_wake_;  // created by the session's thread
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// The discovery configs of the class table, then the status.
void Session::announce(pexor_subscriber *subscriber) {
    if (!settings_.discovery.empty()) {
        const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
        for (uint32_t i = 0; table && i < table->num_classes; i++) {
            const auto config = pexor::mqtt::discovery_config(settings_.discovery, topics_, settings_.device,
                                                              settings_.channel, table->classes[i].id,
                                                              table->classes[i].name);
            publisher_.set_retained(config.topic, config.payload);
        }
    }
    publisher_.set_retained(topics_.status, "online");
}

// Every class of the table and every name the frame carries, sent when its
// count differs from the one sent last.
void Session::count(const pexor::capture::Frame &frame, pexor_subscriber *subscriber) {
    counts_.clear();
    const pexor_det_classes *table = pexor_subscriber_available_det_classes(subscriber);
    for (uint32_t i = 0; table && i < table->num_classes; i++)
        counts_[table->classes[i].name] = 0;
    for (const auto &d : frame.detections)
        counts_[d.name]++;
    for (const auto &[name, n] : counts_) {
        auto [at, added] = last_counts_.try_emplace(name, n);
        if (!added && at->second == n)
            continue;
        at->second = n;
        publisher_.set_retained(topics_.count(name), std::to_string(n));
    }
}

void Session::on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self) {
    auto *session = static_cast<Session *>(self);
    pexor_detections *record = *detections;
    *detections = nullptr;
    pexor::capture::frame_of_record(*record, subscriber, &session->frame_);
    std::free(record);
    session->line_.clear();
    pexor::capture::append_line(session->line_, session->frame_);
    session->line_.pop_back();  // the newline: a reader adds its own per message
    session->publisher_.offer_frame(session->line_);
    session->count(session->frame_, subscriber);
    session->end_if_quitting(subscriber);
}

// A stream that never runs dry keeps the listener out of its wait, where the
// wake signal would end it: a stop is seen here, after every frame, and ends
// the subscription from the callback, which ends listening. The wake signal
// is held for the bus call, so that the timer cannot cut it short.
void Session::end_if_quitting(pexor_subscriber *subscriber) {
    if (!quit_.load() || unsubscribed_)
        return;
    pexor::common::SignalsHeld held(pexor::common::signal_set(kWakeSignal));
    pexor_subscriber_disconnect(subscriber);
    unsubscribed_ = true;
}

void Session::run() {
    (void)listener_wake_.create(kWakeSignal);
    pexor::tools::Backoff backoff;
    auto wait = [this](std::chrono::milliseconds delay) { return pause_for(delay); };
    while (!quit_.load()) {
        uint32_t major = 0, minor = 0;
        if (!pexor::tools::wait_for_service(backoff, wait, &major, &minor))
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
        announce(subscriber_);
        stream_ended_ = false;
        unsubscribed_ = false;
        listener_wake_.listen([this] {
            if (!quit_.load())
                pexor_subscriber_event_listener(subscriber_);
        });
        publisher_.set_retained(topics_.status, "offline");
        if (quit_.load())
            break;
        pexor::tools::end_subscription(&subscriber_, !stream_ended_);
        pause_for(backoff.next());
    }
    if (subscriber_)
        pexor::tools::end_subscription(&subscriber_, !unsubscribed_);
    publisher_.set_retained(topics_.status, "offline");
    finished_.store(true);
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
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (publisher.refused())
            status = pexor::mqtt::kExitRefused;

        session.request_quit();
        const auto give_up = std::chrono::steady_clock::now() + kUnsubscribeBudget;
        while (!session.finished() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(20ms);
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

}  // namespace

int main(int argc, char **argv) {
    sigset_t stop;
    block_signals(&stop);
    pexor::common::fill_closed_standard_descriptors();
    Settings settings;
    switch (pexor::mqtt::read_settings(argc, argv, &settings)) {
    case pexor::mqtt::Read::kHelp:
        return 0;
    case pexor::mqtt::Read::kBadUsage:
        return pexor::mqtt::kExitUsage;
    case pexor::mqtt::Read::kStopped:
        return pexor::mqtt::kExitOk;
    case pexor::mqtt::Read::kRun:
        break;
    }
    return run(settings, stop);
}
