// Concurrent handles: eight threads, each running whole subscriber lives
// (create, connect, listen to a few frames, disconnect, close) on handles of
// its own against one real pexor-sim. Each operation opens its own bus
// connection, so nothing may be shared between the threads: scripts/tsan runs
// this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io.hpp"
#include "leaks.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "std_capture.hpp"
#include "subscriber_internal.hpp"
#include "stream_model.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;

constexpr int kThreads = 8;
constexpr int kCycles = 6;
constexpr int kFramesPerStream = 4;
constexpr int kDetections = 5;

struct ThreadResult {
    int cycles = 0;
    std::string failure;  // first thing that went wrong, if anything
};

void check(bool ok, const std::string &what, int cycle, ThreadResult *r) {
    if (!ok && r->failure.empty())
        r->failure = "cycle " + std::to_string(cycle) + ": " + what;
}

// One thread's lives. Results are collected per thread and checked on the
// test's thread, since GoogleTest assertions are not meant for other threads.
void lives(int channel, ThreadResult *r) {
    for (int cycle = 0; cycle < kCycles && r->failure.empty(); cycle++) {
        Seen seen;
        pexor_subscriber *sub = nullptr;
        check(pexor_subscriber_create(&sub, &seen, record_frame, count_teardown, channel) == 0, "create", cycle, r);
        if (!sub)
            return;
        check(pexor_subscriber_det_class_string(sub, 0) != std::string("None"), "class lookup", cycle, r);
        check(pexor_subscriber_set_receive_empty_hits(sub, cycle % 2 == 0) == 0, "empty hits", cycle, r);
        check(pexor_subscriber_connect(sub) == 0, "connect", cycle, r);
        if (sub->running) {
            set_timeout(sub->socket_fd, SO_RCVTIMEO, 20s);
            check(pexor_subscriber_event_listener(sub) == 0, "listener", cycle, r);
            check(seen.records.size() == kFramesPerStream, "frames delivered", cycle, r);
            for (const Record &record : seen.records)
                check(record.detections.size() == kDetections, "detections per frame", cycle, r);
            check(seen.teardowns == 1, "teardown", cycle, r);
        }
        check(pexor_subscriber_disconnect(sub) == 0, "disconnect", cycle, r);
        uint32_t major = 0, minor = 0;
        check(pexor_subscriber_get_version(&major, &minor) == 0, "version", cycle, r);
        check(pexor_subscriber_close(&sub) == 0 && !sub, "close", cycle, r);
        r->cycles++;
    }
}

TEST(ConcurrentHandles, EightThreadsRunWholeSubscriberLivesAtOnceWithoutInterfering) {
    Subprocess sim({{pexor::test::sim_path(), "--fps", "0", "--frames", std::to_string(kFramesPerStream),
                     "--detections", std::to_string(kDetections)}});
    ASSERT_TRUE(sim.wait_for_stdout("ready", 10s));
    const std::size_t fds = open_fd_count();

    std::vector<ThreadResult> results(kThreads);
    {
        StdCapture capture;  // the end-of-stream lines of every life
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back(lives, t, &results[t]);
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(capture.err(), "");
        // One whole line per ended stream: a line of one handle must not be
        // cut by another handle's.
        std::istringstream out(capture.out());
        size_t lines = 0;
        for (std::string line; std::getline(out, line); lines++)
            EXPECT_EQ(line + "\n", kStreamEnded) << "line " << lines;
        EXPECT_EQ(lines, static_cast<size_t>(kThreads * kCycles));
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(results[t].failure, "") << "thread " << t;
        EXPECT_EQ(results[t].cycles, kCycles) << "thread " << t;
    }
    EXPECT_EQ(open_fd_count(), fds);
    expect_no_leaks();
    sim.send_signal(SIGINT);
    EXPECT_TRUE(sim.wait(10s).exited);
}

}  // namespace
