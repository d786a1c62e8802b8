#include "subscription_runner.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <pexor/subscriber.hpp>

#include "signals.hpp"

namespace pexor::common {

namespace {

// The wake signal held for a bus call: a wake landing in one fails it with
// -EINTR and may leave a session at the service.
class WakeHeld : public SignalsHeld {
public:
    WakeHeld() : SignalsHeld(signal_set(wake_signal())) {}
};

}  // namespace

SubscriptionRunner::SubscriptionRunner(int32_t channel, bool empty_hits, Handlers handlers)
    : channel_(channel), handlers_(std::move(handlers)), wanted_empty_hits_(empty_hits) {
    state_.empty_hits = empty_hits;
    state_.since = RunnerState::Clock::now();
}

SubscriptionRunner::~SubscriptionRunner() {
    if (thread_.joinable()) {
        stop();
        thread_.join();
    }
    if (subscriber_)
        end_here(!stream_ended_ && !unsubscribed_);
}

bool SubscriptionRunner::start() {
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        return false;
    }
    return true;
}

void SubscriptionRunner::stop() {
    stop_.store(true);
    listener_wake_.wake();  // after the flag is set
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void SubscriptionRunner::resubscribe(bool empty_hits) {
    wanted_empty_hits_.store(empty_hits);
    resubscribes_.fetch_add(1);
    listener_wake_.wake();  // after the request is counted
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool SubscriptionRunner::request_pending() const {
    if (stop_.load())
        return !finished_.load();
    std::lock_guard lock(mutex_);
    return resubscribes_.load() != resubscribes_seen_;
}

bool SubscriptionRunner::wait_finished(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return finished_.load(); });
}

void SubscriptionRunner::join() {
    if (thread_.joinable())
        thread_.join();
}

RunnerState SubscriptionRunner::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void SubscriptionRunner::set_phase(RunnerPhase phase, std::string why) {
    {
        std::lock_guard lock(mutex_);
        state_.phase = phase;
        state_.why = std::move(why);
        state_.since = RunnerState::Clock::now();
        state_.retry_at.reset();
    }
    tell_phase();
}

// The program's phase handler behind the boundary: what it throws ends
// here, on the runner's thread, and the runner goes on.
void SubscriptionRunner::tell_phase() {
    if (!handlers_.phase)
        return;
    try {
        const RunnerState now = state();
        handlers_.phase(now, now.phase == RunnerPhase::kSubscribed || now.phase == RunnerPhase::kEnding
                                 ? subscriber_
                                 : nullptr);
    } catch (...) {
    }
}

// False when a stop cut the pause short.
bool SubscriptionRunner::pause_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    state_.retry_at = RunnerState::Clock::now() + delay;
    const bool stopped = changed_.wait_for(lock, delay, [this] { return stop_.load(); });
    state_.retry_at.reset();
    return !stopped;
}

// Takes in the resubscribes asked for so far; the flag to subscribe with.
bool SubscriptionRunner::apply_resubscribe() {
    std::lock_guard lock(mutex_);
    const unsigned asked = resubscribes_.load();
    if (asked != resubscribes_seen_)
        state_.empty_hits = wanted_empty_hits_.load();
    resubscribes_seen_ = asked;
    return state_.empty_hits;
}

void SubscriptionRunner::on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self) noexcept {
    auto *runner = static_cast<SubscriptionRunner *>(self);
    Record record(*detections);
    *detections = nullptr;
    try {
        if (runner->handlers_.frame && !runner->handlers_.frame(record, subscriber) && !runner->unsubscribed_) {
            runner->ended_by_handler_ = true;
            runner->listener_wake_.end_session_from_frame(subscriber);
            runner->unsubscribed_ = true;
        }
    } catch (...) {
        // The frame is lost; the next one is tried.
    }
    record.reset();
    runner->end_if_asked(subscriber);
}

void SubscriptionRunner::on_teardown(void *self) noexcept { static_cast<SubscriptionRunner *>(self)->stream_ended_ = true; }

// A stop or a resubscribe, seen after every frame (listener_wake.hpp says
// why).
void SubscriptionRunner::end_if_asked(pexor_subscriber *subscriber) {
    if (unsubscribed_ || (!stop_.load() && !resubscribe_asked()))
        return;
    // The phases are the resubscribing loop's; a single shot reports none.
    if (stop_.load() && thread_.joinable())
        set_phase(RunnerPhase::kEnding);  // a service that does not answer keeps us here
    listener_wake_.end_session_from_frame(subscriber);
    unsubscribed_ = true;
}

// Ends the subscription (at the service too when `unsubscribe`), with the
// wake signal held for the bus calls.
void SubscriptionRunner::end_here(bool unsubscribe) {
    const WakeHeld held;
    end_subscription(&subscriber_, unsubscribe);
}

void SubscriptionRunner::ensure_wake() {
    const pid_t self = gettid();
    if (wake_thread_ == self)
        return;
    (void)listener_wake_.create(wake_signal());
    wake_thread_ = self;
}

// The wake signal stays blocked outside the wait for frames, so that it
// cannot cut a bus call short.
void SubscriptionRunner::listen_once() {
    ensure_wake();
    stream_ended_ = false;
    unsubscribed_ = false;
    ended_by_handler_ = false;
    listener_wake_.listen([this] {
        if (!stop_.load() && !resubscribe_asked())
            (void)pexor_subscriber_event_listener(subscriber_);
    });
}

Result SubscriptionRunner::open() {
    const WakeHeld held;
    const bool empty_hits = apply_resubscribe();
    int rc = pexor_subscriber_create(&subscriber_, this, &SubscriptionRunner::on_frame,
                                     &SubscriptionRunner::on_teardown, channel_);
    if (rc != PEXOR_SUBSCRIBER_OK)
        return {Outcome::kCreateFailed, rc};
    if (stop_.load()) {
        (void)pexor_subscriber_close(&subscriber_);
        return {Outcome::kStopped, PEXOR_SUBSCRIBER_OK};
    }
    (void)pexor_subscriber_set_receive_empty_hits(subscriber_, empty_hits);
    rc = pexor_subscriber_connect(subscriber_);
    if (rc != PEXOR_SUBSCRIBER_OK) {
        (void)pexor_subscriber_close(&subscriber_);
        return {Outcome::kConnectFailed, rc};
    }
    std::lock_guard lock(mutex_);
    state_.subscriptions++;
    return {};
}

Result SubscriptionRunner::listen() {
    if (!subscriber_)
        return {Outcome::kStopped, PEXOR_SUBSCRIBER_OK};
    {
        // Blocked on this thread from here on, as the loop's thread has it.
        const sigset_t wake = signal_set(wake_signal());
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    }
    listen_once();
    const bool stopped = stop_.load();
    // The session is ended at the service however the stream ended, unless
    // the frame callback did it already.
    end_here(!unsubscribed_);
    if (ended_by_handler_)
        return {Outcome::kEndedByHandler, PEXOR_SUBSCRIBER_OK};
    if (stopped)
        return {Outcome::kStopped, PEXOR_SUBSCRIBER_OK};
    if (stream_ended_)
        return {Outcome::kStreamEnded, PEXOR_SUBSCRIBER_OK};
    return {Outcome::kBrokeOff, PEXOR_SUBSCRIBER_OK};
}

Result SubscriptionRunner::run_once() {
    const Result opened = open();
    return opened.outcome == Outcome::kSubscribed ? listen() : opened;
}

// Create, set the flag and connect; on failure the subscriber is released
// and the state's why says which step failed.
bool SubscriptionRunner::subscribe() {
    const Result opened = open();
    if (opened.outcome == Outcome::kCreateFailed) {
        // create reads the class table: the service answered its version a
        // moment ago, so that read is what failed.
        set_phase(RunnerPhase::kPaused, "the class table could not be read");
        return false;
    }
    if (opened.outcome == Outcome::kConnectFailed) {
        set_phase(RunnerPhase::kPaused, "the service refused the subscription");
        return false;
    }
    return opened.outcome == Outcome::kSubscribed;
}

// A new flag needs a new subscription; the handle is kept.
bool SubscriptionRunner::reconnect() {
    const WakeHeld held;
    if (!unsubscribed_)
        (void)pexor_subscriber_disconnect(subscriber_);
    (void)pexor_subscriber_set_receive_empty_hits(subscriber_, apply_resubscribe());
    if (pexor_subscriber_connect(subscriber_) == PEXOR_SUBSCRIBER_OK) {
        std::lock_guard lock(mutex_);
        state_.subscriptions++;
        return true;
    }
    (void)pexor_subscriber_close(&subscriber_);
    return false;
}

void SubscriptionRunner::loop() {
    {
        const sigset_t wake = signal_set(wake_signal());
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    }
    ensure_wake();
    Backoff backoff;
    auto wait = [this](std::chrono::milliseconds delay) { return pause_for(delay); };
    auto news = [this](ServiceNews what) {
        if (!handlers_.news)
            return;
        try {
            handlers_.news(what);
        } catch (...) {
        }
    };
    std::string why;  // how the last subscription ended, shown while we wait
    while (!stop_.load()) {
        set_phase(RunnerPhase::kWaitingForService, why);
        uint32_t major = 0, minor = 0;
        if (!wait_for_service(backoff, wait, &major, &minor, news))
            break;
        {
            std::lock_guard lock(mutex_);
            state_.have_version = true;
            state_.major = major;
            state_.minor = minor;
        }
        if (!subscribe()) {
            why = state().why;
            if (!stop_.load())
                pause_for(backoff.next());
            continue;
        }
        backoff.reset();
        why.clear();
        for (;;) {
            set_phase(RunnerPhase::kSubscribed);
            listen_once();
            if (stop_.load()) {
                if (state().phase != RunnerPhase::kEnding)
                    set_phase(RunnerPhase::kEnding);
                end_here(!unsubscribed_);
                break;
            }
            if (resubscribe_asked()) {
                if (reconnect())
                    continue;
                why = "the service refused the new subscription";
                set_phase(RunnerPhase::kPaused, why);
                break;
            }
            const bool ended = stream_ended_;
            why = ended_by_handler_ ? "the program ended the subscription"
                  : ended           ? "the service ended the stream"
                                    : "the stream broke off";
            // Said before the unsubscribe, which a service that does not
            // answer keeps waiting: the program shows at once that frames
            // stopped (pexor-mqtt's status goes offline).
            set_phase(RunnerPhase::kPaused, why);
            end_here(!ended && !unsubscribed_);
            break;
        }
        if (!stop_.load() && !pause_for(backoff.next()))
            break;
    }
    if (subscriber_)
        end_here(!unsubscribed_);
    set_phase(RunnerPhase::kFinished);
    std::lock_guard lock(mutex_);
    finished_.store(true);
    changed_.notify_all();
}

bool report_open_failure(const char *program, const Result &result, int32_t channel) {
    if (result.outcome == Outcome::kCreateFailed) {
        fprintf(stderr, "%s: cannot create a subscriber: %s (%d)\n", program,
                pexor::Result(result.code).describe().data(), result.code);
        return true;
    }
    if (result.outcome == Outcome::kConnectFailed) {
        fprintf(stderr, "%s: cannot subscribe to channel %d: %s (%d)\n", program, static_cast<int>(channel),
                pexor::Result(result.code).describe().data(), result.code);
        return true;
    }
    return false;
}

}  // namespace pexor::common
