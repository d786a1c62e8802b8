// The detection stream reader: framing, records, the receive buffer, the ways
// listening ends, and delivery however the bytes are cut into reads.
//
// Every reading end gets a receive timeout, so a listener that would wait
// forever fails with a read error instead of hanging the suite.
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

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

// --- scenes as the service would send them ---

struct Record {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;
};

Record expected(const SceneData &data) {
    Record r{data.timestamp.value(), {}};
    for (const Det &d : data.detections)
        r.detections.push_back(pexor_detection{*d.left, *d.top, *d.right, *d.bottom,
                                               d.id ? static_cast<int32_t>(*d.id) : -1,
                                               d.det_class ? static_cast<int32_t>(*d.det_class) : -1,
                                               d.score.value_or(0)});
    return r;
}

std::vector<Record> expected(const std::vector<SceneData> &all_scenes) {
    std::vector<Record> out;
    for (const SceneData &s : all_scenes)
        out.push_back(expected(s));
    return out;
}

void expect_same(const std::vector<Record> &got, const std::vector<Record> &want) {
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
std::vector<SceneData> mixed_scenes() {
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

std::string frames_of(const std::vector<SceneData> &scenes, std::vector<size_t> *ends = nullptr) {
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

void on_detections(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) {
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

void on_teardown(void *user_data) {
    auto *r = static_cast<Recorder *>(user_data);
    r->teardowns++;
    r->teardown_user_data = user_data;
    if (r->subscriber && *r->subscriber)
        r->running_at_teardown = (*r->subscriber)->running;
}

// --- sockets and writers ---

int unread_bytes(int fd) {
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
bool waiting_on(pid_t tid, int fd) {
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

volatile sig_atomic_t g_signals_caught = 0;
void count_signal(int) { g_signals_caught = g_signals_caught + 1; }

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

// --- framing and records ---

TEST_F(StreamReader, TheSixBytesOfATimestampOnlySceneGiveOneRecordWithNoDetections) {
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    send_and_close(service_end, std::string("\x00\x00\x00\x02\x08\x01", 6));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    expect_same(rec_.records, {Record{1, {}}});
    EXPECT_EQ(o.out, kStreamEnded);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec_.teardowns, 1);
    EXPECT_FALSE(rec_.running_at_teardown);
    EXPECT_FALSE(sub_->running);
    ASSERT_EQ(rec_.handles.size(), 1u);
    EXPECT_EQ(rec_.handles[0], sub_);
    EXPECT_EQ(rec_.user_data[0], &rec_);
    EXPECT_EQ(rec_.teardown_user_data, &rec_);
}

TEST_F(StreamReader, FramesEncodedByProtocDecodeToTheExpectedRecords) {
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    send_and_close(service_end, frame(golden("full_scene")) + frame(golden("absent_optionals")) +
                                    frame(golden("timestamp_only")));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    const float inf = std::numeric_limits<float>::infinity();
    expect_same(rec_.records,
                {
                    Record{1734512345678901u,
                           {{0.1f, 0.2f, 0.3f, 0.4f, 7, 2, 87},
                            {-0.0f, -1.5f, inf, 3.4028235e38f, 300, 0, 0},
                            {0.5f, 0.25f, 0.75f, 1.0f, 2147483647, 1, 4294967295u}}},
                    Record{18446744073709551615u,
                           {{0.125f, 0.25f, 0.375f, 0.5f, -1, -1, 0},
                            {0.5f, 0.5f, 0.625f, 0.75f, -1, -1, 4294967295u},
                            {0.0f, 0.0f, 0.0f, 0.0f, INT32_MIN, 5, 0}}},
                    Record{1, {}},
                });
}

TEST_F(StreamReader, AFrameOf300DetectionsIsOneRecordWithTheDetectionsInOrder) {
    SceneData scene{77, {}};
    for (uint32_t i = 0; i < 300; i++)
        scene.detections.push_back(box(i * 0.001f, 1.0f - i * 0.001f, i * 0.5f, -float(i), i * 7919u, 299 - i, i));
    const std::string payload = encode(scene);
    ASSERT_GT(payload.size(), pexor::kInitialBufferSize);  // also grows the buffer
    const int service_end = attach_pair();
    PieceWriter writer(service_end, sub_->socket_fd, frame(payload), {frame(payload).size()});

    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    expect_same(rec_.records, {expected(scene)});
    EXPECT_EQ(sub_->buffer_size, payload.size());
}

struct RejectCase {
    std::string name;
    std::string payload;
};


class RejectedFrame : public StreamReader, public ::testing::WithParamInterface<RejectCase> {};

// A missing box edge at a given position of a five-detection scene.
std::string scene_missing(std::optional<float> Det::*edge, size_t position) {
    SceneData s{5, {}};
    for (uint32_t i = 0; i < 5; i++)
        s.detections.push_back(box(0.1f * i, 0.2f, 0.3f, 0.4f, i, 1, 50));
    s.detections[position].*edge = std::nullopt;
    return encode(s);
}

std::vector<RejectCase> reject_cases() {
    std::vector<RejectCase> cases;
    const std::pair<const char *, std::optional<float> Det::*> edges[] = {
        {"left", &Det::left}, {"top", &Det::top}, {"right", &Det::right}, {"bottom", &Det::bottom}};
    const std::pair<const char *, size_t> positions[] = {{"first", 0}, {"middle", 2}, {"last", 4}};
    for (const auto &[edge_name, edge] : edges)
        for (const auto &[where, position] : positions)
            cases.push_back({std::string("no_") + edge_name + "_in_" + where + "_detection",
                             scene_missing(edge, position)});
    cases.push_back({"no_timestamp", encode(SceneData{std::nullopt, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 1, 1)}})});
    cases.push_back({"empty_payload", ""});
    for (const char *where : {"first", "middle", "last"})
        cases.push_back({std::string("protoc_no_bottom_in_") + where + "_detection",
                         golden(std::string("missing_bottom_") + where)});
    return cases;
}

// The good frame after the bad one shows that listening ended at the bad one.
TEST_P(RejectedFrame, DeliversNothingAndEndsListeningWithRunningCleared) {
    ASSERT_TRUE(GetParam().name == "empty_payload" || !GetParam().payload.empty()) << "golden file missing";
    const int service_end = attach_pair();
    send_and_close(service_end, frame(GetParam().payload) + frame(encode({6, {}})));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, kRejected);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(rec_.records.empty());
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, RejectedFrame, ::testing::ValuesIn(reject_cases()),
                         [](const auto &info) { return info.param.name; });

class UndecodableFrame : public StreamReader, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(UndecodableFrame, DeliversNothingAndEndsListeningWithRunningCleared) {
    const int service_end = attach_pair();
    send_and_close(service_end, frame(encode({1, {}})) + frame(GetParam().payload) + frame(encode({2, {}})));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, kUndecodable);
    EXPECT_EQ(o.out, "");
    expect_same(rec_.records, {Record{1, {}}});
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    StreamReader, UndecodableFrame,
    ::testing::Values(RejectCase{"cut_varint", std::string("\x08\x80", 2)},
                      RejectCase{"detection_longer_than_payload", std::string("\x08\x01\x12\x09\x0d\x00", 6)},
                      RejectCase{"field_number_zero", std::string("\x00\x01", 2)},
                      RejectCase{"timestamp_with_wrong_wire_type", std::string("\x0d\x01\x00\x00\x00", 5)},
                      // The decoder must see the frame's length, not the zeroed
                      // rest of the buffer: cut after the first detection's tag.
                      RejectCase{"cut_after_tag", std::string("\x08\x01\x12", 3)}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the receive buffer ---

TEST_F(StreamReader, TheBufferGrowsToExactlyALongerFrameAndNeverShrinksOrKeepsOldBytes) {
    const std::vector<std::string> payloads = {scene_of_size(1, 8192, '\x11'), scene_of_size(2, 8193, '\x22'),
                                               scene_of_size(3, 100, '\x33')};
    std::string bytes;
    for (const std::string &p : payloads)
        bytes += frame(p);
    ASSERT_EQ(bytes.size(), 3 * 4 + 8192 + 8193 + 100u);
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    rec_.snapshot_buffer = true;
    PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});

    pexor::alloc_hook::disarm();  // count the listener's own allocations
    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    expect_same(rec_.records, {Record{1, {}}, Record{2, {}}, Record{3, {}}});
    EXPECT_EQ(rec_.buffer_sizes, (std::vector<uint32_t>{8192, 8193, 8193}));
    EXPECT_EQ(sub_->buffer_size, 8193u);
    // One record per frame; one resize, for the 8193-byte frame only.
    EXPECT_EQ(rec_.allocations, (std::vector<unsigned long>{1, 3, 4}));
    ASSERT_EQ(rec_.buffers.size(), 3u);
    for (size_t f = 0; f < 3; f++) {
        SCOPED_TRACE(f);
        EXPECT_EQ(rec_.buffers[f].substr(0, payloads[f].size()), payloads[f]);
        EXPECT_EQ(rec_.buffers[f].find_first_not_of('\0', payloads[f].size()), std::string::npos)
            << "bytes of an earlier frame survived the start of this one";
    }
}

// How a run of listening on one handle leaves its buffer: the frames it
// delivers in full, then, optionally, bytes that end it otherwise.
struct Listening {
    std::vector<std::string> delivered;  // payloads
    std::string tail;                    // framed bytes after them, or a cut frame
    unsigned long failing_allocation;    // the listener's n-th library allocation fails; 0: none
};

struct BufferCase {
    const char *name;
    std::vector<Listening> runs;
};

// The same Scene without its timestamp (the field turned into an unknown
// one of the same size): rejected once decoded.
std::string without_timestamp(std::string scene) {
    scene[0] = '\x70';
    return scene;
}

std::vector<BufferCase> buffer_cases() {
    const std::string big = scene_of_size(1, 1'800'000, '\x11');
    return {
        {"big_frame_then_small_frames",
         {{{big, scene_of_size(2, 100, '\x22'), scene_of_size(3, 50, '\x33'), encode({4, {}})}, "", 0}}},
        {"growth_in_steps",
         {{{scene_of_size(1, 8192, '\x11'), scene_of_size(2, 8193, '\x22'), scene_of_size(3, 20000, '\x33'),
            scene_of_size(4, 9000, '\x44'), scene_of_size(5, 30, '\x55')},
           "",
           0}}},
        {"stream_ended_inside_a_big_frame",
         {{{scene_of_size(1, 500, '\x11')}, frame(scene_of_size(2, 50000, '\x22')).substr(0, 20000), 0},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
        {"undecodable_big_frame",
         {{{scene_of_size(1, 500, '\x11')}, frame(std::string(30000, '\xff')), 0},
          {{scene_of_size(2, 100, '\x22')}, "", 0}}},
        {"rejected_big_frame",
         {{{}, frame(without_timestamp(scene_of_size(1, 40000, '\x11'))), 0},
          {{scene_of_size(2, 10, '\x22')}, "", 0}}},
        // Allocations: 1 the first frame's record, 2 the resize, 3 its record.
        {"failed_growth",
         {{{scene_of_size(1, 5000, '\x11')}, frame(scene_of_size(2, 9000, '\x22')), 2},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
        {"failed_record_after_growth",
         {{{scene_of_size(1, 100, '\x11')}, frame(scene_of_size(2, 20000, '\x22')), 3},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
    };
}

class ReceiveBuffer : public StreamReader, public ::testing::WithParamInterface<BufferCase> {
protected:
    // A running handle without a socket gets as far as the start of a frame
    // and no further: what it leaves in the buffer is that start's state.
    std::string buffer_at_next_frame_start() {
        const int fd = sub_->socket_fd;
        sub_->socket_fd = -1;
        sub_->running = true;
        const Outcome o = listen();
        EXPECT_EQ(o.result, -7);
        EXPECT_EQ(o.err, error_line("Bad socket"));
        sub_->running = false;
        sub_->socket_fd = fd;
        return std::string(reinterpret_cast<const char *>(sub_->buffer), sub_->buffer_size);
    }
};

TEST_P(ReceiveBuffer, IsAllZeroAtTheStartOfEveryFrameWhateverEarlierFramesLeft) {
    rec_.snapshot_buffer = true;
    for (size_t r = 0; r < GetParam().runs.size(); r++) {
        SCOPED_TRACE("run " + std::to_string(r));
        const Listening &run = GetParam().runs[r];
        std::string bytes;
        for (const std::string &payload : run.delivered)
            bytes += frame(payload);
        bytes += run.tail;
        rec_.buffers.clear();
        const int service_end = attach_pair();
        PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});
        if (run.failing_allocation)
            pexor::alloc_hook::arm(run.failing_allocation, 1);
        const Outcome o = listen();
        pexor::alloc_hook::disarm();
        EXPECT_TRUE(writer.join());
        EXPECT_EQ(o.result, 0);
        EXPECT_FALSE(sub_->running);

        // What each frame found beyond its own bytes was cleared at its start.
        ASSERT_EQ(rec_.buffers.size(), run.delivered.size()) << o.err;
        for (size_t f = 0; f < run.delivered.size(); f++) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const std::string &seen = rec_.buffers[f];
            const std::string &payload = run.delivered[f];
            ASSERT_GE(seen.size(), payload.size());
            EXPECT_EQ(seen.compare(0, payload.size(), payload), 0);
            EXPECT_EQ(seen.find_first_not_of('\0', payload.size()), std::string::npos);
        }
        const std::string start = buffer_at_next_frame_start();
        EXPECT_EQ(start.find_first_not_of('\0'), std::string::npos)
            << "byte " << start.find_first_not_of('\0') << " of " << start.size() << " is not zero";
    }
}

INSTANTIATE_TEST_SUITE_P(StreamReader, ReceiveBuffer, ::testing::ValuesIn(buffer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- delivery in pieces ---

struct Cutting {
    const char *name;
    unsigned seed;  // 0: all at once; 1: one byte per write; else random pieces
};


class DeliveryInPieces : public StreamReader, public ::testing::WithParamInterface<Cutting> {};

TEST_P(DeliveryInPieces, GivesTheSameRecordsHoweverTheStreamIsCut) {
    const std::vector<SceneData> scenes = mixed_scenes();
    const std::string bytes = frames_of(scenes);
    std::vector<size_t> pieces;
    if (GetParam().seed == 0) {
        pieces.push_back(bytes.size());
    } else if (GetParam().seed == 1) {
        pieces.assign(bytes.size(), 1);
    } else {
        std::mt19937 random(GetParam().seed);
        std::uniform_int_distribution<size_t> size(1, 13);  // small enough to cut length prefixes
        for (size_t left = bytes.size(); left > 0;) {
            pieces.push_back(std::min(left, size(random)));
            left -= pieces.back();
        }
    }
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    PieceWriter writer(service_end, sub_->socket_fd, bytes, pieces);

    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    expect_same(rec_.records, expected(scenes));
    EXPECT_EQ(rec_.teardowns, 1);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, DeliveryInPieces,
                         ::testing::Values(Cutting{"all_at_once", 0}, Cutting{"one_byte_per_write", 1},
                                           Cutting{"random_pieces_a", 7}, Cutting{"random_pieces_b", 1234},
                                           Cutting{"random_pieces_c", 99991}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- how listening ends ---

TEST_F(StreamReader, ClosingTheStreamAfterAnyByteDeliversExactlyTheCompletedFrames) {
    std::vector<SceneData> scenes = {{10, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 3)}},
                                     {11, {}},
                                     {12, {box(0.5f, 0.6f, 0.7f, 0.8f, 4, 5, 6), box(0.0f, 0.0f, 1.0f, 1.0f, 7, 0, 9)}}};
    std::vector<size_t> ends;
    const std::string bytes = frames_of(scenes, &ends);
    const std::vector<Record> all = expected(scenes);

    for (size_t k = 0; k <= bytes.size(); k++) {
        SCOPED_TRACE("closed after " + std::to_string(k) + " bytes");
        rec_ = Recorder{};
        rec_.subscriber = &sub_;
        const int service_end = attach_pair();
        send_and_close(service_end, bytes.substr(0, k));

        const Outcome o = listen();
        size_t completed = 0;
        while (completed < ends.size() && ends[completed] <= k)
            completed++;
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, kStreamEnded);
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(sub_->running);
        EXPECT_EQ(rec_.teardowns, 1);
        EXPECT_EQ(rec_.teardown_user_data, &rec_);
        EXPECT_FALSE(rec_.running_at_teardown) << "teardown ran before running was cleared";
        expect_same(rec_.records, std::vector<Record>(all.begin(), all.begin() + completed));
        if (HasFailure())
            break;
    }
}

// How much of a two-frame fixture is sent before the signal.
enum class SentBefore { nothing, first_frame, half_a_prefix, into_second_payload };

struct InterruptCase {
    const char *name;
    SentBefore sent;
    size_t delivered;
};


class InterruptedWait : public StreamReader, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedWait, EndsListeningWithTheEintrLineAndRunningStillSet) {
    const std::vector<SceneData> scenes = {{20, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 3)}},
                                           {21, {box(0.5f, 0.6f, 0.7f, 0.8f, 4, 5, 6)}}};
    std::vector<size_t> ends;
    const std::string bytes = frames_of(scenes, &ends);
    const std::vector<Record> all = expected(scenes);
    size_t before = 0;
    switch (GetParam().sent) {
    case SentBefore::nothing: before = 0; break;
    case SentBefore::first_frame: before = ends[0]; break;
    case SentBefore::half_a_prefix: before = 2; break;
    case SentBefore::into_second_payload: before = ends[0] + 4 + 5; break;
    }
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    ASSERT_TRUE(write_all(service_end, bytes.substr(0, before)));

    InterruptingHandler handler;
    const pid_t listener_tid = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t listener = pthread_self();
    const int fd = sub_->socket_fd;
    bool saw_wait = false;
    std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!(saw_wait = waiting_on(listener_tid, fd)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        pthread_kill(listener, SIGUSR1);
    });
    errno = EINVAL;
    const Outcome o = listen();
    const int errno_after = errno;
    interrupter.join();

    EXPECT_TRUE(saw_wait);
    EXPECT_EQ(g_signals_caught, 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(errno_after, 0);
    EXPECT_EQ(o.out, kInterrupted);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
    expect_same(rec_.records, std::vector<Record>(all.begin(), all.begin() + GetParam().delivered));
    ::close(service_end);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, InterruptedWait,
                         ::testing::Values(InterruptCase{"waiting_for_the_first_frame", SentBefore::nothing, 0},
                                           InterruptCase{"waiting_for_the_next_frame", SentBefore::first_frame, 1},
                                           InterruptCase{"inside_a_length_prefix", SentBefore::half_a_prefix, 0},
                                           InterruptCase{"inside_a_payload", SentBefore::into_second_payload, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ReadErrorCase {
    const char *name;
    int expected_errno;
};


class FailedRead : public StreamReader, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(FailedRead, EndsListeningWithTheSystemsTextAndRunningStillSet) {
    if (GetParam().expected_errno == ENOTSOCK) {
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        own_fds_.push_back(pipe_fds[0]);
        own_fds_.push_back(pipe_fds[1]);
        sub_->socket_fd = pipe_fds[0];
        sub_->running = true;
    } else {
        own_fds_.push_back(attach_pair());
        EXPECT_TRUE(set_timeout(sub_->socket_fd, SO_RCVTIMEO, 20ms)) << strerror(errno);  // nothing is ever sent
    }
    errno = EINVAL;
    const Outcome o = listen();
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, error_line(std::string("Failed to read from socket, error: ") +
                                strerror(GetParam().expected_errno)));
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, FailedRead,
                         ::testing::Values(ReadErrorCase{"not_a_socket", ENOTSOCK},
                                           ReadErrorCase{"receive_timeout", EAGAIN}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamReader, ACallbackThatDisconnectsEndsListeningRightAfterItReturns) {
    service_.set_next_session_id(4242);
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    ASSERT_TRUE(write_all(service_end, frames_of({{30, {}}, {31, {}}})));  // the service keeps its end open
    rec_.disconnect_in_callback = true;

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    expect_same(rec_.records, {Record{30, {}}});
    EXPECT_EQ(rec_.disconnect_results, std::vector<int>{0});
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(sub_->socket_fd, -1);
    EXPECT_EQ(rec_.teardowns, 0);
    ASSERT_TRUE(service_.wait_for_calls("UnsubscribeSocket", 1));
    bool unsubscribed = false;
    for (const auto &call : service_.calls())
        unsubscribed |= call.member == "UnsubscribeSocket" && call.session_id == 4242;
    EXPECT_TRUE(unsubscribed);
    ::close(service_end);
}

TEST_F(StreamReader, WithoutADetectionsCallbackFramesAreConsumedUntilTheStreamEnds) {
    pexor_subscriber *bare = nullptr;
    ASSERT_EQ(pexor_subscriber_create(&bare, &rec_, nullptr, on_teardown, 3), 0);
    std::swap(bare, sub_);  // the fixture closes it
    const std::vector<SceneData> scenes = mixed_scenes();
    const int service_end = attach_pair();
    const std::string bytes = frames_of(scenes);
    PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});

    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    EXPECT_EQ(rec_.teardowns, 1);
    EXPECT_FALSE(sub_->running);
    std::swap(bare, sub_);
    bare->socket_fd = -1;  // the test owns the socket pair
    EXPECT_EQ(pexor_subscriber_close(&bare), 0);
}

TEST_F(StreamReader, ARunningHandleWithoutSocketZeroesTheBufferAndGivesBadSocket) {
    // A frame of filler leaves all of the buffer written.
    send_and_close(attach_pair(), frame(scene_of_size(1, sub_->buffer_size, '\xab')));
    ASSERT_EQ(listen().result, 0);
    ASSERT_EQ(rec_.records.size(), 1u);
    sub_->running = true;
    sub_->socket_fd = -1;

    const Outcome o = listen();
    EXPECT_EQ(o.result, -7);
    EXPECT_EQ(o.err, error_line("Bad socket"));
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(sub_->running);
    const std::string buffer(reinterpret_cast<const char *>(sub_->buffer), sub_->buffer_size);
    EXPECT_EQ(buffer.find_first_not_of('\0'), std::string::npos);
}

TEST_F(StreamReader, AHandleThatIsNotRunningReturnsAtOnceWithoutReading) {
    const int service_end = attach_pair();
    own_fds_.push_back(service_end);
    const std::string bytes = frame(encode({1, {}}));
    ASSERT_TRUE(write_all(service_end, bytes));
    sub_->running = false;
    std::memset(sub_->buffer, 0xab, sub_->buffer_size);

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(unread_bytes(sub_->socket_fd), static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sub_->buffer), sub_->buffer_size),
              std::string(sub_->buffer_size, '\xab'));
    EXPECT_TRUE(rec_.records.empty());
}

TEST(StreamReaderWithoutHandle, AMissingHandleGivesSubscriberIsNullAndMinusOne) {
    StdCapture capture;
    const int result = pexor_subscriber_event_listener(nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(capture.err(), error_line("Subscriber is null"));
    EXPECT_EQ(capture.out(), "");
}

// --- allocation failures ---

struct AllocationCase {
    const char *name;
    size_t payload_size;
    unsigned long failing_allocation;  // counted from the listener's start
    bool buffer_grows;                 // the resize itself succeeds
};


class AllocationFailure : public StreamReader, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationFailure, DeliversNothingEndsListeningAndKeepsAConsistentBuffer) {
    const AllocationCase &c = GetParam();
    const std::string bytes = frame(scene_of_size(1, c.payload_size, '\x44')) + frame(encode({2, {}}));
    const int service_end = attach_pair();
    PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});
    const uint8_t *buffer_before = sub_->buffer;

    pexor::alloc_hook::arm(c.failing_allocation, 1);
    const Outcome o = listen();
    pexor::alloc_hook::disarm();
    EXPECT_TRUE(writer.join());

    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(rec_.records.empty());
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
    if (c.buffer_grows) {
        EXPECT_EQ(o.err, kNoRecord);
        EXPECT_EQ(sub_->buffer_size, std::max<size_t>(c.payload_size, pexor::kInitialBufferSize));
    } else {
        // One error line of the library's own; the old buffer stays in place.
        EXPECT_EQ(o.err.rfind("[PEXOR Subscriber ERROR]: ", 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_NE(o.err, kNoRecord);
        EXPECT_EQ(sub_->buffer, buffer_before);
        EXPECT_EQ(sub_->buffer_size, pexor::kInitialBufferSize);
    }
    // The handle stays usable: every byte of the buffer is there, and the
    // next subscription delivers a frame as long as that buffer.
    std::memset(sub_->buffer, 0x5a, sub_->buffer_size);
    const int next = attach_pair();
    const std::string fitting = frame(scene_of_size(3, sub_->buffer_size, '\x66'));
    PieceWriter next_writer(next, sub_->socket_fd, fitting, {fitting.size()});
    const Outcome again = listen();
    EXPECT_TRUE(next_writer.join());
    EXPECT_EQ(again.err, "");
    expect_same(rec_.records, {Record{3, {}}});
}

INSTANTIATE_TEST_SUITE_P(StreamReader, AllocationFailure,
                         ::testing::Values(AllocationCase{"record", 100, 1, true},
                                           AllocationCase{"record_after_growth", 9000, 2, true},
                                           AllocationCase{"buffer_growth", 9000, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
