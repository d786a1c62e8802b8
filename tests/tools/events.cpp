// pexor-events as a subprocess: a capture read offline and the same capture
// replayed live by pexor-sim on the private bus give the same lines; the
// expected events of small hand-made captures; the refusals, one row each;
// a stop during a subscription and during the reading of a pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cases.hpp"
#include "emulator.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "sim.hpp"
#include "subprocess.hpp"
#include "unreadable_paths.hpp"

namespace pexor::test::events {
namespace {

using pexor::test::PrintTo;
using Json = nlohmann::json;

std::string events_path() { return program_path("pexor-events"); }

ProcessResult run_events(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    args.insert(args.begin(), events_path());
    Subprocess p({args});
    return p.wait(timeout);
}

std::string example_capture() { return source_dir() + "/examples/captures/four-objects.jsonl"; }
// The class table of the service the example capture came from.
const std::string kExampleClasses = "0=person,1=bicycle,2=car,3=motorcycle";

// The example's zones file: a zone on the lower left, a line the person and
// the bicycle cross.
std::string example_zones() { return source_dir() + "/examples/captures/four-objects-zones.json"; }
std::string example_zones_text() { return read_file(example_zones()); }

// One frame of the capture format: (id, name, score, left, top, right,
// bottom) per detection, class ids from kHandMadeClasses.
struct Seen {
    int id;
    const char *name;
    unsigned score;
    const char *left, *top, *right, *bottom;
};
const std::string kHandMadeClasses = "0=person,1=car";

std::string frame_line(unsigned long long timestamp, const std::vector<Seen> &seen) {
    std::string line = "{\"timestamp\":" + std::to_string(timestamp) + ",\"detections\":[";
    for (std::size_t i = 0; i < seen.size(); i++) {
        const Seen &s = seen[i];
        const int det_class = std::strcmp(s.name, "person") == 0 ? 0 : 1;
        line += std::string(i ? "," : "") + "{\"id\":" + std::to_string(s.id) +
                ",\"class\":" + std::to_string(det_class) + ",\"name\":\"" + s.name +
                "\",\"score\":" + std::to_string(s.score) + ",\"left\":" + s.left + ",\"top\":" + s.top +
                ",\"right\":" + s.right + ",\"bottom\":" + s.bottom + "}";
    }
    return line + "]}\n";
}

// --- offline and live alike ---

struct Input {
    const char *name;
    std::string capture;   // its text; empty: the example capture
    std::string zones;     // empty: none given
    std::string classes;   // the replaying service's table
    std::optional<std::string> expected;  // the exact lines; none: compared with the live run only
};

// Person 1 with these edges (binary fractions, so that sides are exact).
Seen person_at(const char *left, const char *top, const char *right, const char *bottom) {
    return {1, "person", 70, left, top, right, bottom};
}

std::vector<Input> inputs() {
    const std::string head = R"("event":"1000000-1","id":1,"class":0,"name":"person","score":70,"top_score":70,)";
    const std::string none = R"("zones":[],"entered_zones":[],"loitering":[])";
    const Seen centre = person_at("-0.125", "0.25", "0.125", "0");
    const Seen right = person_at("0.375", "-0.25", "0.625", "-0.5"), left = person_at("-0.625", "-0.25", "-0.375", "-0.5");
    return {
        // Seen, unseen one frame, seen: one object, found gone only by the
        // empty frames after it (which a live run gets because it asks).
        {"AnObjectThatFlickersEndsGoneBetweenEmptyFrames",
         frame_line(1000000, {centre}) + frame_line(2000000, {centre}) + frame_line(3000000, {}) +
             frame_line(4000000, {centre}) + frame_line(5000000, {}) + frame_line(6000000, {}) +
             frame_line(7000000, {}),
         R"({"objects": {"end_after": 2}})", kHandMadeClasses,
         R"({"type":"new","timestamp":2000000,)" + head + R"("box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,)" +
             none + "}\n" + R"({"type":"end","timestamp":7000000,)" + head +
             R"("box":[-0.125,0.25,0.125,0],"start":1000000,"end":4000000,"duration":3,)"
             R"("first_box":[-0.125,0.25,0.125,0],)" +
             none + R"(,"reason":"gone"})" + "\n"},
        // One id, another class: the person ends, a car starts (its start
        // the frame of the change, its top score that frame's).
        {"AClassChangeEndsTheObjectAndStartsAnother",
         frame_line(1000000, {{1, "person", 60, "-0.125", "0.25", "0.125", "0"}}) +
             frame_line(2000000, {{1, "person", 80, "-0.125", "0.25", "0.125", "0"}}) +
             frame_line(3000000, {{1, "car", 50, "-0.125", "0.25", "0.125", "0"}}) +
             frame_line(4000000, {{1, "car", 40, "-0.125", "0.25", "0.125", "0"}}),
         "{}", kHandMadeClasses,
         R"({"type":"new","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":80,)"
         R"("top_score":80,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,)" + none + "}\n" +
             R"({"type":"end","timestamp":3000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":80,)"
             R"("top_score":80,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":3000000,"duration":2,)"
             R"("first_box":[-0.125,0.25,0.125,0],)" + none + R"(,"reason":"class-changed"})" "\n"
             R"({"type":"new","timestamp":4000000,"event":"3000000-1","id":1,"class":1,"name":"car","score":40,)"
             R"("top_score":50,"box":[-0.125,0.25,0.125,0],"start":3000000,"end":null,)" + none + "}\n" +
             R"({"type":"end","timestamp":4000000,"event":"3000000-1","id":1,"class":1,"name":"car","score":40,)"
             R"("top_score":50,"box":[-0.125,0.25,0.125,0],"start":3000000,"end":4000000,"duration":1,)"
             R"("first_box":[-0.125,0.25,0.125,0],)" + none + R"(,"reason":"stream-ended"})" "\n"},
        // From the right-hand side of the upward line to its left: in; the
        // object is still live when the capture ends.
        {"ALineCrossedInwardsThenTheStreamEndsWithTheObjectLive",
         frame_line(1000000, {right}) + frame_line(2000000, {left}),
         R"({"objects": {"min_frames": 1, "update_every": 100},
             "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})",
         kHandMadeClasses,
         R"({"type":"new","timestamp":1000000,)" + head + R"("box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,)" +
             none + "}\n" + R"({"type":"update","timestamp":2000000,)" + head +
             R"("box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,)" + none + "}\n" +
             R"({"type":"cross","timestamp":2000000,"line":"door","direction":"in","event":"1000000-1","id":1,)"
             R"("class":0,"name":"person","counts":{"in":1,"out":0}})" "\n" +
             R"({"type":"end","timestamp":2000000,)" + head +
             R"("box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":2000000,"duration":1,)"
             R"("first_box":[0.375,-0.25,0.625,-0.5],)" +
             none + R"(,"reason":"stream-ended"})" + "\n"},
        {"ExampleCaptureWithAZoneAndALine", "", example_zones_text(), kExampleClasses, std::nullopt},
        {"ExampleCaptureObjectsOnly", "", "", kExampleClasses, std::nullopt},
        // Seen in one frame only: below min_frames, never an object.
        {"BelowMinFrames",
         frame_line(1000000, {{1, "person", 50, "-0.1", "0.2", "0.1", "-0.2"}}) + frame_line(1100000, {}) +
             frame_line(4000000, {}),
         "", kHandMadeClasses, ""},
    };
}

class EventsOfACapture : public ::testing::TestWithParam<Input> {};

TEST_P(EventsOfACapture, AreTheSameOfflineAndFromItsLiveReplay) {
    const Input &c = GetParam();
    TempDir dir;
    std::string capture = example_capture();
    if (!c.capture.empty()) {
        capture = dir.file("capture.jsonl");
        write_file(capture, c.capture);
    }
    std::vector<std::string> zones;
    if (!c.zones.empty()) {
        write_file(dir.file("zones.json"), c.zones);
        zones = {"--zones", dir.file("zones.json")};
    }

    std::vector<std::string> offline_args = zones;
    offline_args.push_back(capture);
    const ProcessResult offline = run_events(offline_args);
    ASSERT_TRUE(offline.exited) << offline.err;
    EXPECT_EQ(offline.exit_status, 0) << offline.err;
    EXPECT_EQ(offline.err, "");
    if (c.expected) {
        EXPECT_EQ(offline.out, *c.expected);
    }
    for (const std::string &line : lines_of(offline.out))
        EXPECT_TRUE(Json::accept(line)) << line;

    Sim sim(dir, {"--replay", capture, "--fps", "0", "--classes", c.classes});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> live_args = zones;
    live_args.insert(live_args.end(), {"-o", dir.file("live.jsonl")});
    const ProcessResult live = run_events(live_args);
    ASSERT_TRUE(live.exited) << live.err;
    EXPECT_EQ(live.exit_status, 0) << live.err;
    EXPECT_EQ(live.out, "");  // the library's lines go to standard error
    EXPECT_EQ(read_file(dir.file("live.jsonl")), offline.out);
    // Empty frames asked for whatever the options: time moves in them.
    EXPECT_NE(sim.record().find("SubscribeSocket RECEIVE_EMPTY_HITS=1 channel=0"), std::string::npos)
        << sim.record();
}

INSTANTIATE_TEST_SUITE_P(Runs, EventsOfACapture, ::testing::ValuesIn(inputs()));

TEST(EventsOfTheExampleCapture, EndEveryObjectAtTheLastFrameAndCountTheLineBothWays) {
    TempDir dir;
    write_file(dir.file("zones.json"), example_zones_text());
    const ProcessResult r = run_events({"--zones", dir.file("zones.json"), example_capture()});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    std::vector<Json> ends, crosses;
    for (const std::string &line : lines_of(r.out)) {
        const Json event = Json::parse(line);
        if (event["type"] == "end")
            ends.push_back(event);
        if (event["type"] == "cross")
            crosses.push_back(event);
    }
    ASSERT_EQ(ends.size(), 4u) << r.out;
    for (const Json &end : ends) {
        EXPECT_EQ(end["reason"], "stream-ended");
        EXPECT_EQ(end["end"], 1797623258133314ull);  // the last frame, an empty one
    }
    // The person walks across the door from its left to its right (out),
    // the bicycle the other way (in).
    ASSERT_EQ(crosses.size(), 2u) << r.out;
    for (const Json &cross : crosses) {
        EXPECT_EQ(cross["line"], "door");
        EXPECT_EQ(cross["direction"], cross["name"] == "person" ? "out" : "in") << cross;
    }
}

TEST(EventsOfTheExampleCapture, AreTheLinesTheReadmeShows) {
    const ProcessResult r = run_events({"--zones", example_zones(), example_capture()});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    std::size_t shown = 0;
    for (const std::string &line : lines_of(read_file(source_dir() + "/README.md"))) {
        if (line.rfind("{\"type\":", 0) != 0)
            continue;
        shown++;
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "README.md shows " << line;
    }
    EXPECT_GE(shown, 3u);
}

TEST(EventsOfTheFirstFrames, EndAtTheFrameCountOfflineAndLiveAlike) {
    TempDir dir;
    const ProcessResult offline = run_events({"-n", "12", "--zones", example_zones(), example_capture()});
    ASSERT_TRUE(offline.exited && offline.exit_status == 0) << offline.err;
    // The twelfth frame's time ends every object.
    std::size_t ends = 0;
    for (const std::string &line : lines_of(offline.out)) {
        if (line.find("\"stream-ended\"") == std::string::npos)
            continue;
        ends++;
        EXPECT_NE(line.find("\"end\":1797623256333317,"), std::string::npos) << line;
    }
    EXPECT_EQ(ends, 4u) << offline.out;

    Sim sim(dir, {"--replay", example_capture(), "--fps", "0", "--keep-open", "--classes", kExampleClasses});
    ASSERT_TRUE(sim.ready());
    const ProcessResult live = run_events({"-n", "12", "--zones", example_zones()});
    ASSERT_TRUE(live.exited) << live.err;
    EXPECT_EQ(live.exit_status, 0) << live.err;
    EXPECT_EQ(live.out, offline.out);
    EXPECT_NE(sim.record().find("UnsubscribeSocket session=42"), std::string::npos) << sim.record();
}

// --- refusals ---

struct Refusal {
    const char *name;
    std::string zones;    // written to zones.json and given; empty: none
    std::string capture;  // written to capture.jsonl and read; empty: none
    std::vector<std::string> args;
    int status;
    // Exact when it ends in a newline, else the start of the one line
    // (the reason after it is the reader's own); PATH stands for the path.
    std::string err;
    bool one_line = true;  // false: the usage follows
};

std::string replaced(std::string text, const std::string &what, const std::string &with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

const std::string kOneFrame = frame_line(1000000, {{1, "person", 50, "-0.1", "0.2", "0.1", "-0.2"}});

const Refusal kRefusals[] = {
    {"ZoneOfTwoPoints", "{\"zones\": [{\"name\": \"a\",\n  \"points\": [[0, 0], [1, 1]]}]}\n", kOneFrame, {}, 2,
     "pexor-events: PATH:2:13: "},
    {"ZonesFileMissing", "", kOneFrame, {"--zones", "missing.json"}, 2,
     "pexor-events: missing.json: No such file or directory\n"},
    {"TornEnd", "", kOneFrame + kOneFrame.substr(0, 20), {}, 6,
     "pexor-events: PATH:2: not JSON at column 21: "},
    {"DamagedLine", "", kOneFrame + "{\"timestamp\":2}\n" + kOneFrame, {}, 6, "pexor-events: PATH:2: "},
    {"ChannelWithACapture", "", kOneFrame, {"-c", "1"}, 2,
     "pexor-events: -c is for a subscription; a capture has no channels\n"},
    {"TwoCaptures", "", kOneFrame, {"other.jsonl"}, 2, "Usage: pexor-events ", false},
    // Under another name, so that the file is found to be the same, not the name.
    {"OutputIsTheCapture", "", kOneFrame, {"-o", "./capture.jsonl"}, 2,
     "pexor-events: PATH and ./capture.jsonl are the same file\n"},
};

class EventsRefuse : public ::testing::TestWithParam<Refusal> {};

TEST_P(EventsRefuse, WithOneLineAndItsStatus) {
    const Refusal &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    std::string path;
    if (!c.zones.empty()) {
        path = dir.file("zones.json");
        write_file(path, c.zones);
        args.insert(args.begin(), {"--zones", path});
    }
    if (!c.capture.empty()) {
        const std::string capture = dir.file("capture.jsonl");
        write_file(capture, c.capture);
        args.push_back(capture);
        if (path.empty())
            path = capture;
    }
    Subprocess::Options options{{events_path()}};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir.path();
    Subprocess p(std::move(options));
    const ProcessResult r = p.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    const std::string err = replaced(c.err, "PATH", path);
    if (err.back() == '\n') {
        EXPECT_EQ(r.err, err);
    } else {
        EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
        if (c.one_line) {
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
    }
    // A refused run leaves its capture as it was.
    if (!c.capture.empty()) {
        EXPECT_EQ(read_file(dir.file("capture.jsonl")), c.capture);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, EventsRefuse, ::testing::ValuesIn(kRefusals));

// The capture on standard input, and standard output appended to the
// capture, are the same file as their names show nothing of.
struct ThroughTheShell {
    const char *name;
    const char *script;  // $0 the program, run in the capture's directory
    const char *err;
};

const ThroughTheShell kSameThroughTheShell[] = {
    {"StandardInputAndOutputFile", "exec \"$0\" - -o capture.jsonl < capture.jsonl",
     "pexor-events: standard input and capture.jsonl are the same file\n"},
    {"StandardOutputAppendedToTheCapture", "exec \"$0\" capture.jsonl >> capture.jsonl",
     "pexor-events: capture.jsonl and standard output are the same file\n"},
};

class EventsRefuseTheCaptureAsOutput : public ::testing::TestWithParam<ThroughTheShell> {};

TEST_P(EventsRefuseTheCaptureAsOutput, WhenItComesThroughTheShell) {
    if (kEmulated)
        GTEST_SKIP() << "the program is started through sh here, which the emulator's wrapping does not reach";
    const ThroughTheShell &c = GetParam();
    TempDir dir;
    write_file(dir.file("capture.jsonl"), kOneFrame);
    Subprocess p({{"sh", "-c", c.script, events_path()}, {}, dir.path()});
    const ProcessResult r = p.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.file("capture.jsonl")), kOneFrame);
}

INSTANTIATE_TEST_SUITE_P(Shells, EventsRefuseTheCaptureAsOutput, ::testing::ValuesIn(kSameThroughTheShell),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EventsOfAnUnreadableCapture, AreRefusedWithTheReason) {
    TempDir dir;
    for (const UnreadablePath &c : unreadable_paths(dir, kOneFrame)) {
        if (!runs_as_case_user(c, events_path())) {
            ADD_FAILURE() << c.name << ": the program does not run as user " << c.run_as->first;
            continue;
        }
        Subprocess::Options options{{events_path(), c.path}};
        options.run_as = c.run_as;
        Subprocess p(std::move(options));
        const ProcessResult r = p.wait(20s);
        ASSERT_TRUE(r.exited) << c.name << ": signal " << r.term_signal << (r.timed_out ? " (timed out)" : "");
        EXPECT_EQ(r.exit_status, 6) << c.name;
        EXPECT_EQ(r.err, "pexor-events: cannot read " + c.path + ": " + c.reason + "\n") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// --- stops ---

// The example capture, then its objects gone (an empty frame two seconds
// later) and a new one seen twice: the last frame makes an event, so that
// a run that has written it has taken every frame, and the new object is
// live when the input ends.
std::string capture_to_stop() {
    return read_file(example_capture()) + frame_line(1797623260133314, {}) +
           frame_line(1797623260233314, {{9, "person", 60, "0.5", "0.5", "0.6", "0.3"}}) +
           frame_line(1797623260333314, {{9, "person", 61, "0.5", "0.5", "0.6", "0.3"}});
}

// The lines of a run before the first stream-ended end: what a run has
// written once it has taken every frame of capture_to_stop().
std::string before_the_ends(const std::string &out) {
    std::string before;
    for (const std::string &line : lines_of(out)) {
        if (line.find("\"stream-ended\"") != std::string::npos)
            break;
        before += line + "\n";
    }
    return before;
}

TEST(EventsStopped, BySigtermWhileSubscribedWriteTheStreamEndedEventsAndUnsubscribe) {
    TempDir dir;
    write_file(dir.file("zones.json"), example_zones_text());
    write_file(dir.file("capture.jsonl"), capture_to_stop());
    const ProcessResult offline = run_events({"--zones", dir.file("zones.json"), dir.file("capture.jsonl")});
    ASSERT_TRUE(offline.exited && offline.exit_status == 0) << offline.err;
    const std::string before = before_the_ends(offline.out);
    ASSERT_NE(before, offline.out);
    ASSERT_NE(lines_of(before).back().find("\"type\":\"new\""), std::string::npos) << before;

    // The stream stays open after the last frame: only the stop ends it.
    Sim sim(dir, {"--replay", dir.file("capture.jsonl"), "--fps", "0", "--keep-open", "--classes", kExampleClasses});
    ASSERT_TRUE(sim.ready());
    Subprocess live({{events_path(), "--zones", dir.file("zones.json")}});
    ASSERT_TRUE(live.wait_for_stdout(before, 20s)) << live.out_so_far() << live.err_so_far();
    live.send_signal(SIGTERM);
    const ProcessResult r = live.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, offline.out);
    EXPECT_NE(sim.record().find("UnsubscribeSocket session=42"), std::string::npos) << sim.record();
}

TEST(EventsStopped, BySigtermWhileReadingAPipeWriteTheStreamEndedEvents) {
    if (kEmulated)
        GTEST_SKIP() << "the program is started through sh here, which the emulator's wrapping does not reach";
    TempDir dir;
    const std::string capture = capture_to_stop();
    write_file(dir.file("capture.jsonl"), capture);
    const ProcessResult offline = run_events({dir.file("capture.jsonl")});
    ASSERT_TRUE(offline.exited && offline.exit_status == 0) << offline.err;
    const std::string before = before_the_ends(offline.out);
    ASSERT_NE(before, offline.out);

    // Standard input a pipe whose writer stays: the reading waits in read.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    Subprocess reader({{"sh", "-c", "exec \"$0\" - < \"$1\"", events_path(), fifo}});
    int writer = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         writer < 0 && std::chrono::steady_clock::now() < deadline;) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(writer, 0) << "pexor-events did not open the pipe: " << reader.err_so_far();
    ASSERT_EQ(fcntl(writer, F_SETFL, 0), 0);
    ASSERT_EQ(write(writer, capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));
    ASSERT_TRUE(reader.wait_for_stdout(before, 20s)) << reader.err_so_far();
    reader.send_signal(SIGTERM);
    const ProcessResult r = reader.wait(20s);
    close(writer);
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, offline.out);
    EXPECT_EQ(r.err, "");
}

TEST(EventsStopped, WhenTheReaderGoesAwayEndTheSubscriptionAndExitZero) {
    TempDir dir;
    // A person without an id in the zone, then nobody: a zone event every
    // frame, for as long as the replay loops.
    write_file(dir.file("zones.json"), R"({"zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]]}]})");
    write_file(dir.file("capture.jsonl"),
               frame_line(1000000, {{-1, "person", 70, "-0.125", "0.25", "0.125", "0"}}) + frame_line(2000000, {}));
    Sim sim(dir, {"--replay", dir.file("capture.jsonl"), "--fps", "100", "--loop", "--classes", kHandMadeClasses});
    ASSERT_TRUE(sim.ready());
    Subprocess live({{events_path(), "--zones", dir.file("zones.json")}});
    ASSERT_TRUE(live.wait_for_stdout("\"type\":\"zone\"", 20s)) << live.err_so_far();
    live.close_stdout();
    const ProcessResult r = live.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("pexor-events:"), std::string::npos) << r.err;
    EXPECT_NE(sim.record().find("UnsubscribeSocket session=42"), std::string::npos) << sim.record();
}

}  // namespace
}  // namespace pexor::test::events
