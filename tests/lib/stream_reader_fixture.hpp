// The stream reader suites' fixture: a handle on the service stand-in or on
// a socket pair of the test's, the records its callbacks saw, and writers
// that cut the stream into reads.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "alloc.hpp"
#include "cases.hpp"
#include "golden.hpp"
#include "io.hpp"
#include "lines.hpp"
#include "proc.hpp"
#include "paths.hpp"
#include "scene.hpp"
#include "std_capture.hpp"
#include "pexor.pb-c.h"
#include "pexor_service/service.hpp"
#include "subscriber_internal.hpp"

namespace pexor::test::reader {

using namespace std::chrono_literals;

// --- scenes as the service would send them ---

struct Record {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;
};

inline Record expected(const SceneData &data) {
    Record r{data.timestamp.value(), {}};
    for (const Det &d : data.detections)
        r.detections.push_back(pexor_detection{*d.left, *d.top, *d.right, *d.bottom,
                                               d.id ? static_cast<int32_t>(*d.id) : -1,
                                               d.det_class ? static_cast<int32_t>(*d.det_class) : -1,
                                               d.score.value_or(0)});
    return r;
}

inline std::vector<Record> expected(const std::vector<SceneData> &all_scenes) {
    std::vector<Record> out;
    for (const SceneData &s : all_scenes)
        out.push_back(expected(s));
    return out;
}

inline void expect_same(const std::vector<Record> &got, const std::vector<Record> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f < got.size(); f++) {
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(got[f].timestamp, want[f].timestamp);
        ASSERT_EQ(got[f].detections.size(), want[f].detections.size());
        for (size_t i = 0; i < got[f].detections.size(); i++) {
            SCOPED_TRACE("detection " + std::to_string(i));
            const pexor_detection &g = got[f].detections[i], &w = want[f].detections[i];
            EXPECT_EQ(std::bit_cast<uint32_t>(g.left), std::bit_cast<uint32_t>(w.left));
            EXPECT_EQ(std::bit_cast<uint32_t>(g.top), std::bit_cast<uint32_t>(w.top));
            EXPECT_EQ(std::bit_cast<uint32_t>(g.right), std::bit_cast<uint32_t>(w.right));
            EXPECT_EQ(std::bit_cast<uint32_t>(g.bottom), std::bit_cast<uint32_t>(w.bottom));
            EXPECT_EQ(g.id, w.id);
            EXPECT_EQ(g.det_class, w.det_class);
            EXPECT_EQ(g.score, w.score);
        }
    }
}

// A fixture of several frames with absent optional fields, an empty scene
// and one frame longer than the initial buffer.
inline std::vector<SceneData> mixed_scenes() {
    std::vector<SceneData> scenes;
    scenes.push_back({1000, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 0, 90), box(0.5f, 0.5f, 0.9f, 0.95f, 2, 1, 80)}});
    scenes.push_back({1001, {}});
    Det sparse{0.25f, 0.25f, 0.5f, 0.5f, std::nullopt, std::nullopt, std::nullopt};
    Det saturated = box(0.0f, -0.0f, 1.0f, 1.0f, 4294967295u, 4294967295u, 4294967295u);
    scenes.push_back({1002, {sparse, saturated}});
    SceneData large{1003, {}};
    for (uint32_t i = 0; i < 320; i++)
        large.detections.push_back(box(i / 320.0f, 0.5f, i / 160.0f, 0.75f, i, i % 7, 1000 + i));
    scenes.push_back(large);
    scenes.push_back({1004, {box(0.6f, 0.7f, 0.8f, 0.9f, 9, 2, 10)}});
    return scenes;
}

inline std::string frames_of(const std::vector<SceneData> &scenes, std::vector<size_t> *ends = nullptr) {
    std::string out;
    for (const SceneData &s : scenes) {
        out += frame(encode(s));
        if (ends)
            ends->push_back(out.size());
    }
    return out;
}

// --- what the callbacks saw ---

struct Recorder {
    std::vector<Record> records;
    std::vector<pexor_subscriber *> handles;
    std::vector<void *> user_data;
    std::vector<uint32_t> buffer_sizes;
    std::vector<std::string> buffers;        // when snapshot_buffer
    std::vector<unsigned long> allocations;  // library allocations so far, per frame
    bool snapshot_buffer = false;
    bool disconnect_in_callback = false;
    std::vector<int> disconnect_results;
    int teardowns = 0;
    void *teardown_user_data = nullptr;
    pexor_subscriber *const *subscriber = nullptr;  // to look at the handle during teardown
    bool running_at_teardown = true;
};

inline void on_detections(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) {
    auto *r = static_cast<Recorder *>(user_data);
    pexor_detections *d = *detections;
    r->records.push_back(Record{d->timestamp, {d->detections, d->detections + d->num_detections}});
    std::free(d);  // one block holds the entries too
    *detections = nullptr;
    r->handles.push_back(subscriber);
    r->user_data.push_back(user_data);
    r->buffer_sizes.push_back(subscriber->buffer_size);
    r->allocations.push_back(pexor::alloc_hook::attempts());
    if (r->snapshot_buffer)
        r->buffers.emplace_back(reinterpret_cast<const char *>(subscriber->buffer), subscriber->buffer_size);
    if (r->disconnect_in_callback)
        r->disconnect_results.push_back(pexor_subscriber_disconnect(subscriber));
}

inline void on_teardown(void *user_data) {
    auto *r = static_cast<Recorder *>(user_data);
    r->teardowns++;
    r->teardown_user_data = user_data;
    if (r->subscriber && *r->subscriber)
        r->running_at_teardown = (*r->subscriber)->running;
}

// --- sockets and writers ---

inline int unread_bytes(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Writes the bytes in pieces of the given sizes, each only once the reader
// has taken everything before it, so every piece arrives as a read of its
// own. Closes its end afterwards: the service ending the stream.
class PieceWriter {
public:
    PieceWriter(int fd, int reader_fd, std::string bytes, std::vector<size_t> pieces)
        : thread_([=, this] { run(fd, reader_fd, bytes, pieces); }) {}
    ~PieceWriter() { join(); }
    bool join() {
        if (thread_.joinable())
            thread_.join();
        return ok_;
    }

private:
    void run(int fd, int reader_fd, const std::string &bytes, const std::vector<size_t> &pieces) {
        size_t at = 0;
        for (size_t piece : pieces) {
            if (!write_all(fd, bytes.data() + at, piece)) {
                ok_ = false;
                break;
            }
            at += piece;
            if (at == bytes.size())
                break;  // nothing follows to wait for
            // A reader that stopped early never drains: give up on the rest.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (unread_bytes(reader_fd) > 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (unread_bytes(reader_fd) != 0) {
                ok_ = false;
                break;
            }
        }
        ::close(fd);
    }
    bool ok_ = true;
    std::thread thread_;
};

// True once `tid` sleeps in a system call on `fd` and `fd` has nothing left
// to read: the listener is waiting for bytes that have not been sent.
inline bool waiting_on(pid_t tid, int fd) {
    if (unread_bytes(fd) != 0)
        return false;
    const Syscall call = current_syscall(::getpid(), tid);
    if (call.number != -1)
        return call.first_arg == static_cast<unsigned long>(fd);
    // Without that file (or while it says "running"), fall back to the thread's scheduler state.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

inline volatile sig_atomic_t g_signals_caught = 0;
inline void count_signal(int) { g_signals_caught = g_signals_caught + 1; }

// SIGUSR1 with a handler installed without SA_RESTART, as the client does.
class InterruptingHandler {
public:
    InterruptingHandler() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &saved_);
        g_signals_caught = 0;
    }
    ~InterruptingHandler() { sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

// --- the fixture ---

class StreamReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        rec_.subscriber = &sub_;
        ASSERT_EQ(pexor_subscriber_create(&sub_, &rec_, on_detections, on_teardown, 3), 0);
    }

    void TearDown() override {
        pexor::alloc_hook::disarm();
        if (!sub_)
            return;
        if (connected_ && sub_->socket_fd != -1)
            pexor_subscriber_disconnect(sub_);
        sub_->running = false;
        sub_->socket_fd = -1;
        EXPECT_EQ(pexor_subscriber_close(&sub_), 0);
        for (int fd : own_fds_)
            ::close(fd);
    }

    // Gives the handle one end of a fresh socket pair, as connect would, and
    // returns the other end, which the test writes and closes.
    int attach_pair() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair: " << strerror(errno);
            return -1;
        }
        own_fds_.push_back(pair[0]);
        EXPECT_TRUE(set_timeout(pair[0], SO_RCVTIMEO, 10s)) << strerror(errno);
        EXPECT_TRUE(set_timeout(pair[1], SO_SNDTIMEO, 10s)) << strerror(errno);
        sub_->socket_fd = pair[0];
        sub_->running = true;
        return pair[1];
    }

    // Subscribes through the service stand-in and returns the service's end
    // of the stream.
    int connect_stream() {
        if (pexor_subscriber_connect(sub_) != 0) {
            ADD_FAILURE() << "connect failed";
            return -1;
        }
        connected_ = true;
        const int fd = service_.take_stream(0);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(set_timeout(sub_->socket_fd, SO_RCVTIMEO, 10s)) << strerror(errno);
        if (fd >= 0) {
            EXPECT_TRUE(set_timeout(fd, SO_SNDTIMEO, 10s)) << strerror(errno);
        }
        return fd;
    }

    struct Outcome {
        int result;
        std::string out, err;
    };

    Outcome listen() {
        StdCapture capture;
        const int result = pexor_subscriber_event_listener(sub_);
        return {result, capture.out(), capture.err()};
    }

    // Writes everything at once and closes: the bytes fit the socket buffer.
    void send_and_close(int fd, const std::string &bytes) {
        EXPECT_TRUE(write_all(fd, bytes));
        ::close(fd);
    }

    pexor::standin::Service service_;
    pexor_subscriber *sub_ = nullptr;
    Recorder rec_;
    bool connected_ = false;
    std::vector<int> own_fds_;
};

}  // namespace pexor::test::reader
