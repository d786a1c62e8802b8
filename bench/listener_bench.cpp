// The listener against the bare per-frame loop, side by side in one process.
//
// Both read the same endless stream of identical frames from a socketpair
// that a writer thread keeps full, and both hand every record to the same
// callback, which frees it and, after a batch of frames, ends the batch.
//
//   listener_bench [google-benchmark flags]    timings; BM_side_by_side gives
//       ns per frame each way and their ratio in its counters;
//       BM_big_frame_then_small the same for small frames on a handle that
//       read one big frame first, against the same frames on one that did not
//   listener_bench --big-frame-bytes
//       prints the size of the big frame that after-big reads first
//   listener_bench --run <listener|bare|after-big> <detections> <frames>
//       reads that many frames once (after a warm-up batch), with callgrind
//       collection switched on for the measured frames only; for callgrind
//       (--collect-atstart=no) and strace. after-big is the listener with
//       one frame of kBigFrameDetections read between warm-up and count.
#include <benchmark/benchmark.h>
#include <endian.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "frames.hpp"
#include "collect.hpp"
#include "pexor.pb-c.h"
#include "pexor_subscriber.h"
#include "subscriber_internal.hpp"

namespace {

using pexor::bench::encode_frame;
using pexor::bench::Feeder;

constexpr uint32_t kBufferSize = 8192;
constexpr uint64_t kBatch = 100;     // frames per benchmark iteration
constexpr uint64_t kWarmUp = 200;    // frames read before anything is measured
// About 1.8 MB of Scene: a receive buffer grown by one such frame stays that
// large for every later frame.
constexpr unsigned kBigFrameDetections = 60000;

// What both loops hand their records to: frees the record, and clears the
// loop's running flag once the batch is complete.
struct Batch {
    uint64_t left = 0;
    bool *running = nullptr;
};

void free_record(pexor_detections **detections, pexor_subscriber *, void *user_data) {
    std::free(*detections);
    *detections = nullptr;
    auto *batch = static_cast<Batch *>(user_data);
    if (--batch->left == 0)
        *batch->running = false;
}

// ---- the library -----------------------------------------------------------

// A handle as connect leaves it, without the bus: running, with a socket.
class ListenerRig {
public:
    explicit ListenerRig(int fd) {
        handle_ = static_cast<pexor_subscriber *>(std::calloc(1, sizeof(pexor_subscriber)));
        handle_->buffer = static_cast<uint8_t *>(std::calloc(kBufferSize, 1));
        handle_->buffer_size = kBufferSize;
        handle_->socket_fd = fd;
        handle_->detections_cb = free_record;
        handle_->user_data = &batch_;
        batch_.running = &handle_->running;
    }
    ~ListenerRig() {
        std::free(handle_->buffer);
        std::free(handle_);
    }
    ListenerRig(const ListenerRig &) = delete;
    ListenerRig &operator=(const ListenerRig &) = delete;

    void read_frames(uint64_t frames) {
        batch_.left = frames;
        handle_->running = true;
        if (pexor_subscriber_event_listener(handle_) != 0 || batch_.left != 0) {
            std::fprintf(stderr, "listener ended early\n");
            std::abort();
        }
    }

    // One frame of `frame` from a stream of its own, then back to the usual
    // one: the handle is left as that frame leaves it (its buffer grown).
    void read_one_frame_of(const std::string &frame) {
        Feeder feeder(frame);
        const int usual = handle_->socket_fd;
        handle_->socket_fd = feeder.reader_fd();
        read_frames(1);
        handle_->socket_fd = usual;
    }

private:
    pexor_subscriber *handle_ = nullptr;
    Batch batch_;
};

// ---- the bare loop -----------------------------------------------------------

bool recv_all(int fd, uint8_t *destination, uint32_t length) {
    uint32_t received = 0;
    while (received < length) {
        const ssize_t n = recv(fd, destination + received, length - received, 0);
        if (n <= 0)
            return false;
        received += static_cast<uint32_t>(n);
    }
    return true;
}

// Exactly the work every frame needs, written straight: clear what the last
// frame wrote (the buffer is then all zero), read prefix and payload, decode
// with the default allocator, one allocation for the record, copy with the
// defaults, release the message, hand the record over.
class BareRig {
public:
    explicit BareRig(int fd) : fd_(fd) {
        buffer_ = static_cast<uint8_t *>(std::calloc(kBufferSize, 1));
        batch_.running = &running_;
    }
    ~BareRig() { std::free(buffer_); }
    BareRig(const BareRig &) = delete;
    BareRig &operator=(const BareRig &) = delete;

    void read_frames(uint64_t frames) {
        batch_.left = frames;
        running_ = true;
        if (!loop() || batch_.left != 0) {
            std::fprintf(stderr, "bare loop ended early\n");
            std::abort();
        }
    }

private:
    bool loop() {
        while (running_) {
            std::memset(buffer_, 0, used_);
            used_ = 0;
            uint32_t prefix = 0;
            if (!recv_all(fd_, reinterpret_cast<uint8_t *>(&prefix), sizeof prefix))
                return false;
            const uint32_t length = be32toh(prefix);
            if (length > size_) {
                auto *grown = static_cast<uint8_t *>(std::realloc(buffer_, length));
                if (!grown)
                    return false;
                std::memset(grown + size_, 0, length - size_);
                buffer_ = grown;
                size_ = length;
            }
            used_ = length;
            if (length > 0 && !recv_all(fd_, buffer_, length))
                return false;
            PEXOR__Scene *scene = pexor__scene__unpack(nullptr, length, buffer_);
            if (!scene)
                return false;
            auto *record = static_cast<pexor_detections *>(
                std::malloc(sizeof(pexor_detections) + scene->n_detections * sizeof(pexor_detection)));
            if (!record || !scene->has_timestamp) {
                std::free(record);
                pexor__scene__free_unpacked(scene, nullptr);
                return false;
            }
            record->timestamp = scene->timestamp;
            record->num_detections = static_cast<uint32_t>(scene->n_detections);
            bool complete = true;
            for (size_t i = 0; i < scene->n_detections; i++) {
                const PEXOR__Detection *d = scene->detections[i];
                if (!d->has_left || !d->has_top || !d->has_right || !d->has_bottom) {
                    complete = false;
                    break;
                }
                pexor_detection &e = record->detections[i];
                e.left = d->left;
                e.top = d->top;
                e.right = d->right;
                e.bottom = d->bottom;
                e.id = d->has_id ? static_cast<int32_t>(d->id) : -1;
                e.det_class = d->has_det_class ? static_cast<int32_t>(d->det_class) : -1;
                e.score = d->has_score ? d->score : 0;
            }
            pexor__scene__free_unpacked(scene, nullptr);
            if (!complete) {
                std::free(record);
                return false;
            }
            callback_(&record, nullptr, &batch_);
        }
        return true;
    }

    int fd_;
    uint8_t *buffer_ = nullptr;
    uint32_t size_ = kBufferSize;
    uint32_t used_ = 0;  // bytes written since the last clear
    bool running_ = false;
    Batch batch_;
    // Called through a pointer, as the listener calls its callback.
    pexor_detections_callback volatile callback_ = free_record;
};

// ---- timings -----------------------------------------------------------------

template <typename Rig>
void frames_per_iteration(benchmark::State &state) {
    const auto detections = static_cast<unsigned>(state.range(0));
    Feeder feeder(encode_frame(detections));
    Rig rig(feeder.reader_fd());
    rig.read_frames(kWarmUp);
    for (auto _ : state)
        rig.read_frames(kBatch);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["frames_per_iteration"] = static_cast<double>(kBatch);
}

void BM_listener(benchmark::State &state) { frames_per_iteration<ListenerRig>(state); }
void BM_bare(benchmark::State &state) { frames_per_iteration<BareRig>(state); }

BENCHMARK(BM_listener)->Arg(0)->Arg(10)->Arg(300)->UseRealTime();
BENCHMARK(BM_bare)->Arg(0)->Arg(10)->Arg(300)->UseRealTime();

// Each iteration reads one batch with each (see SideBySide). The ratio
// counters are per repetition.
void BM_side_by_side(benchmark::State &state) {
    const auto detections = static_cast<unsigned>(state.range(0));
    const std::string frame = encode_frame(detections);
    Feeder listener_feed(frame), bare_feed(frame);
    ListenerRig listener(listener_feed.reader_fd());
    BareRig bare(bare_feed.reader_fd());
    listener.read_frames(kWarmUp);
    bare.read_frames(kWarmUp);
    pexor::bench::SideBySide timing;
    for (auto _ : state)
        timing.round([&] { listener.read_frames(kBatch); }, [&] { bare.read_frames(kBatch); });
    timing.report(state, "listener", "bare", static_cast<double>(state.iterations() * kBatch), "ns", 1);
}

BENCHMARK(BM_side_by_side)->Arg(0)->Arg(10)->Arg(300)->UseRealTime();

// Small frames on a handle that once read a big frame, against the same
// frames on a handle that never did, side by side as above.
void BM_big_frame_then_small(benchmark::State &state) {
    const auto detections = static_cast<unsigned>(state.range(0));
    const std::string frame = encode_frame(detections);
    Feeder after_feed(frame), alone_feed(frame);
    ListenerRig after(after_feed.reader_fd()), alone(alone_feed.reader_fd());
    after.read_frames(kWarmUp);
    alone.read_frames(kWarmUp);
    after.read_one_frame_of(encode_frame(kBigFrameDetections));
    pexor::bench::SideBySide timing;
    for (auto _ : state)
        timing.round([&] { after.read_frames(kBatch); }, [&] { alone.read_frames(kBatch); });
    timing.report(state, "after_big", "alone", static_cast<double>(state.iterations() * kBatch), "ns", 1);
}

BENCHMARK(BM_big_frame_then_small)->Arg(0)->Arg(10)->UseRealTime();

// ---- one counted run -----------------------------------------------------------

template <typename Rig>
void counted_run(unsigned detections, uint64_t frames, bool after_big = false) {
    Feeder feeder(encode_frame(detections));
    Rig rig(feeder.reader_fd());
    rig.read_frames(kWarmUp);
    if constexpr (std::is_same_v<Rig, ListenerRig>) {
        if (after_big)
            rig.read_one_frame_of(encode_frame(kBigFrameDetections));
    }
    // Collection is per thread: the writer thread is never counted.
    PEXOR_TOGGLE_COLLECT();
    rig.read_frames(frames);
    PEXOR_TOGGLE_COLLECT();
}

int run_once(const char *which, const char *detections_text, const char *frames_text) {
    const auto detections = static_cast<unsigned>(std::strtoul(detections_text, nullptr, 10));
    const uint64_t frames = std::strtoull(frames_text, nullptr, 10);
    if (frames == 0)
        return 2;
    if (std::strcmp(which, "listener") == 0)
        counted_run<ListenerRig>(detections, frames);
    else if (std::strcmp(which, "bare") == 0)
        counted_run<BareRig>(detections, frames);
    else if (std::strcmp(which, "after-big") == 0)
        counted_run<ListenerRig>(detections, frames, true);
    else
        return 2;
    std::printf("%s detections=%u frames=%llu warm_up=%llu\n", which, detections,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(kWarmUp));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--big-frame-bytes") == 0) {
        std::printf("%zu\n", encode_frame(kBigFrameDetections).size());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s --run <listener|bare|after-big> <detections> <frames>\n", argv[0]);
            return 2;
        }
        return run_once(argv[2], argv[3], argv[4]);
    }
    return pexor::bench::run_benchmarks(argc, argv);
}
