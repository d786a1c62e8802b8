// pexor-sim --replay as a subprocess on a private bus: damaged and
// unreadable captures, torn and looped ones, pacing by the captured
// timestamps, and the shipped example through pexor-client.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexor_subscriber.h>

#include "capture/capture.hpp"
#include "captures.hpp"
#include "cases.hpp"
#include "client_run.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "proc.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"
#include "unreadable_paths.hpp"

namespace pexor::test::client {
namespace {

using pexor::test::PrintTo;
namespace capture = pexor::capture;

// --- damaged captures ---

struct DamagedCase {
    const char *name;
    std::string text;
    // Counted from 1, as the program prints it after the path.
    std::size_t line;
    // Only the start of the message after the line number. "not JSON at column 30: " leaves the
    // wording that follows it open.
    std::string reason;
};

// Columns count from 1. In NotJson the stray "}" is the 30th character of its line; CutShort has
// 21 characters, and column 22 is where the next was due. Range cases sit just past a limit:
// 2147483648 is one over the largest signed 32-bit id, 18446744073709551616 one over the largest
// unsigned 64-bit timestamp. A negative timestamp is "out of range", while a fraction or a string
// is the wrong type. The NUL byte is added as std::string(1, '\0') because a plain literal would
// end at it.
const DamagedCase kDamaged[] = {
    {"NotJson", kGoodLine + "\n{\"timestamp\":1,\"detections\":[}\n", 2, "not JSON at column 30: "},
    {"CutShort", kGoodLine + "\n" + kGoodLine + "\n{\"timestamp\":3,\"detec", 3, "not JSON at column 22: "},
    {"TrailingText", kGoodLine + " x\n", 1, "not JSON at column "},
    {"EmptyLine", kGoodLine + "\n\n" + kGoodLine + "\n", 2, "empty line"},
    {"NotAnObject", kGoodLine + "\n[1,2]\n", 2, "a line must hold one JSON object"},
    {"NoTimestamp", R"({"detections":[]})" "\n", 1, "\"timestamp\" is missing"},
    {"NoDetections", kGoodLine + "\n{\"timestamp\":4}\n", 2, "\"detections\" is missing"},
    {"TimestampAsString", R"({"timestamp":"1","detections":[]})" "\n", 1, "\"timestamp\" must be an unsigned integer"},
    {"TimestampWithFraction", R"({"timestamp":1.5,"detections":[]})" "\n", 1, "\"timestamp\" must be an unsigned integer"},
    {"TimestampNegative", R"({"timestamp":-1,"detections":[]})" "\n", 1, "\"timestamp\" is out of range"},
    {"TimestampPast64Bits", R"({"timestamp":18446744073709551616,"detections":[]})" "\n", 1,
     "\"timestamp\" is out of range"},
    {"DetectionsNotAnArray", R"({"timestamp":1,"detections":{}})" "\n", 1, "\"detections\" must be an array"},
    {"DetectionNotAnObject", R"({"timestamp":1,"detections":[3]})" "\n", 1, "\"detections\" must hold objects"},
    {"EdgeMissing", kGoodLine + "\n" + with_detection("{" + kDet + "}") + "\n", 2, "detection 1: \"bottom\" is missing"},
    {"EdgeNotANumber", with_detection("{" + kDet + ",\"bottom\":1},{" + kDet + ",\"bottom\":\"x\"}") + "\n", 1,
     "detection 2: \"bottom\" must be a number, \"NaN\", \"Infinity\" or \"-Infinity\""},
    {"EdgeNull", with_detection("{" + kDet + ",\"bottom\":null}") + "\n", 1, "detection 1: \"bottom\" must be a number"},
    {"EdgePastFloat", with_detection("{" + kDet + ",\"bottom\":1e39}") + "\n", 1,
     "detection 1: \"bottom\" is out of range for a float"},
    {"IdPast32Bits", with_detection(R"({"id":2147483648,"class":0,"name":"a","score":0,"left":0,"top":0,"right":0,"bottom":0})") + "\n",
     1, "detection 1: \"id\" is out of range (-2147483648 to 2147483647)"},
    {"ClassAsFraction", with_detection(R"({"id":1,"class":0.5,"name":"a","score":0,"left":0,"top":0,"right":0,"bottom":0})") + "\n",
     1, "detection 1: \"class\" must be an integer"},
    {"ScoreNegative", with_detection(R"({"id":1,"class":0,"name":"a","score":-1,"left":0,"top":0,"right":0,"bottom":0})") + "\n",
     1, "detection 1: \"score\" is out of range (0 to 4294967295)"},
    {"NameNotAString", with_detection(R"({"id":1,"class":0,"name":5,"score":0,"left":0,"top":0,"right":0,"bottom":0})") + "\n",
     1, "detection 1: \"name\" must be a string"},
    {"UnknownField", with_detection("{" + kDet + ",\"bottom\":1,\"colour\":2}") + "\n", 1,
     "detection 1: unknown field \"colour\""},
    {"FieldTwice", with_detection("{" + kDet + ",\"bottom\":1,\"left\":2}") + "\n", 1,
     "detection 1: \"left\" appears twice"},
    {"NulByteAfterTheObject", kGoodLine + "\n" + kGoodLine + std::string(1, '\0') + "junk\n", 2,
     "a NUL byte at column " + std::to_string(kGoodLine.size() + 1)},
    {"LineOverTheBound", kGoodLine + "\n" + std::string(capture::kMaxLineBytes + 1, ' ') + "\n", 2,
     "longer than 1048576 bytes"},
    {"TornFinalLine", kGoodLine + "\n" + kGoodLine.substr(0, 40), 2, "not JSON at column "},
};

class DamagedReplay : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedReplay, IsRefusedWithItsLineBeforeTheBusNameIsTaken) {
    const DamagedCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("damaged.jsonl"), record = dir.file("record");
    write_file(path, c.text);
    // The record file serves as a probe: it must not exist afterwards, which shows the refusal
    // came before the service started.
    Subprocess sim({{sim_path(), "--replay", path, "--record", record}});
    const ProcessResult r = sim.wait(20s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");  // never "ready"
    // For EdgeMissing this gives "pexor-sim: PATH:2: detection 1: "bottom" is missing", with PATH
    // the damaged file.
    const std::string prefix = "pexor-sim: " + path + ":" + std::to_string(c.line) + ": " + c.reason;
    // substr stops at the end of a shorter text, so a short or empty error output fails the
    // comparison and does not throw.
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    // One newline in total: a single diagnostic, with no second message or usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(record)) << "the service was started";
}

// No name generator is given, so the tests are numbered by position in the table; inserting a row
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Files, DamagedReplay, ::testing::ValuesIn(kDamaged));

// --- pexor-sim and what is not a capture file ---

TEST(UnreadableReplay, IsRefusedWithOneLineAndStatusTwoBeforeTheBusNameIsTaken) {
    TempDir dir;
    // Both options that take a file must refuse the same set of paths with the same words.
    for (const char *option : {"--replay", "--stream-file"}) {
        for (const UnreadablePath &c : unreadable_paths(dir, kGoodLine + "\n")) {
            // Where the program cannot run as the case's user, its exit would say nothing about
            // the path. The case is then reported as a failure, so it is not silently skipped, and
            // the loop goes on to the next one.
            if (!runs_as_case_user(c, sim_path())) {
                ADD_FAILURE() << c.name << ": the program does not run as user " << c.run_as->first;
                continue;
            }
            // The same name serves every round, which works because no round may create the file.
            // Once one does, the rounds after it fail this check too.
            const std::string record = dir.file("record");
            Subprocess::Options options{{sim_path(), option, c.path, "--record", record}};
            options.run_as = c.run_as;
            Subprocess sim(std::move(options));
            const ProcessResult r = sim.wait(20s);
            ASSERT_TRUE(r.exited) << option << " " << c.name << ": signal " << r.term_signal
                                  << (r.timed_out ? " (timed out)" : "");
            EXPECT_EQ(r.exit_status, 2) << option << " " << c.name;
            EXPECT_EQ(r.out, "") << option << " " << c.name;
            // The whole output is compared here, not a prefix as for damaged captures, so the
            // reason in each case must be the complete text.
            EXPECT_EQ(r.err, "pexor-sim: cannot read " + c.path + ": " + c.reason + "\n") << option << " " << c.name;
            EXPECT_FALSE(std::filesystem::exists(record)) << "the service was started";
        }
    }
}

TEST(TornReplay, ServesTheFramesBeforeATornEndWhenAskedTo) {
    TempDir dir;
    const std::string path = dir.file("torn.jsonl");
    // Whole lines followed by the first 30 characters of another, without a newline. The
    // TornFinalLine case shows that such an end is refused when --ignore-torn-end is not given.
    write_file(path, kCaptureLines + kGoodLine.substr(0, 30));
    Sim sim(dir, {"--replay", path, "--fps", "0", "--ignore-torn-end"});
    ASSERT_TRUE(sim.ready());
    const ProcessResult r = run_dump({"-e"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The output equals the whole lines byte for byte: the torn piece neither appears nor costs a
    // frame before it.
    EXPECT_EQ(r.out, kCaptureLines);
}

TEST(LoopedReplay, ServesTheCaptureOverAndOverFromTheFile) {
    TempDir dir;
    const std::string path = dir.file("c.jsonl");
    write_file(path, kCaptureLines);
    Sim sim(dir, {"--replay", path, "--fps", "0", "--loop"});
    ASSERT_TRUE(sim.ready());
    // Two subscribers at once, each at its own place in the file.
    Subprocess first({{dump_path(), "-n", "3001"}});
    // run_dump returns only when its process is done, so the first dump has to be started
    // beforehand and waited for afterwards for the two to overlap.
    const ProcessResult second = run_dump({"-n", "3000"});
    const ProcessResult r = first.wait(20s);
    ASSERT_TRUE(r.exited && second.exited);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(second.exit_status, 0) << second.err;
    std::string three_rounds;
    // The capture holds three frames, so 1000 rounds are the 3000 frames the second dump asks for.
    for (int i = 0; i < 1000; i++)
        three_rounds += kCaptureLines;
    EXPECT_EQ(second.out, three_rounds);
    // Frame 3001 is the capture's first line again, which shows the wrap from the last line to the
    // first. The differing counts also show that neither subscriber takes frames from the other.
    EXPECT_EQ(r.out, three_rounds + kGoodLine + "\n");
}

// --- pacing by the captured timestamps ---

struct PaceCase {
    const char *name;
    std::string pace;  // the option as given
    uint64_t second;   // the second frame's timestamp; the first is 1000
};

class ReplayPace : public ::testing::TestWithParam<PaceCase> {};

// Only a lower bound: a loaded machine makes gaps longer, never shorter.
TEST_P(ReplayPace, KeepsTheCapturedGapInTheGivenUnit) {
    TempDir dir;
    const std::string path = dir.file("paced.jsonl");
    // Two empty frames are enough, since only the difference between their timestamps matters.
    write_file(path, "{\"timestamp\":1000,\"detections\":[]}\n{\"timestamp\":" + std::to_string(GetParam().second) +
                         ",\"detections\":[]}\n");
    Sim sim(dir, {"--replay", path, GetParam().pace});
    ASSERT_TRUE(sim.ready());
    Subprocess dump({{dump_path(), "-e"}});
    // The comma closes the number, so a longer timestamp with the same leading digits does not
    // match.
    ASSERT_TRUE(dump.wait_for_stdout("\"timestamp\":1000,"));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(dump.wait_for_stdout("\"timestamp\":" + std::to_string(GetParam().second) + ","));
    // The captured gap is 400 ms. The clock starts when the test sees the first frame, which can
    // be a little after it was sent, so the measured gap may come out short; the bound leaves 20
    // ms for that.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 380ms);
    EXPECT_EQ(dump.wait().exit_status, 0);
}

// Each row is the same 400 ms in its own unit: 401000 - 1000 microseconds, 1400 - 1000
// milliseconds, 400001000 - 1000 nanoseconds. A unit read wrongly misses by a factor of 1000 or
// more: 400 taken as microseconds would be 0.4 ms, far under the bound.
INSTANTIATE_TEST_SUITE_P(Units, ReplayPace,
                         ::testing::Values(PaceCase{"MicrosecondsByDefault", "--pace", 401000},
                                           PaceCase{"Milliseconds", "--pace=ms", 1400},
                                           PaceCase{"Nanoseconds", "--pace=ns", 400001000}));

TEST(ReplayPace, RefusesAnUnknownUnitAndFpsBesidePace) {
    TempDir dir;
    const std::string path = dir.file("c.jsonl");
    write_file(path, kGoodLine + "\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--pace=weeks"}, {"--pace", "--fps", "5"}, {"--loop", "--pace"}}) {
        std::vector<std::string> argv = {sim_path()};
        // The list that starts with --loop goes without --replay, so it checks that looping and
        // pacing are refused when there is no capture. The other two get a good capture, which
        // leaves the options as the only thing to refuse: "--replay PATH --pace --fps 5", for
        // instance.
        if (args.front() != "--loop")
            argv.insert(argv.end(), {"--replay", path});
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess sim({argv});
        const ProcessResult r = sim.wait(20s);
        EXPECT_TRUE(r.exited && r.exit_status == 2) << args.front() << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// --- the shipped example ---

TEST(ExampleCapture, ReplaysThroughPexorClientFrameForFrame) {
    const std::string path = source_dir() + "/examples/captures/four-objects.jsonl";
    const std::string text = read_file(path);
    std::vector<capture::Frame> frames;
    capture::ParseError error;
    // The capture is parsed here directly, so the expected counts do not depend on the simulator
    // or the client.
    ASSERT_TRUE(frames_in(text, &frames, &error)) << error.line << ": " << error.reason;
    ASSERT_FALSE(frames.empty());

    TempDir dir;
    Sim sim(dir, {"--replay", path, "--fps", "0", "--classes", "0=person,1=bicycle,2=car,3=motorcycle"});
    ASSERT_TRUE(sim.ready());
    const ProcessResult r = run_client({"-e"}, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    std::size_t detections = 0;
    for (const auto &f : frames)
        detections += f.detections.size();
    // The client logs one such line per frame, whether or not the frame holds detections, and one
    // "[#" line per detection. Changing either log text in the client breaks these counts.
    EXPECT_EQ(count_of(r.err, "get_detections_callback: [timestamp "), frames.size());
    EXPECT_EQ(count_of(r.err, "report_normalized_detections: [#"), detections);
    // Looks for the last frame by its timestamp, which ties the counts to this capture's end.
    EXPECT_NE(r.err.find("[timestamp " + std::to_string(frames.back().timestamp) + "]"), std::string::npos);
}

}  // namespace
}  // namespace pexor::test::client
