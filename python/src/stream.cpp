#include "stream.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "held_lines.hpp"
#include "interpreter.hpp"

namespace pexor::python {

Stream::Stream(int32_t channel, bool empty_hits)
    : runner(std::make_unique<pexor::common::SubscriptionRunner>(
          channel, empty_hits,
          pexor::common::SubscriptionRunner::Handlers{
              .frame = [this](pexor::common::Record &record, pexor_subscriber *) { return on_frame(record); }})) {}

// A session still open here (a subscriber whose constructor failed after
// the connect) is ended as end() ends one: without the GIL, with the
// signals held, so that a Ctrl-C cannot cut the unsubscribe short.
Stream::~Stream() {
    HeldLines held;
    MaybeRelease unlocked;
    SignalsHeld signals;
    runner.reset();
}

bool Stream::on_frame(pexor::common::Record &record) {
    const auto now = std::chrono::steady_clock::now();
    const bool in_a_burst = now - last_frame < kBurstGap;
    last_frame = now;
    std::unique_lock lock(mutex);
    if (!stop && queue.size() >= kQueueFrames) {
        reader_waiting = true;
        space_free.wait(lock, [this] { return stop || queue.size() < kQueueFrames; });
        reader_waiting = false;
    }
    if (stop) {
        lock.unlock();
        record.reset();
        return false;
    }
    if (spare.empty()) {
        queue.emplace_back();
    } else {
        queue.push_back(std::move(spare.back()));
        spare.pop_back();
    }
    Scene &scene = queue.back();
    scene.timestamp = record->timestamp;
    scene.detections.assign(record->detections, record->detections + record->num_detections);
    const bool wake = consumer_waiting && (!in_a_burst || queue.size() >= kWakeBatch);
    if (wake)
        consumer_waiting = false;
    lock.unlock();
    // Freed here, before the wake-up, as the runner would after the return.
    record.reset();
    // After the unlock: woken under it, the Python thread would at once
    // block again on the lock.
    if (wake)
        frames_ready.notify_one();
    return true;
}

void Stream::interrupt() {
    std::lock_guard lock(mutex);
    interrupted = true;
    frames_ready.notify_all();
}

void Stream::request_stop() {
    {
        std::lock_guard lock(mutex);
        stop = true;
        space_free.notify_all();
    }
    runner->stop();
}

void Stream::read() noexcept {
    // Signals are for the Python thread; the runner opens the wake signal to
    // this thread while it listens.
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigdelset(&set, s);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    std::string lines;
    hold_thread_lines(&lines);
    const pexor::common::Result result = runner->listen();
    hold_thread_lines(nullptr);
    std::lock_guard lock(mutex);
    reader_lines = std::move(lines);
    ended = result.outcome == pexor::common::Outcome::kStreamEnded;
    reader_done = true;
    frames_ready.notify_all();
}

}  // namespace pexor::python
