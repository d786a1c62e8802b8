// The broker side of pexor-mqtt: one thread of its own owns the MQTT
// connection (libmosquitto driven through its socket, so that it can also
// wait for frames), keeps the frames in a bounded queue while the broker is
// away, and keeps the retained state (status, counts, discovery, stats) to
// send again after every reconnect. The listener only enqueues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "settings.hpp"
#include "topics.hpp"

struct mosquitto;

namespace pexor::mqtt {

class Publisher {
public:
    Publisher(const Settings &settings, const Topics &topics);
    ~Publisher();
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    // Sets the connection up (will, credentials, TLS files) and starts the
    // thread. On failure returns the exit status after one line on standard
    // error.
    int start(std::string password);

    // From any thread; never waits for the network. A full queue loses its
    // oldest frame.
    void offer_frame(std::string payload);
    // Sent now if connected, and again after every reconnect; an unchanged
    // payload is not sent again.
    void set_retained(const std::string &topic, std::string payload);
    // Sends the retained payloads of the topics that start with `prefix`
    // again, changed or not: a reader that lets a value expire without a
    // message keeps one that holds.
    void send_again(const std::string &prefix);

    // Readable (an eventfd) once the broker has refused the connection; the
    // thread has then ended after saying why.
    int refused_fd() const { return refused_fd_; }
    bool refused() const { return refused_.load(); }

    // Sends what is queued and what QoS 1 still owes, then the final status
    // and stats, within `budget`; what is left counts as dropped. Then
    // disconnects (no will) and joins the thread. False when the thread is
    // stuck in a call that does not return in time (a host name that does
    // not resolve): it is then left running, and the caller leaves.
    bool finish(std::chrono::milliseconds budget);

    Stats stats();

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void wake();
    bool step(Clock::time_point until);
    void try_connect();
    void drain();
    void connection_ended(int rc);
    void refuse(const std::string &reason);
    std::string reason_of(int rc) const;

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    void log_errors(bool on);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    const Settings &settings_;
    const Topics &topics_;
    mosquitto *mosq_ = nullptr;
    int wake_fd_ = -1;
    int refused_fd_ = -1;
    std::thread thread_;

    // Shared with the listener and the main flow.
    std::mutex mutex_;
    std::deque<std::string> queue_;
    std::map<std::string, std::string> retained_;  // topic -> payload
    std::set<std::string> dirty_;                  // topics not sent since they changed or we reconnected
    Stats stats_;
    bool finishing_ = false;
    bool done_ = false;  // run() has returned
    std::condition_variable done_changed_;
    Clock::time_point deadline_{};
    std::atomic<bool> refused_{false};

    // The thread's own.
    bool have_socket_ = false;
    bool connected_ = false;  // the broker accepted us
    bool ever_connected_ = false;
    bool said_unreachable_ = false;
    Clock::time_point next_attempt_{};
    std::chrono::milliseconds delay_;
    std::set<int> frame_mids_;     // frames handed over, not yet sent (QoS 0) or acknowledged (QoS 1)
    std::set<int> retained_mids_;  // retained messages not yet acknowledged
    std::set<int> early_mids_;     // sent before mosquitto_publish returned their mid
    std::string last_error_;       // the library's last error line while connecting (the TLS failures say why there)
};

}  // namespace pexor::mqtt
