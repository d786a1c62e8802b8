#include "stream.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "held_lines.hpp"
#include "interpreter.hpp"

namespace pexor::python {

Stream::~Stream() {
    if (handle) {
        HeldLines held;
        (void)pexor_subscriber_close(&handle);
    }
}

void Stream::on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) noexcept {
    pexor_detections *record = *detections;
    *detections = nullptr;
    auto *s = static_cast<Stream *>(user_data);
    const auto now = std::chrono::steady_clock::now();
    const bool in_a_burst = now - s->last_frame < kBurstGap;
    s->last_frame = now;
    std::unique_lock lock(s->mutex);
    if (!s->stop && s->queue.size() >= kQueueFrames) {
        s->reader_waiting = true;
        s->space_free.wait(lock, [s] { return s->stop || s->queue.size() < kQueueFrames; });
        s->reader_waiting = false;
    }
    if (s->stop) {
        lock.unlock();
        std::free(record);
        s->end_session_here(subscriber);
        return;
    }
    if (s->spare.empty()) {
        s->queue.emplace_back();
    } else {
        s->queue.push_back(std::move(s->spare.back()));
        s->spare.pop_back();
    }
    Scene &scene = s->queue.back();
    scene.timestamp = record->timestamp;
    scene.detections.assign(record->detections, record->detections + record->num_detections);
    const bool wake = s->consumer_waiting && (!in_a_burst || s->queue.size() >= kWakeBatch);
    if (wake)
        s->consumer_waiting = false;
    lock.unlock();
    std::free(record);
    // After the unlock: woken under it, the Python thread would at once
    // block again on the lock.
    if (wake)
        s->frames_ready.notify_one();
}

void Stream::end_session_here(pexor_subscriber *subscriber) noexcept {
    wake.end_session_from_frame(subscriber);
    std::lock_guard lock(mutex);
    session_ended = true;
}

void Stream::interrupt() {
    std::lock_guard lock(mutex);
    interrupted = true;
    frames_ready.notify_all();
}

void Stream::on_teardown(void *user_data) noexcept {
    auto *s = static_cast<Stream *>(user_data);
    std::lock_guard lock(s->mutex);
    s->ended = true;
}

void Stream::read() noexcept {
    // Signals are for the Python thread; the wake signal is this thread's,
    // open to it while it listens.
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigdelset(&set, s);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    (void)wake.create(wake_signal());
    std::string lines;
    hold_thread_lines(&lines);
    // The timer is disarmed when this returns, before the thread ends: it
    // aims at the thread's id, which a later thread may get.
    wake.listen([this] {
        bool stopped;
        {
            std::lock_guard lock(mutex);
            stopped = stop;
        }
        if (!stopped)
            (void)pexor_subscriber_event_listener(handle);
    });
    hold_thread_lines(nullptr);
    std::lock_guard lock(mutex);
    reader_lines = std::move(lines);
    reader_done = true;
    frames_ready.notify_all();
}

}  // namespace pexor::python
