#include "session.hpp"

#include "capture/record.hpp"

namespace pexor::top {

namespace {
constexpr auto kWindow = std::chrono::seconds(1);
}  // namespace

Session::Session(int32_t channel, bool empty_hits)
    : channel_(channel),
      empty_hits_(empty_hits),
      runner_(channel, empty_hits,
              {.frame = [this](common::Record &record, pexor_subscriber *subscriber) {
                  return on_frame(record, subscriber);
              }}) {}

Snapshot Session::snapshot(Clock::time_point now) {
    Snapshot snapshot;
    snapshot.runner = runner_.state();
    snapshot.channel = channel_;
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
