// The examples, run as their users would: against pexor-sim on the private
// bus, ended by the service or by SIGINT, which must end the subscription
// cleanly whether it lands during a wait or during a frame.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "emulator.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

struct Example {
    const char *name;
    std::string path;
};


const Example kExamples[] = {{"C", example_c_path()}, {"Cxx", example_cxx_path()}};

class RecordFile {
public:
    RecordFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pexor-example-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
    }
    ~RecordFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return dir_ + "/record"; }
    std::string text() const {
        std::ifstream in(path());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string dir_;
};

std::vector<std::string> sim_argv(const RecordFile &record, std::vector<std::string> extra) {
    std::vector<std::string> argv{pexor::test::sim_path(), "--record", record.path(), "--session-id", "9"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, PrintTheClassesAndEveryFrameUntilTheServiceEndsTheStream) {
    RecordFile record;
    Subprocess sim({sim_argv(record, {"--frames", "3", "--fps", "0", "--detections", "2"})});
    ASSERT_TRUE(sim.wait_for_stdout("ready\n")) << sim.err_so_far();
    Subprocess example({{GetParam().path, "2"}});
    const ProcessResult r = example.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("class 0: person\nclass 1: bicycle\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("listening on channel 2\n"), std::string::npos) << r.out;
    size_t frames = 0;
    for (size_t at = r.out.find("frame "); at != std::string::npos; at = r.out.find("frame ", at + 1))
        frames++;
    EXPECT_EQ(frames, 3u) << r.out;
    EXPECT_NE(r.out.find(" objects\n  id "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stream ended\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    EXPECT_NE(record.text().find("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=2\n"), std::string::npos)
        << record.text();
}

struct Interruption {
    const char *name;
    std::vector<std::string> sim_args;
};


// An idle stream makes SIGINT land in the wait for data; a stream as fast
// as the service can write makes it land, mostly, while a frame is delivered.
const Interruption kInterruptions[] = {
    {"WhileWaitingOnAnIdleStream", {"--frames", "1", "--keep-open"}},
    {"WhileFramesPourIn", {"--fps", "0"}},
    {"AtTenFramesASecond", {"--fps", "10"}},
};

class ExamplesOnSigint : public ::testing::TestWithParam<std::tuple<Example, Interruption>> {};

TEST_P(ExamplesOnSigint, UnsubscribeTheirSessionAndExitCleanly) {
    const auto &[example_case, interruption] = GetParam();
    RecordFile record;
    Subprocess sim({sim_argv(record, interruption.sim_args)});
    ASSERT_TRUE(sim.wait_for_stdout("ready\n")) << sim.err_so_far();
    Subprocess example({{example_case.path}});
    ASSERT_TRUE(example.wait_for_stdout("frame ")) << example.err_so_far();
    example.send_signal(SIGINT);
    const ProcessResult r = example.wait(10s);
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("stopped\n"), std::string::npos) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    const std::string calls = record.text();
    size_t unsubscribes = 0;
    for (size_t at = calls.find("UnsubscribeSocket"); at != std::string::npos;
         at = calls.find("UnsubscribeSocket", at + 1))
        unsubscribes++;
    EXPECT_EQ(unsubscribes, 1u) << calls;
    EXPECT_NE(calls.find("UnsubscribeSocket session=9\n"), std::string::npos) << calls;
}

// --- the resubscribing example ---

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Until `what` has appeared `times` times on the process's standard output.
bool wait_for_count(Subprocess &process, const std::string &what, size_t times,
                    std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (occurrences(process.out_so_far(), what) < times) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

size_t fd_count(int pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        n++;
    return n;
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // freed blocks wait in quarantine: RSS grows by design
#else
constexpr bool kSanitized = false;
#endif

TEST(ResubscribeExample, ResumesFramesAfterEveryRestartOfTheServiceAndEndsItsLastSessionOnSigint) {
    RecordFile record;
    // Killed outright and stopped cleanly, in turn; the example starts
    // before the first service does, so it waits for that one too.
    const int stops[] = {SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL, SIGTERM};
    const size_t services = std::size(stops) + 1;
    Subprocess example({{example_resubscribe_path(), "3"}});
    std::vector<size_t> fds;
    std::vector<long> rss;

    for (size_t i = 0; i < services; i++) {
        SCOPED_TRACE("service " + std::to_string(i));
        Subprocess sim({{pexor::test::sim_path(), "--record", record.path(), "--session-id",
                         std::to_string(100 + i), "--fps", "100"}});
        ASSERT_TRUE(sim.wait_for_stdout("ready\n")) << sim.err_so_far();
        ASSERT_TRUE(wait_for_count(example, "subscribed to channel 3\n", i + 1)) << example.out_so_far();
        // Frames flow again: three after this subscription.
        const auto since_subscribed = [&] {
            const std::string out = example.out_so_far();
            return occurrences(out.substr(out.rfind("subscribed to channel")), "frame ");
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (since_subscribed() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(since_subscribed(), 3u) << example.out_so_far();
        fds.push_back(fd_count(example.pid()));
        rss.push_back(rss_kib(example.pid()));

        if (i + 1 < services) {
            sim.send_signal(stops[i]);
            sim.wait(10s);
            ASSERT_TRUE(wait_for_count(example, "stream ended\n", i + 1)) << example.out_so_far();
        } else {
            example.send_signal(SIGINT);
            const ProcessResult r = example.wait(10s);
            ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_NE(r.out.find("stopped\ndone\n"), std::string::npos) << r.out;
            EXPECT_EQ(occurrences(r.out, "stream ended\n"), std::size(stops)) << r.out;
        }
    }

    // Each service saw one subscription; the service that ended a session
    // closed it itself, so only the last one is unsubscribed, once.
    const std::string calls = record.text();
    EXPECT_EQ(occurrences(calls, "SubscribeSocket "), services) << calls;
    EXPECT_EQ(occurrences(calls, "UnsubscribeSocket"), 1u) << calls;
    EXPECT_EQ(occurrences(calls, "UnsubscribeSocket session=" + std::to_string(100 + services - 1) + "\n"), 1u)
        << calls;

    // Each subscription holds the same descriptors as the first: the ended
    // streams' sockets and bus connections were all released.
    for (size_t i = 1; i < fds.size(); i++)
        EXPECT_EQ(fds[i], fds[0]) << "after restart " << i;
    // Memory: in the sanitizer build a leak fails the example's exit (leak
    // check). Here the resident set may grow by a few pages while stdio and
    // the allocator warm up (it is flat after about ten cycles), far less
    // than a lost subscriber per cycle (about 12 KiB). Under qemu the
    // emulator's own memory swamps the program's.
    if (!kSanitized && !pexor::test::kEmulated) {
        const long allowed = 4 * static_cast<long>(rss.size() - 2);
        EXPECT_LE(rss.back() - rss[1], allowed) << "KiB, from " << rss[1] << " to " << rss.back();
    }
}

INSTANTIATE_TEST_SUITE_P(, Examples, ::testing::ValuesIn(kExamples),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(, ExamplesOnSigint,
                         ::testing::Combine(::testing::ValuesIn(kExamples), ::testing::ValuesIn(kInterruptions)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
