#include "session.hpp"

#include "capture/record.hpp"

namespace pexor::top {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);

Phase phase_of(common::RunnerPhase phase) {
    switch (phase) {
    case common::RunnerPhase::kWaitingForService:
        return Phase::connecting;
    case common::RunnerPhase::kSubscribed:
        return Phase::streaming;
    case common::RunnerPhase::kPaused:
        return Phase::waiting;
    case common::RunnerPhase::kEnding:
    case common::RunnerPhase::kFinished:
        break;
    }
    return Phase::ending;
}
}  // namespace

Session::Session(int32_t channel, bool empty_hits)
    : channel_(channel),
      empty_hits_(empty_hits),
      runner_(channel, empty_hits,
              {[this](common::Record &record, pexor_subscriber *subscriber) { return on_frame(record, subscriber); },
               nullptr, nullptr}) {}

Snapshot Session::snapshot(Clock::time_point now) {
    const common::RunnerState runner = runner_.state();
    Snapshot snapshot;
    snapshot.channel = channel_;
    snapshot.phase = phase_of(runner.phase);
    snapshot.note = runner.why;
    snapshot.phase_since = runner.since;
    snapshot.retry_at = runner.retry_at;
    snapshot.have_version = runner.have_version;
    snapshot.major = runner.major;
    snapshot.minor = runner.minor;
    snapshot.empty_hits = runner.empty_hits;
    snapshot.subscriptions = runner.subscriptions;
    std::lock_guard lock(mutex_);
    while (!last_second_.empty() && now - last_second_.front().at > kWindow)
        last_second_.pop_front();
    snapshot.frames = frames_;
    snapshot.last_second = last_second_;
    snapshot.latest = latest_;
    return snapshot;
}

// A frame that cannot be shown for want of memory is lost (the runner's
// boundary takes the exception), and the next one is tried.
bool Session::on_frame(common::Record &record, pexor_subscriber *subscriber) {
    Arrival arrival{Clock::now(), {}};
    capture::frame_of_record(*record, subscriber, &arrival.frame);
    std::lock_guard lock(mutex_);
    frames_++;
    last_second_.push_back(arrival);
    latest_ = std::move(arrival);
    return true;
}

}  // namespace pexor::top
