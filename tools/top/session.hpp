// The subscription behind pexor-top: one thread owns the subscriber (create,
// connect, listen, disconnect, close), keeps what the view shows, and comes
// back when the stream ends. The view reads copies under a lock.
#pragma once

#include <pexor_subscriber.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "listener_wake.hpp"

namespace pexor::top {

using Clock = std::chrono::steady_clock;

// A frame as every tool sees it (the capture format's), and when it came.
struct Arrival {
    Clock::time_point at;
    capture::Frame frame;
};

enum class Phase { connecting, streaming, waiting, ending };

struct Snapshot {
    Phase phase = Phase::connecting;
    std::string note;                     // why we are waiting, if we are
    Clock::time_point phase_since{};
    std::optional<Clock::time_point> retry_at;
    bool have_version = false;
    uint32_t major = 0, minor = 0;
    int32_t channel = 0;
    bool empty_hits = false;
    unsigned subscriptions = 0;           // successful connects so far
    uint64_t frames = 0;                  // frames received in all subscriptions
    std::deque<Arrival> last_second;      // oldest first
    std::optional<Arrival> latest;
};

class Session {
public:
    // The signal that interrupts the listener's wait, sent by the session's
    // wake timer to the session thread alone; its handler must be installed
    // (no SA_RESTART).
    static constexpr int kWakeSignal = SIGUSR1;

    Session(int32_t channel, bool empty_hits);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void start();
    void request_quit();
    void toggle_empty_hits();
    bool request_pending() const;
    bool finished() const { return finished_.load(); }
    void join();

    Snapshot snapshot(Clock::time_point now);

private:
    void run();
    bool apply_toggles();
    bool subscribe(std::string *why);
    void listen_once();
    bool pause_for(std::chrono::milliseconds delay);
    void set_phase(Phase phase, std::string note = {}, std::optional<Clock::time_point> retry_at = {});

    void end_if_asked(pexor_subscriber *subscriber);

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self);
    static void on_teardown(void *self);

    pexor_subscriber *subscriber_ = nullptr;          // session thread only
    bool stream_ended_ = false;                      // session thread only
    bool unsubscribed_ = false;                      // by the frame callback; session thread only
    unsigned toggles_seen_ = 0;                      // written by the session thread, under mutex_

    std::atomic<bool> quit_{false};
    std::atomic<unsigned> toggles_{0};
    common::ListenerWake listener_wake_;             // created by the session thread
    std::atomic<bool> finished_{false};

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Snapshot state_;

    std::thread thread_;
};

}  // namespace pexor::top
