// A subscriber's frames are read by a thread of its own that runs the
// library's listener and queues the records; the Python side takes them
// from the queue with the GIL released. The reader thread touches no Python
// object. It is woken out of its recv by the wake timer of
// common/signals.hpp (through listener_wake.hpp): its signal (wake_signal(),
// a handler that does nothing, without SA_RESTART) aimed at the reader
// alone, repeated until the listener has returned, since a single signal
// could land between the listener's check of its running flag and its next
// recv.
#pragma once

#include <pexor_subscriber.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "listener_wake.hpp"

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

// What the reader thread and the Python side share. The library's user
// data: its address stays put.
struct Stream {
    pexor_subscriber *handle = nullptr;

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
    bool reader_done = false;  // the listener has returned
    pexor::common::ListenerWake wake;  // created by the reader, woken by the Python side
    bool ended = false;        // the service closed the stream
    bool session_ended = false;  // the reader ended the session itself, on a stop seen after a frame
    std::string reader_lines;  // what the library wrote on the reader thread

    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // Also when the subscriber's constructor fails after create: a refused
    // subscription must not leave its handle behind.
    ~Stream();

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) noexcept;
    static void on_teardown(void *user_data) noexcept;

    // Makes a __next__ waiting on another thread give up (StopIteration).
    void interrupt();

    // The reader thread's body: listens until the stream ends or a stop.
    void read() noexcept;

private:
    // A stop seen after a frame (listener_wake.hpp says why).
    void end_session_here(pexor_subscriber *subscriber) noexcept;
};

}  // namespace pexor::python
