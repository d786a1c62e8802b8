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
#include <vector>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::test::ProcessResult;
using pexor::test::Subprocess;

// Runs each example program as a child process against its own simulator process and judges it by
// exit status, printed text and the simulator's record file. Both tests start the simulator first
// and wait for its "ready" line before starting the example. RecordFile is declared before the
// processes, so it is destroyed after them and its directory outlives both. kExamples feeds both
// suites; the SIGINT suite also crosses it with kInterruptions, giving 2 x 3 = 6 cases.
struct Example {
    const char *name;
    const char *path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Example;
// without it a failing case prints the struct's raw bytes.
void PrintTo(const Example &e, std::ostream *os) { *os << e.name; }

const Example kExamples[] = {{"C", PEXOR_EXAMPLE_C}, {"Cxx", PEXOR_EXAMPLE_CXX}};

class RecordFile {
public:
    RecordFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pexor-example-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why it gets the string's own
        // writable buffer and dir_ is taken only afterwards.
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = pattern;
    }
    ~RecordFile() {
        // The error_code overload reports a failed removal here instead of throwing from the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return dir_ + "/record"; }
    // The file is read again on each call, so the text is a snapshot of that moment; a file that
    // cannot be opened gives an empty string.
    std::string text() const {
        std::ifstream in(path());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string dir_;
};

// The session id is fixed at 9 because the SIGINT test looks for exactly that number in the
// recorded unsubscribe call.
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
    // The trailing space in the pattern belongs to the count: text such as "frames" is not
    // counted.
    for (size_t at = r.out.find("frame "); at != std::string::npos; at = r.out.find("frame ", at + 1))
        frames++;
    EXPECT_EQ(frames, 3u) << r.out;
    // A line ending in " objects" directly followed by an indented "id" shows that detections were
    // printed beneath their frame.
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

void PrintTo(const Interruption &i, std::ostream *os) { *os << i.name; }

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
    // The first printed frame proves that the subscription is live, so the signal cannot arrive
    // during start-up.
    ASSERT_TRUE(example.wait_for_stdout("frame ")) << example.err_so_far();
    example.send_signal(SIGINT);
    const ProcessResult r = example.wait(10s);
    // Checked before r.exited so that a hang is reported as such and not as death by a signal.
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // On failure only the last 400 characters are shown, since a fast stream prints a lot; the
    // size test keeps the unsigned subtraction from wrapping on short output.
    EXPECT_NE(r.out.find("stopped\n"), std::string::npos) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    const std::string calls = record.text();
    size_t unsubscribes = 0;
    for (size_t at = calls.find("UnsubscribeSocket"); at != std::string::npos;
         at = calls.find("UnsubscribeSocket", at + 1))
        unsubscribes++;
    // This counts calls for whatever session; with the next check it means one unsubscribe in all,
    // and that one for session 9.
    EXPECT_EQ(unsubscribes, 1u) << calls;
    EXPECT_NE(calls.find("UnsubscribeSocket session=9\n"), std::string::npos) << calls;
}

INSTANTIATE_TEST_SUITE_P(, Examples, ::testing::ValuesIn(kExamples),
                         [](const auto &info) { return std::string(info.param.name); });
// Names join both labels, for example "CxxWhileFramesPourIn", and stay unique as long as the
// labels in each table do.
INSTANTIATE_TEST_SUITE_P(, ExamplesOnSigint,
                         ::testing::Combine(::testing::ValuesIn(kExamples), ::testing::ValuesIn(kInterruptions)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
