// The ways the stream reader's listening ends: the stream closed after any
// byte, an interrupted wait, a failed read, a disconnect from the callback,
// a handle without socket or not running, and allocation failures.
//
// Every reading end gets a receive timeout, so a listener that would wait
// forever fails with a read error instead of hanging the suite.
#include <gtest/gtest.h>

#include "stream_reader_fixture.hpp"

namespace pexor::test::reader {
namespace {

using pexor::test::PrintTo;

// --- how listening ends ---

TEST_F(StreamReader, ClosingTheStreamAfterAnyByteDeliversExactlyTheCompletedFrames) {
    // Cuts one three-frame stream at each length from zero to complete and compares the records
    // with the frames that lie wholly within the cut. One handle serves the whole sweep, so
    // listening again after an ended stream is covered too.
    std::vector<SceneData> scenes = {{10, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 3)}},
                                     {11, {}},
                                     {12, {box(0.5f, 0.6f, 0.7f, 0.8f, 4, 5, 6), box(0.0f, 0.0f, 1.0f, 1.0f, 7, 0, 9)}}};
    std::vector<size_t> ends;
    const std::string bytes = frames_of(scenes, &ends);
    const std::vector<Record> all = expected(scenes);

    // The bound is inclusive: k = 0 closes without a byte sent, and k = bytes.size() closes right
    // after the last frame.
    for (size_t k = 0; k <= bytes.size(); k++) {
        SCOPED_TRACE("closed after " + std::to_string(k) + " bytes");
        rec_ = Recorder{};
        // The fresh Recorder has no pointer to the handle. Without one on_teardown can't look at
        // running, and running_at_teardown would keep its default of true and fail the check
        // below.
        rec_.subscriber = &sub_;
        // Also sets running again, which the end of the previous round cleared. The replaced
        // socket stays open in own_fds_ until TearDown.
        const int service_end = attach_pair();
        send_and_close(service_end, bytes.substr(0, k));

        const Outcome o = listen();
        size_t completed = 0;
        // With ends of, say, 30, 40 and 90, a cut at 39 completes one frame and a cut at 40
        // completes two; the unfinished rest must vanish without an error line.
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

// The test thread is the listener; a second thread signals it once it has consumed what was sent
// and sleeps in its read. Unlike a closed stream, the interruption must leave running set and not
// run the teardown callback.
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
    // Two of the prefix's four bytes, so the interrupted wait is the one for the rest of the
    // prefix.
    case SentBefore::half_a_prefix: before = 2; break;
    // The first frame, the second frame's four-byte prefix and five bytes of its payload. That
    // payload holds a box and is longer than five bytes, so the listener still has to wait.
    case SentBefore::into_second_payload: before = ends[0] + 4 + 5; break;
    }
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    ASSERT_TRUE(write_all(service_end, bytes.substr(0, before)));

    // Has to exist before the interrupter starts, because the default action of SIGUSR1 ends the
    // process. It also outlives the join below, so a late signal still finds the handler.
    InterruptingHandler handler;
    // The kernel's thread id is needed to look the thread up under /proc, the pthread_t for
    // pthread_kill. Both must be taken here, on the thread that will listen.
    const pid_t listener_tid = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t listener = pthread_self();
    const int fd = sub_->socket_fd;
    bool saw_wait = false;
    std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // waiting_on stays false while bytes are unread, so the signal waits until the sent part
        // was consumed. After five seconds it goes out regardless, which lets listen return and
        // leaves saw_wait false for the check below.
        while (!(saw_wait = waiting_on(listener_tid, fd)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        pthread_kill(listener, SIGUSR1);
    });
    // A non-zero start value makes the 0 expected afterwards prove that errno was cleared during
    // the call.
    errno = EINVAL;
    const Outcome o = listen();
    const int errno_after = errno;
    // Must come before saw_wait is read, a plain bool that the other thread writes.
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

// expected_errno does double duty: it picks the setup in the test body and supplies the text of
// the expected error line.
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
        // A socket receive on a pipe fails with ENOTSOCK. attach_pair isn't used on this path, so
        // running is set by hand; without it the listener would return before reading.
        sub_->socket_fd = pipe_fds[0];
        sub_->running = true;
    } else {
        // Keeps the peer open until TearDown; a closed peer would look like the end of the stream
        // instead of a timeout.
        own_fds_.push_back(attach_pair());
        // Replaces the ten seconds set by attach_pair. A receive that times out fails with EAGAIN.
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
    // The second frame is already in the socket when the callback disconnects, so the listener
    // can't end merely for lack of data.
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
    // attach_pair and listen work on sub_, so the handle without a callback takes its place while
    // bare keeps the fixture's own. rec_.subscriber is the address of sub_ and follows the
    // exchange, so on_teardown looks at the handle in use.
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
    // Returns the fixture's handle to sub_ for TearDown; bare is the one without a callback again.
    std::swap(bare, sub_);
    bare->socket_fd = -1;  // the test owns the socket pair
    EXPECT_EQ(pexor_subscriber_close(&bare), 0);
}

TEST_F(StreamReader, ARunningHandleWithoutSocketZeroesTheBufferAndGivesBadSocket) {
    // A frame of filler leaves all of the buffer written.
    send_and_close(attach_pair(), frame(scene_of_size(1, sub_->buffer_size, '\xab')));
    ASSERT_EQ(listen().result, 0);
    ASSERT_EQ(rec_.records.size(), 1u);
    // The first listen ended with its stream and cleared running, so the state under test has to
    // be set by hand.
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
    // The marker would betray a listener that zeroes the buffer before it checks running, as the
    // previous test expects of a running handle.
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
    // One allocation fails, so a listener that went on after it could still deliver the second
    // frame; the empty record list below rules that out.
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
        // Growth goes to exactly the payload's size: 9000 for the long payload, while one of 100
        // bytes leaves the initial size.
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
    // A payload exactly as long as the buffer is the longest that needs no growth; in the case
    // record_after_growth that is 9000 bytes.
    const std::string fitting = frame(scene_of_size(3, sub_->buffer_size, '\x66'));
    PieceWriter next_writer(next, sub_->socket_fd, fitting, {fitting.size()});
    const Outcome again = listen();
    EXPECT_TRUE(next_writer.join());
    EXPECT_EQ(again.err, "");
    expect_same(rec_.records, {Record{3, {}}});
}

// A 9000-byte payload first grows the buffer and then allocates the record, so failing allocation
// 1 hits the growth and allocation 2 the record. The 100-byte payload fits, which makes its record
// allocation 1.
INSTANTIATE_TEST_SUITE_P(StreamReader, AllocationFailure,
                         ::testing::Values(AllocationCase{"record", 100, 1, true},
                                           AllocationCase{"record_after_growth", 9000, 2, true},
                                           AllocationCase{"buffer_growth", 9000, 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexor::test::reader
