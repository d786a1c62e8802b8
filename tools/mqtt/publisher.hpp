// The broker side of pexor-mqtt: one thread of its own owns the MQTT
// connection (libmosquitto driven through its socket, so that it can also
// wait for frames), keeps the frames in a bounded queue while the broker is
// away, and keeps the retained state (status, counts, discovery, stats) to
// send again after every reconnect. What the library holds for the broker
// is bounded too: a window of frames, one message per retained topic. The
// listener only enqueues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "settings.hpp"
#include "topics.hpp"

struct mosquitto;
struct mqtt5__property;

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
    // An event's line for the events topic, with the frames' QoS, in the
    // frames' queue and counted with them in the stats.
    void offer_event(std::string payload);
    // Sent now if connected, and again after every reconnect; an unchanged
    // payload is not sent again. One message per topic is with the broker
    // at a time: a newer payload waits for its acknowledgement and replaces
    // any that waits with it.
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

    int configure();
    void run();
    void wake();
    bool step(Clock::time_point until);
    void try_connect();
    void drain();
    void connection_ended(int rc);
    void attempt_failed(const std::string &reason);
    void carried_traffic();
    void watch_window(Clock::time_point now);
    void refuse(const std::string &reason);
    void give_up();
    void watch_end();
    void start_afresh();
    void refuse_from(const std::string &what, std::size_t bytes);
    std::string reason_of(int rc) const;
    std::string tls_reason() const;
    int next_mid() const { return last_mid_ % 65535 + 1; }
    void note_mid(int mid) {
        if (mid > 0)
            last_mid_ = mid;
    }

    static void on_connect(mosquitto *, void *self, int rc, int flags, const mqtt5__property *props);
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
    std::string password_;  // for a client started afresh; libmosquitto keeps its own copy as long

    // Shared with the listener and the main flow.
    std::mutex mutex_;
    struct Queued {
        std::string payload;
        bool event = false;  // for the events topic; a frame otherwise
    };
    void enqueue(Queued message);
    std::deque<Queued> queue_;
    std::map<std::string, std::string> retained_;  // topic -> payload
    std::set<std::string> dirty_;                  // topics not sent since they changed or we reconnected
    Stats stats_;
    std::size_t frames_in_flight_ = 0;    // handed over, not yet sent (QoS 0) or acknowledged (QoS 1)
    std::size_t unacknowledged_ = 0;      // every QoS 1 message handed over and not yet acknowledged
    bool finishing_ = false;
    bool done_ = false;  // run() has returned
    std::condition_variable done_changed_;
    Clock::time_point deadline_{};
    std::atomic<bool> refused_{false};

    // The thread's own.
    bool have_socket_ = false;
    bool connected_ = false;  // the broker accepted us
    bool proven_ = false;     // this connection has carried traffic: the back-off starts again
    bool ever_tried_ = false;
    bool mqtt5_ = true;       // until a broker says it speaks only 3.1.1
    bool fall_back_ = false;  // that CONNACK came: try again at once
    // What standard error was told last: one line when an outage starts,
    // one when it ends.
    bool said_up_ = false, said_down_ = false;
    bool said_too_large_ = false, said_stalled_ = false;
    Clock::time_point attempt_started_{}, connected_at_{}, last_ack_{};
    Clock::time_point next_attempt_{};
    std::chrono::milliseconds delay_;
    uint32_t max_packet_ = 0;  // the broker's Maximum Packet Size (MQTT 5), 0: not said

    // Message ids: libmosquitto counts them round from 65535 to 1 and does
    // not skip one still in flight, so a QoS 1 message waits while the next
    // id is taken, and QoS 0 frames, which may share an id with an old QoS 1
    // message, are told apart by their order.
    struct InFlight {
        bool frame;
        std::string topic;       // of a retained message
        std::size_t bytes = 0;   // of its PUBLISH packet
        std::size_t covers = 0;  // the largest QoS 0 frame on this connection written before it was handed over
    };
    struct Written {
        int mid;
        std::size_t bytes;
    };
    int last_mid_ = 0;
    std::map<int, InFlight> acked_mids_;  // QoS 1 messages awaiting their PUBACK
    std::map<std::string, int> topic_mids_;  // retained topic -> its message awaiting PUBACK
    std::deque<Written> written_mids_;  // QoS 0 frames not yet written, in the order written
    std::set<int> early_mids_;     // written before mosquitto_publish returned their mid
    bool in_qos0_publish_ = false;
    std::string last_error_;       // the library's last error line while connecting (the TLS failures say why there)
    long verify_result_ = 0;       // X509_V_OK, or the check of the broker's certificate that failed

    // A broker that ends the connection on a message it will not take
    // (a 3.1.1 broker announces no size): the library sends a QoS 1 message
    // first again after every reconnect, so nothing else would flow; a
    // QoS 0 frame is gone, but the next as large ends the next connection.
    bool acked_here_ = false;        // this connection has carried an acknowledgement
    std::size_t largest_taken_ = 0;  // the largest PUBLISH the broker acknowledged, or read before an acknowledgement
    std::size_t qos0_written_ = 0;   // the largest QoS 0 frame written on this connection
    std::size_t qos0_suspect_ = 0;   // the smallest of those on the last connections that ended
    int qos0_count_ = 0;             // how many in a row ended after a QoS 0 frame larger than any taken
    int wedge_mid_ = 0;              // the oldest message owed when the last connections ended
    int wedge_count_ = 0;            // how many in a row ended so, without an acknowledgement
    bool afresh_ = false;            // the client starts afresh before the next try
    std::size_t refuse_from_ = 0;    // PUBLISH packets this large are not sent; 0: no such limit
    bool said_wedged_ = false;
};

}  // namespace pexor::mqtt
