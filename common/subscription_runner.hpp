// The subscription runner: the one owner of a program's subscriber. It
// creates, connects, listens and ends the subscription, and in the
// resubscribing mode comes back after every outage with the capped back-off
// of resubscribe.hpp. The program gives it a frame handler and a phase
// handler; both are called on the runner's thread behind one catch-all
// boundary, so that nothing unwinds into the library's C frames (which are
// built without exceptions) whatever a handler throws.
//
// Two modes:
// - start(): a thread of the runner's own stays subscribed until stop()
//   (pexor-top, pexor-mqtt, the programs to come).
// - open() then listen(), or run_once(): one subscription on the calling
//   threads (pexor-dump, the Python reader). open() makes the bus calls on
//   the caller's thread, so that a failure and the library's lines of it
//   reach that caller; listen() may run on another thread.
//
// The wake signal (signals.hpp) must have its empty handler installed
// (install_wake_handler) and be blocked on every thread that makes bus
// calls; the runner opens it to its listening thread only while it waits
// for frames.
#pragma once

#include <pexor_subscriber.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "listener_wake.hpp"
#include "resubscribe.hpp"

namespace pexor::common {

// A frame's record, freed with free() unless the handler takes it.
struct FreeRecord {
    void operator()(pexor_detections *record) const noexcept { std::free(record); }
};
using Record = std::unique_ptr<pexor_detections, FreeRecord>;

// Where the runner is, as a program shows it.
enum class RunnerPhase {
    kWaitingForService,  // polling the service's version (why: how the last subscription ended)
    kSubscribed,         // connected, listening
    kPaused,             // a try failed or a subscription ended; the next try at retry_at
    kEnding,             // a stop is being carried out (the unsubscribe may take a while)
    kFinished,           // the runner's thread is done
};

struct RunnerState {
    using Clock = std::chrono::steady_clock;
    RunnerPhase phase = RunnerPhase::kWaitingForService;
    std::string why;                          // why the last subscription ended or failed; empty when none
    Clock::time_point since{};                // when the phase began
    std::optional<Clock::time_point> retry_at;  // while pausing: when the next try comes
    bool have_version = false;
    uint32_t major = 0, minor = 0;
    bool empty_hits = false;                  // the flag of the current (or next) subscription
    unsigned subscriptions = 0;               // successful connects so far
};

// How a single subscription (open, listen, run_once) ended.
enum class Outcome {
    kSubscribed,      // open() only: created and connected
    kCreateFailed,    // code: create's result
    kConnectFailed,   // code: connect's result
    kStreamEnded,     // the service ended the stream (teardown)
    kBrokeOff,        // the stream failed: a read failed or a frame could not be decoded
    kStopped,         // stop() was asked
    kEndedByHandler,  // the frame handler returned false
};

struct Result {
    Outcome outcome = Outcome::kSubscribed;
    int code = PEXOR_SUBSCRIBER_OK;
};

// A single shot that could not subscribe: the program's one line for it
// on standard error, "PROGRAM: cannot create a subscriber: WHY (CODE)" or
// "PROGRAM: cannot subscribe to channel N: WHY (CODE)". False, and nothing
// written, for any other outcome.
bool report_open_failure(const char *program, const Result &result, int32_t channel);

class SubscriptionRunner {
public:
    struct Handlers {
        // Each frame, on the listening thread; the record is the handler's
        // to take (it is freed after the call otherwise). The subscriber is
        // for class names. False ends the subscription after this frame. A
        // handler that throws loses the frame; listening goes on.
        std::function<bool(Record &record, pexor_subscriber *subscriber)> frame{};
        // Each change of phase, on the runner's thread, with the state as it
        // is now; the subscriber is there while subscribed and ending (to read
        // its class table), none otherwise. Resubscribing mode only: a single
        // shot reports none. Optional.
        std::function<void(const RunnerState &state, pexor_subscriber *subscriber)> phase{};
        // Once per outage of the service, and once when it is back
        // (resubscribing mode only). Optional.
        std::function<void(ServiceNews news)> news{};
    };

    SubscriptionRunner(int32_t channel, bool empty_hits, Handlers handlers);
    // Stops and joins the runner's thread, and ends a subscription still open.
    ~SubscriptionRunner();
    SubscriptionRunner(const SubscriptionRunner &) = delete;
    SubscriptionRunner &operator=(const SubscriptionRunner &) = delete;

    // Resubscribing mode: starts the runner's thread, which blocks the wake
    // signal and then stays subscribed until stop(). False when the thread
    // cannot be had.
    bool start();

    // Single-shot mode, on the calling thread: create, set empty hits,
    // connect. kSubscribed, or kCreateFailed / kConnectFailed with the
    // library's code, or kStopped when a stop came first.
    Result open();
    // Single-shot mode, after open() succeeded, on the thread that is to
    // listen: listens until the stream ends, breaks off, a stop or the frame
    // handler ends it; then ends the subscription at the service (unless
    // the frame callback did) and closes it.
    Result listen();
    // open() and listen() on the calling thread.
    Result run_once();

    // From any thread but a signal handler: ends whatever runs now (a wait,
    // a pause, a listen: the last through the wake timer) and the runner's
    // loop. A bus call under way is let finish.
    void stop();
    // From any thread: subscribe again with `empty_hits` (the handle is kept:
    // disconnect, then connect); in the pause or a wait it is taken at the
    // next subscription.
    void resubscribe(bool empty_hits);

    // A stop or a resubscribe that the runner has not finished yet.
    bool request_pending() const;
    bool finished() const { return finished_.load(); }
    // Waits for the runner's thread to finish until `deadline`; true if it did.
    bool wait_finished(std::chrono::steady_clock::time_point deadline);
    void join();

    RunnerState state() const;

    // Single-shot mode: the subscriber between open() and the end of
    // listen() (for its class table), none before and after.
    pexor_subscriber *subscriber() const { return subscriber_; }

private:
    void loop();
    bool subscribe();
    bool reconnect();
    void listen_once();
    bool pause_for(std::chrono::milliseconds delay);
    void set_phase(RunnerPhase phase, std::string why = {});
    void tell_phase();
    void end_if_asked(pexor_subscriber *subscriber);
    bool resubscribe_asked() const { return resubscribes_.load() != resubscribes_seen_; }
    bool apply_resubscribe();
    void end_here(bool unsubscribe);
    void ensure_wake();

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self) noexcept;
    static void on_teardown(void *self) noexcept;

    const int32_t channel_;
    Handlers handlers_;

    // The listening thread's own.
    pexor_subscriber *subscriber_ = nullptr;
    bool stream_ended_ = false;
    bool unsubscribed_ = false;     // by end_if_asked, from the frame callback
    bool ended_by_handler_ = false;
    pid_t wake_thread_ = 0;         // the thread listener_wake_ is aimed at

    std::atomic<bool> stop_{false}, finished_{false};
    std::atomic<unsigned> resubscribes_{0};
    std::atomic<bool> wanted_empty_hits_;
    unsigned resubscribes_seen_ = 0;  // written under mutex_

    ListenerWake listener_wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    RunnerState state_;  // under mutex_
    std::thread thread_;
};

}  // namespace pexor::common
