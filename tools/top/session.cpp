/*
 * Turns the runner's callbacks into state the view can copy. Frames arrive through on_frame() and
 * phase changes through on_phase(); both update the counters, the recent frames and the optional
 * zone engine under one mutex. snapshot() takes the same mutex, drops old arrivals and returns
 * copies.
 */
#include "session.hpp"

#include "capture/record.hpp"

namespace pexor::top {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}  // namespace

Session::Session(int32_t channel, bool empty_hits, std::optional<events::Config> zones)
    : channel_(channel),
      empty_hits_(empty_hits || zones),
      engine_(zones ? std::make_optional<events::Engine>(std::move(*zones)) : std::nullopt),
      runner_(channel, empty_hits_,
              {.frame = [this](common::Record &record, pexor_subscriber *subscriber) {
                   return on_frame(record, subscriber);
               },
               .phase = [this](const common::RunnerState &state, pexor_subscriber *) { on_phase(state); }}) {}

Snapshot Session::snapshot(Clock::time_point now) {
    Snapshot snapshot;
    snapshot.runner = runner_.state();
    snapshot.channel = channel_;
    std::lock_guard lock(mutex_);
    // Arrivals are trimmed only here, on_frame() just appends. The comparison is strict: at 10.0 s
    // a frame from 9.0 s stays and one from 8.9 s goes.
    while (!last_second_.empty() && now - last_second_.front().at > kWindow)
        last_second_.pop_front();
    snapshot.frames = frames_;
    snapshot.last_second = last_second_;
    snapshot.latest = latest_;
    if (engine_) {
        ZonesNow &z = snapshot.zones;
        // The counts are copied under the lock, but config points into engine_, so a snapshot must
        // not outlive the session.
        z.config = &engine_->config();
        for (std::size_t i = 0; i < z.config->zones.size(); i++) {
            const auto occupancy = engine_->occupancy(i);
            z.occupancy.emplace_back(occupancy.begin(), occupancy.end());
            z.totals.push_back(engine_->occupancy_total(i));
        }
        for (std::size_t i = 0; i < z.config->lines.size(); i++) {
            const auto crossings = engine_->crossings(i);
            z.crossings.emplace_back(crossings.begin(), crossings.end());
        }
    }
    return snapshot;
}

// A frame that cannot be shown for want of memory is lost (the runner's
// boundary takes the exception), and the next one is tried.
bool Session::on_frame(common::Record &record, pexor_subscriber *subscriber) {
    // Converted before locking, so a slow conversion does not hold up snapshot().
    Arrival arrival{Clock::now(), {}};
    capture::frame_of_record(*record, subscriber, &arrival.frame);
    std::lock_guard lock(mutex_);
    if (engine_) {
        fed_ = true;
        (void)engine_->feed(arrival.frame);
    }
    frames_++;
    // Copied here first, because the move into latest_ empties arrival.
    last_second_.push_back(arrival);
    latest_ = std::move(arrival);
    return true;
}

// The stream ended, however it ended: its objects end and the zones empty.
void Session::on_phase(const common::RunnerState &state) {
    if (state.phase == common::RunnerPhase::kSubscribed || state.phase == common::RunnerPhase::kWaitingForService)
        return;
    std::lock_guard lock(mutex_);
    // fed_ limits finish() to once per stream that delivered a frame, however many phases follow.
    if (engine_ && fed_) {
        fed_ = false;
        (void)engine_->finish();
    }
}

}  // namespace pexor::top
