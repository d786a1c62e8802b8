// A subscriber's frames are read by a thread of its own, which listens
// through the shared subscription runner in its single-shot mode and queues
// the records; the Python side takes them from the queue with the GIL
// released. The subscription is opened by the runner on the Python thread,
// so that a refusal and the library's lines of it reach the caller; the
// reader thread touches no Python object, and on a stop or the stream's end
// it ends the session itself (the runner's listen). It is woken out of its
// recv by the runner's wake timer, aimed at it alone (listener_wake.hpp).
#pragma once

#include <pexor_subscriber.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "subscription_runner.hpp"

namespace pexor::python {

using namespace std::chrono_literals;

constexpr std::size_t kQueueFrames = 256;  // frames the reader may be ahead
// Handing frames over one at a time costs a wake-up of the Python thread
// each (futex calls and a context switch, as much CPU as the frame's own
// work). Within a burst (frames closer than kBurstGap) the reader wakes a
// waiting Python thread once per kWakeBatch frames; the first frame after
// a gap, which is every frame of a camera's stream, still wakes it at once.
// If a burst stops short of a batch, its tail waits for the Python thread's
// next look, at most kSignalCheck.
constexpr std::size_t kWakeBatch = 32;
constexpr auto kBurstGap = 200us;
constexpr auto kSignalCheck = 20ms;  // how often a waiting __next__ looks at signals

// A frame as the reader copies it out of the library's record, which it then
// frees on its own thread: freed on the Python thread, each record took the
// lock of the reader's malloc arena from the other side (a futex call a
// frame while the reader allocated the next). Scenes are reused, so that the
// copy allocates nothing once the first batches have gone round.
struct Scene {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;
};

// What the reader thread and the Python side share; the runner's frame
// handler holds its address.
struct Stream {
    Stream(int32_t channel, bool empty_hits);

    std::mutex mutex;
    std::condition_variable frames_ready;  // to the Python side
    std::condition_variable space_free;    // to the reader
    std::vector<Scene> queue;
    std::vector<Scene> spare;  // handed out, to be filled again
    bool consumer_waiting = false;  // the Python side sleeps on frames_ready
    bool reader_waiting = false;    // the reader sleeps on space_free
    std::chrono::steady_clock::time_point last_frame{};  // the reader's own
    bool stop = false;         // the Python side is ending the subscription
    bool interrupted = false;  // close() from another thread: a waiting __next__ gives up
    bool reader_done = false;  // the listener has returned and the session is ended
    bool ended = false;        // the service closed the stream
    std::string reader_lines;  // what the library wrote on the reader thread

    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // Also when the subscriber's constructor fails after open, or it is
    // closed unread: the runner ends what it still holds.
    ~Stream();

    // On the Python thread: create, set empty hits, connect.
    pexor::common::Result open() { return runner->open(); }
    // Between open() and the end of the reader's listen; none otherwise.
    pexor_subscriber *subscriber() const { return runner->subscriber(); }

    // Makes a __next__ waiting on another thread give up (StopIteration).
    void interrupt();

    // The reader thread's body: listens until the stream ends or a stop,
    // then ends the session.
    void read() noexcept;

    // From the Python side: makes the reader stop, also while it waits for
    // room in the queue.
    void request_stop();

    // Ends a subscription no reader ever listened to (on the Python thread).
    void end_unread() { runner.reset(); }

private:
    // Each frame, on the reader thread; false once a stop is asked, which
    // ends the session there (listener_wake.hpp says why).
    bool on_frame(pexor::common::Record &record);

    // Last: it calls on_frame until it is gone.
    std::unique_ptr<pexor::common::SubscriptionRunner> runner;
};

}  // namespace pexor::python
