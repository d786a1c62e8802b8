#include "session.hpp"

#include <pexor_subscriber.h>
#include <signal.h>

#include <cstdlib>

#include "capture/record.hpp"
#include "resubscribe.hpp"

namespace pexor::top {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}

Session::Session(int32_t channel, bool empty_hits) {
    state_.channel = channel;
    state_.empty_hits = empty_hits;
    state_.phase_since = Clock::now();
}

Session::~Session() { join(); }

void Session::start() { thread_ = std::thread([this] { run(); }); }

void Session::join() {
    if (thread_.joinable())
        thread_.join();
}

void Session::request_quit() {
    quit_.store(true);
    listener_wake_.wake();  // after the request's flag is set
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void Session::toggle_empty_hits() {
    toggles_.fetch_add(1);
    listener_wake_.wake();  // after the request's flag is set
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

bool Session::request_pending() const {
    if (quit_.load())
        return !finished_.load();
    std::lock_guard lock(mutex_);
    return toggles_.load() != toggles_seen_;
}

Snapshot Session::snapshot(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!state_.last_second.empty() && now - state_.last_second.front().at > kWindow)
        state_.last_second.pop_front();
    return state_;
}

void Session::set_phase(Phase phase, std::string note, std::optional<Clock::time_point> retry_at) {
    std::lock_guard lock(mutex_);
    state_.phase = phase;
    state_.note = std::move(note);
    state_.phase_since = Clock::now();
    state_.retry_at = retry_at;
}

// False when a quit or a toggle cut the pause short.
bool Session::pause_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    state_.retry_at = Clock::now() + delay;
    const bool interrupted = wake_.wait_for(lock, delay, [this] { return quit_.load(); });
    state_.retry_at.reset();
    return !interrupted;
}

void Session::on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *self) {
    auto *session = static_cast<Session *>(self);
    pexor_detections *record = *detections;
    *detections = nullptr;
    // Nothing may unwind into the library's frames: a frame that cannot be
    // shown for want of memory is lost, and the next one is tried.
    try {
        Arrival arrival{Clock::now(), {}};
        capture::frame_of_record(*record, subscriber, &arrival.frame);
        std::lock_guard lock(session->mutex_);
        session->state_.frames++;
        session->state_.last_second.push_back(arrival);
        session->state_.latest = std::move(arrival);
    } catch (...) {
    }
    std::free(record);
    session->end_if_asked(subscriber);
}

// A quit or a toggle, seen after every frame (listener_wake.hpp says why).
void Session::end_if_asked(pexor_subscriber *subscriber) {
    if (unsubscribed_ || (!quit_.load() && toggles_.load() == toggles_seen_))
        return;
    if (quit_.load())
        set_phase(Phase::ending);  // a service that does not answer keeps us here
    listener_wake_.end_session_from_frame(subscriber);
    unsubscribed_ = true;
}

void Session::on_teardown(void *self) { static_cast<Session *>(self)->stream_ended_ = true; }

// Takes in the toggles asked for so far; the flag to subscribe with.
bool Session::apply_toggles() {
    std::lock_guard lock(mutex_);
    const unsigned toggles = toggles_.load();
    if ((toggles - toggles_seen_) % 2 == 1)
        state_.empty_hits = !state_.empty_hits;
    toggles_seen_ = toggles;
    return state_.empty_hits;
}

// Create, set the flag and connect; on failure the subscriber is released
// and `why` says which step failed.
bool Session::subscribe(std::string *why) {
    const bool empty_hits = apply_toggles();
    if (pexor_subscriber_create(&subscriber_, this, &Session::on_frame, &Session::on_teardown,
                                state_.channel) != PEXOR_SUBSCRIBER_OK) {
        // create reads the class table: the service answered its version a
        // moment ago, so that read is what failed.
        *why = "the class table could not be read";
        return false;
    }
    pexor_subscriber_set_receive_empty_hits(subscriber_, empty_hits);
    if (pexor_subscriber_connect(subscriber_) != PEXOR_SUBSCRIBER_OK) {
        pexor_subscriber_close(&subscriber_);
        *why = "the service refused the subscription";
        return false;
    }
    std::lock_guard lock(mutex_);
    state_.subscriptions++;
    return true;
}

// The wake signal stays blocked outside the wait for frames, so that it
// cannot cut a bus call short.
void Session::listen_once() {
    stream_ended_ = false;
    unsubscribed_ = false;
    listener_wake_.listen([this] {
        if (!quit_.load() && toggles_.load() == toggles_seen_)
            pexor_subscriber_event_listener(subscriber_);
    });
}

void Session::run() {
    (void)listener_wake_.create(kWakeSignal);
    common::Backoff backoff;
    auto wait = [this](std::chrono::milliseconds delay) { return pause_for(delay); };
    std::string reason;  // why the last subscription ended, shown while we wait
    while (!quit_.load()) {
        set_phase(Phase::connecting, reason);
        uint32_t major = 0, minor = 0;
        // The screen says that we wait, and why.
        if (!common::wait_for_service(backoff, wait, &major, &minor, [](common::ServiceNews) {}))
            break;
        {
            std::lock_guard lock(mutex_);
            state_.have_version = true;
            state_.major = major;
            state_.minor = minor;
        }
        if (!subscribe(&reason)) {
            set_phase(Phase::waiting, reason);
            pause_for(backoff.next());
            continue;
        }
        backoff.reset();
        reason.clear();
        for (;;) {
            set_phase(Phase::streaming);
            listen_once();
            if (quit_.load()) {
                set_phase(Phase::ending);
                common::end_subscription(&subscriber_, !unsubscribed_);
                break;
            }
            if (toggles_.load() != toggles_seen_) {
                // A new flag needs a new subscription; the handle is kept.
                if (!unsubscribed_)
                    pexor_subscriber_disconnect(subscriber_);
                pexor_subscriber_set_receive_empty_hits(subscriber_, apply_toggles());
                if (pexor_subscriber_connect(subscriber_) == PEXOR_SUBSCRIBER_OK) {
                    std::lock_guard lock(mutex_);
                    state_.subscriptions++;
                    continue;
                }
                pexor_subscriber_close(&subscriber_);
                reason = "the service refused the new subscription";
                set_phase(Phase::waiting, reason);
                break;
            }
            const bool ended = stream_ended_;
            common::end_subscription(&subscriber_, false);
            reason = ended ? "the service ended the stream" : "the stream broke off";
            set_phase(Phase::waiting, reason);
            break;
        }
        if (!quit_.load() && !pause_for(backoff.next()))
            break;
    }
    if (subscriber_)
        common::end_subscription(&subscriber_, true);
    finished_.store(true);
}

}  // namespace pexor::top
