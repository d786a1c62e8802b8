// pexor-dump as a subprocess on a private bus: what it writes of a replayed
// stream (checked against Google's protoc), how it ends, where it writes,
// and quitting while the service keeps it waiting.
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
#include "pexor_bus.hpp"
#include "proc.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"
#include "unreadable_paths.hpp"

namespace pexor::test::client {
namespace {

using pexor::test::PrintTo;
namespace capture = pexor::capture;

// --- Google's protoc as the independent encoder and decoder ---

std::string protoc(const TempDir &dir, const std::string &mode, const std::string &input) {
    // The counter gives each call its own pair of files in dir, protoc-in-0 with protoc-out-0 and
    // so on, so calls do not overwrite each other's. It goes up only in the second name, because
    // both must carry the same number.
    static int serial = 0;
    const std::string in = dir.file("protoc-in-" + std::to_string(serial));
    const std::string out = dir.file("protoc-out-" + std::to_string(serial++));
    write_file(in, input);
    const std::string proto = source_dir() + "/proto";
    Subprocess p({{"sh", "-c",
                   "protoc " + mode + " -I '" + proto + "' '" + proto + "/pexor.proto' < '" + in + "' > '" + out + "'"}});
    const ProcessResult r = p.wait(30s);
    // EXPECT and not ASSERT, since gtest's fatal macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(r.exited && r.exit_status == 0) << "protoc " << mode << ": " << r.err;
    return read_file(out);
}

// --- the round trip ---

struct StreamCase {
    const char *name;
    std::vector<std::string> scenes;  // text format of PEXOR.Scene, one per frame
};

std::string detection_text(const std::string &edges, const std::string &rest = "") {
    // The four edges are taken as words and not as floats, so nan, -0 or 1e-45 reach protoc as
    // written. The edges "0 0 1 1" give detections { left: 0 top: 0 right: 1 bottom: 1 }, with
    // rest added before the closing brace.
    std::istringstream in(edges);
    std::string left, top, right, bottom;
    in >> left >> top >> right >> bottom;
    return "detections { left: " + left + " top: " + top + " right: " + right + " bottom: " + bottom + " " + rest +
           " } ";
}

std::string many_detections(int count) {
    std::string text = "timestamp: 1797611438420980 ";
    for (int i = 0; i < count; i++) {
        // x runs from 0 to just under 1, and nine significant digits are enough to tell every
        // float from its neighbours. The first detection's bottom is -x, that is -0. Classes go 1,
        // 2, 3 in turn, and 3 has no name in the table the lines are checked against.
        const float x = static_cast<float>(i) / 300.0f;
        char edges[128];
        std::snprintf(edges, sizeof edges, "%.9g %.9g %.9g %.9g", x, 1 - x, x + 0.01f, -x);
        text += detection_text(edges, "id: " + std::to_string(i + 1) + " det_class: " + std::to_string(i % 3 + 1) +
                                          " score: " + std::to_string(i));
    }
    return text;
}

// Each case is a whole stream, so frames without detections and timestamps that go back are seen
// among their neighbours. Ids, classes and scores reach 4294967295, past what an int32 holds, and
// some fields are left out altogether to test what is written in their place.
const StreamCase kStreams[] = {
    {"EdgesOfEveryKind",
     {"timestamp: 1 " + detection_text("nan inf -inf -0", "id: 1 det_class: 1 score: 1") +
          detection_text("0 1e-45 1.17549435e-38 3.4028235e38", "id: 2 det_class: 2 score: 2") +
          detection_text("-3.4028235e38 0.1 0.333333343 16777216", "id: 3 det_class: 1 score: 3") +
          detection_text("1e+10 123456.79 -2.5e-40 0.000123", "id: 4 det_class: 2 score: 4")}},
    {"EmptyScenesBetweenOthers",
     {"timestamp: 10", "timestamp: 11 " + detection_text("0.1 0.2 0.3 0.4", "id: 1 det_class: 1 score: 50"),
      "timestamp: 12", "timestamp: 13"}},
    {"ThreeHundredDetections", {many_detections(300)}},
    {"LargestIdsScoresAndTimestamps",
     {"timestamp: 18446744073709551615 " +
          detection_text("0 0 1 1", "id: 4294967295 det_class: 4294967295 score: 4294967295") +
          detection_text("0 0 1 1", "id: 4294967294 det_class: 2147483648 score: 2147483648") +
          detection_text("0 0 1 1", "id: 2147483647 det_class: 2147483647 score: 0"),
      "timestamp: 0 " + detection_text("0 0 1 1", "id: 0 det_class: 0 score: 0")}},
    {"AbsentOptionalFields",
     {"timestamp: 5 " + detection_text("0.5 0.25 0.75 1") + detection_text("-1 -2 -3 -4", "det_class: 2") +
      detection_text("1 2 3 4", "id: 9")}},
    {"ClassesKnownAndUnknownToTheTable",
     {"timestamp: 7 " + detection_text("0 0 1 1", "det_class: 1") + detection_text("0 0 1 1", "det_class: 7") +
      detection_text("0 0 1 1", "det_class: 4294967295")}},
    {"TimestampsThatGoBack", {"timestamp: 300", "timestamp: 200 " + detection_text("0 0 1 1"), "timestamp: 100"}},
};

// What protoc --decode says a detection holds.
struct DecodedDetection {
    std::string fields[7];  // left top right bottom id det_class score; empty when absent
};

std::vector<DecodedDetection> decoded_detections(const std::string &text, std::string *timestamp) {
    static const char *kNames[] = {"left", "top", "right", "bottom", "id", "det_class", "score"};
    std::vector<DecodedDetection> out;
    std::istringstream in(text);
    // Reads the text word by word, without a real parser: "detections" opens a new entry, a field
    // name ending in a colon takes the next word as its value, and the braces match neither and
    // are passed over. A field that protoc does not print leaves its string empty, which is how an
    // absent field differs from a zero one.
    for (std::string word; in >> word;) {
        if (word == "timestamp:") {
            in >> *timestamp;
        } else if (word == "detections") {
            out.emplace_back();
        } else if (!word.empty() && word.back() == ':' && !out.empty()) {
            word.pop_back();
            for (int f = 0; f < 7; f++)
                if (word == kNames[f])
                    in >> out.back().fields[f];
        }
    }
    return out;
}

// An edge as written in the JSON, against the float protoc decoded: the same
// float, and no decimal of fewer digits reads back to it.
void expect_edge(const std::string &json_text, const std::string &decoded, const std::string &where) {
    // strtof also reads nan, inf and -inf, so these take the same path and are sorted out below;
    // JSON has no numbers for them, hence the quoted strings.
    const float expected = std::strtof(decoded.c_str(), nullptr);
    if (std::isnan(expected)) {
        EXPECT_EQ(json_text, "\"NaN\"") << where;
        return;
    }
    if (std::isinf(expected)) {
        EXPECT_EQ(json_text, expected > 0 ? "\"Infinity\"" : "\"-Infinity\"") << where;
        return;
    }
    const float written = std::strtof(json_text.c_str(), nullptr);
    EXPECT_EQ(bits_of(written), bits_of(expected)) << where << ": " << json_text << " for " << decoded;
    // Counts the significant digits: the exponent is cut off, and zeros before the first other
    // digit do not count, so 0.000123 and 1.23e-04 both have three.
    std::string mantissa = json_text.substr(0, json_text.find_first_of("eE"));
    std::size_t digits = 0;
    bool leading = true;
    for (char c : mantissa) {
        if (c >= '1' && c <= '9')
            leading = false;
        if (c >= '0' && c <= '9' && !leading)
            digits++;
    }
    // If one digit fewer gives the same float, the text was not the shortest. The float given as
    // 0.333333343 can be written 0.33333334, with eight digits; with seven, 0.3333333 reads back
    // as the float below it, so eight are needed. With one digit, or none as in 0, there is
    // nothing to shorten.
    if (digits > 1) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*g", static_cast<int>(digits - 1), static_cast<double>(expected));
        EXPECT_NE(bits_of(std::strtof(shorter, nullptr)), bits_of(expected))
            << where << ": " << json_text << " is not the shortest; " << shorter << " reads back too";
    }
}

// A JSON line against protoc's own reading of the frame it came from.
void expect_line_matches(const std::string &line, const std::string &decoded, const std::string &where) {
    const nlohmann::json frame = nlohmann::json::parse(line);
    std::string timestamp;
    const std::vector<DecodedDetection> want = decoded_detections(decoded, &timestamp);
    EXPECT_EQ(frame.at("timestamp").dump(), timestamp) << where;
    ASSERT_EQ(frame.at("detections").size(), want.size()) << where;
    // The edges' own text, in order.
    std::vector<std::string> edges;
    // The parsed JSON holds numbers and not their digits, so each edge's text is cut from the line
    // itself. The position only moves forward, which ties each search to the current detection and
    // also requires left, top, right and bottom to stand in that order.
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.size(); i++) {
        for (const char *key : {"\"left\":", "\"top\":", "\"right\":", "\"bottom\":"}) {
            at = line.find(key, at);
            ASSERT_NE(at, std::string::npos) << where << ": no " << key;
            at += std::strlen(key);
            // A quoted value such as "NaN" runs through its closing quote, a number up to the next
            // comma or brace. From "left":0.5,"top" this takes 0.5.
            const std::size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
            edges.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    static const std::map<uint32_t, std::string> kNames = {{1, "person"}, {2, "car"}};
    for (std::size_t i = 0; i < want.size(); i++) {
        const std::string at = where + " detection " + std::to_string(i);
        const nlohmann::json &d = frame.at("detections")[i];
        const DecodedDetection &w = want[i];
        // An absent id or class is expected as -1. One that is present is the uint32 value taken
        // as an int32, so 4294967295 also becomes -1 and 2147483648 becomes -2147483648.
        const auto as_int32 = [](const std::string &v) {
            return v.empty() ? int64_t{-1} : static_cast<int64_t>(static_cast<int32_t>(std::stoul(v)));
        };
        EXPECT_EQ(d.at("id").get<int64_t>(), as_int32(w.fields[4])) << at;
        EXPECT_EQ(d.at("class").get<int64_t>(), as_int32(w.fields[5])) << at;
        EXPECT_EQ(d.at("score").get<uint64_t>(), w.fields[6].empty() ? 0 : std::stoull(w.fields[6])) << at;
        const int64_t det_class = as_int32(w.fields[5]);
        // The sign is tested before the cast to the map's unsigned key. A negative class has to be
        // "None", as has one like 7 that the table lacks.
        const auto name = det_class < 0 ? kNames.end() : kNames.find(static_cast<uint32_t>(det_class));
        EXPECT_EQ(d.at("name").get<std::string>(), name == kNames.end() ? "None" : name->second) << at;
        for (int e = 0; e < 4; e++)
            expect_edge(edges[4 * i + e], w.fields[e], at + " edge " + std::to_string(e));
    }
}

class DumpOfAReplay : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DumpOfAReplay, IsTheDumpByteForByteAndTheDumpSaysWhatProtocReads) {
    TempDir dir;
    std::string stream;
    std::vector<std::string> decoded;
    for (const std::string &text : GetParam().scenes) {
        const std::string payload = protoc(dir, "--encode=PEXOR.Scene", text);
        stream += frame(payload);
        decoded.push_back(protoc(dir, "--decode=PEXOR.Scene", payload));
    }

    const std::string first = dir.file("first.jsonl"), framed = dir.file("first.framed");
    {
        // Three runs follow, each with a service of its own whose scope ends before the next
        // begins. This one turns the stream into JSON lines and a framed copy at once; the two
        // after it serve one of those files each and must yield the same lines.
        Sim sim(dir, {}, stream);
        ASSERT_TRUE(sim.ready());
        const ProcessResult r = run_dump({"-e", "-o", first, "--framed", framed});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // the library's lines go to standard error
    }
    const std::vector<std::string> lines = lines_of(read_file(first));
    ASSERT_EQ(lines.size(), decoded.size());
    for (std::size_t i = 0; i < lines.size(); i++)
        expect_line_matches(lines[i], decoded[i], "frame " + std::to_string(i));

    {
        Sim sim(dir, {"--replay", first, "--fps", "0"});
        ASSERT_TRUE(sim.ready());
        const ProcessResult r = run_dump({"-e"});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, read_file(first)) << "dump of the replay differs";
    }
    {
        Sim sim(dir, {}, read_file(framed));
        ASSERT_TRUE(sim.ready());
        const ProcessResult r = run_dump({"-e"});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.out, read_file(first)) << "dump of the framed copy differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DumpOfAReplay, ::testing::ValuesIn(kStreams));

// --- how pexor-dump ends, as the service records it ---

struct Ending {
    const char *name;
    std::vector<std::string> sim_args;   // after --replay FILE
    std::vector<std::string> dump_args;
    enum { kByItself, kSignal, kReaderGone } how;
    std::size_t lines;  // 0: at least one; else exactly this many
    std::string record;
    std::vector<int> closed = {};  // standard descriptors it is started without
    int signo = SIGINT;            // for kSignal
};

// The capture has three lines, so the --keep-open cases write 3 and then wait, and a frame count
// of 5 has to go past its end and start over. The endings by signal need a stream that does not
// end first, hence --keep-open or --loop.
const Ending kEndings[] = {
    {"EndOfStream", {"--fps", "0"}, {"-c", "5", "-e"}, Ending::kByItself, 3,
     "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=1 channel=5\nUnsubscribeSocket session=42\n"},
    {"FrameCount", {"--fps", "50", "--loop"}, {"-n", "5"}, Ending::kByItself, 5, kEnded},
    {"SigintWhileWaiting", {"--fps", "0", "--keep-open"}, {}, Ending::kSignal, 3, kEnded},
    {"SigintWhileFramesFlow", {"--fps", "200", "--loop"}, {}, Ending::kSignal, 0, kEnded},
    // An ssh session that drops: the subscription must not be left behind.
    {"SighupWhileWaiting", {"--fps", "0", "--keep-open"}, {}, Ending::kSignal, 3, kEnded, {}, SIGHUP},
    {"SighupWhileFramesFlow", {"--fps", "200", "--loop"}, {}, Ending::kSignal, 0, kEnded, {}, SIGHUP},
    {"SigtermWhileWaiting", {"--fps", "0", "--keep-open"}, {}, Ending::kSignal, 3, kEnded, {}, SIGTERM},
    {"ReaderGone", {"--fps", "100", "--loop"}, {}, Ending::kReaderGone, 0, kEnded},
    // As a supervisor may start it: frames still go to standard output alone.
    {"EndOfStreamWithoutStandardError", {"--fps", "0"}, {}, Ending::kByItself, 3, kEnded, {2}},
    {"EndOfStreamWithoutStandardInputAndError", {"--fps", "0"}, {}, Ending::kByItself, 3, kEnded, {0, 2}},
};

class DumpEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(DumpEnding, EndsTheSessionAtTheServiceAndExitsZero) {
    const Ending &c = GetParam();
    TempDir dir;
    const std::string capture_path = dir.file("capture.jsonl");
    write_file(capture_path, kCaptureLines);
    std::vector<std::string> sim_args = {"--replay", capture_path};
    sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
    Sim sim(dir, sim_args);
    ASSERT_TRUE(sim.ready());

    std::vector<std::string> argv = {dump_path()};
    argv.insert(argv.end(), c.dump_args.begin(), c.dump_args.end());
    Subprocess::Options options{argv};
    options.closed = c.closed;
    Subprocess dump(std::move(options));
    std::string out;
    if (c.how == Ending::kSignal) {
        // A waiting program is signalled after the whole capture has come out, so its line count
        // can be exact. One with frames still flowing is signalled once a line is through, and may
        // write more before it stops.
        ASSERT_TRUE(dump.wait_for_stdout(c.lines ? kCaptureLines : kGoodLine + "\n")) << dump.err_so_far();
        dump.send_signal(c.signo);
    } else if (c.how == Ending::kReaderGone) {
        ASSERT_TRUE(dump.wait_for_stdout(kGoodLine + "\n")) << dump.err_so_far();
        // The output is kept before the pipe is closed, and the checks below use this copy instead
        // of the final result. With its reader gone the program's writes fail, and it has to treat
        // that as an ordinary end with status 0.
        out = dump.out_so_far();
        dump.close_stdout();
    }
    const ProcessResult r = dump.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (c.how != Ending::kReaderGone)
        out = r.out;
    const std::vector<std::string> lines = lines_of(out);
    if (c.lines) {
        EXPECT_EQ(lines.size(), c.lines) << out;
    }
    // Every line whole, and the capture's lines over again, in order.
    const std::vector<std::string> captured = lines_of(kCaptureLines);
    for (std::size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i], captured[i % captured.size()]) << "line " << i;
    EXPECT_EQ(sim.record(), c.record);
}

INSTANTIATE_TEST_SUITE_P(Endings, DumpEnding, ::testing::ValuesIn(kEndings));

struct Failure {
    const char *name;
    std::optional<std::vector<std::string>> sim_args;  // none: no service on the bus
    std::optional<std::string> stream;                 // --stream-file contents
    std::vector<std::string> dump_args;
    int status;
    std::string last_line;
    std::string record;
};

// The statuses tell the stages apart: 1 for no subscriber, 2 for bad arguments, 3 for a refused
// subscription, 4 for the output and 5 for a stream that breaks off. Here the record is empty with
// 2 and 4, so both are settled before the service is asked for anything. 18446744073709551616 is
// 2^64, one past the largest count.
const Failure kFailures[] = {
    {"NoService", std::nullopt, std::nullopt, {}, 1, "pexor-dump: cannot create a subscriber: internal failure (-7)", ""},
    {"SubscriptionRefused",
     std::vector<std::string>{"--error", std::string("SubscribeSocket=") + pexor::bus::error::kInvalidChannel},
     std::nullopt,
     {"-c", "9"},
     3,
     "pexor-dump: cannot subscribe to channel 9: internal failure (-7)",
     "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=9\n"},
    {"OutputCannotBeOpened", std::vector<std::string>{}, std::nullopt, {"-o", "/nonexistent/dir/capture"}, 4,
     "pexor-dump: cannot open /nonexistent/dir/capture: No such file or directory", ""},
    {"FrameCountZero", std::vector<std::string>{}, std::nullopt, {"-n", "0"}, 2,
     "pexor-dump: invalid frame count '0' (1 to 18446744073709551615)", ""},
    {"FrameCountBeyondItsRange", std::vector<std::string>{}, std::nullopt, {"-n", "18446744073709551616"}, 2,
     "pexor-dump: invalid frame count '18446744073709551616' (1 to 18446744073709551615)", ""},
    // Quoted input is cut to a prefix that fits a line.
    {"TenThousandDigits", std::vector<std::string>{}, std::nullopt, {"-n", std::string(10000, '7')}, 2,
     "pexor-dump: invalid frame count '" + std::string(40, '7') + "...' (10000 bytes) (1 to 18446744073709551615)",
     ""},
    {"ChannelOfTenThousandDigits", std::vector<std::string>{}, std::nullopt, {"-c", std::string(10000, '1')}, 2,
     "pexor-dump: invalid channel '" + std::string(40, '1') + "...' (10000 bytes)", ""},
    // A control character cannot reach the terminal through the message.
    {"ChannelWithAnEscapeSequence", std::vector<std::string>{}, std::nullopt, {"-c", "1\x1b]0;owned\x07\r"}, 2,
     "pexor-dump: invalid channel '1\\x1b]0;owned\\x07\\x0d'", ""},
    {"UndecodableFrame", std::vector<std::string>{}, frame("\xff\xff\xff"), {}, 5,
     "pexor-dump: the stream broke off after 0 frames", kEnded},
};

class DumpFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(DumpFailure, ExitsWithItsCodeAndOneLineOfReason) {
    const Failure &c = GetParam();
    TempDir dir;
    std::optional<Sim> sim;
    if (c.sim_args) {
        sim.emplace(dir, *c.sim_args, c.stream);
        ASSERT_TRUE(sim->ready());
    }
    const ProcessResult r = run_dump(c.dump_args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.last_line) << r.err;
    if (c.status == 1) {
        EXPECT_NE(r.err.find("[PEXOR Subscriber ERROR]: Setting object classes failed\n"), std::string::npos) << r.err;
    }
    if (sim) {
        EXPECT_EQ(sim->record(), c.record);
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, DumpFailure, ::testing::ValuesIn(kFailures));

// --- where pexor-dump writes ---

std::string quoted_for_shell(const std::string &s) {
    // Within single quotes the shell takes everything literally but the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
    // empty string becomes '', which is still one argument.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// pexor-dump as a shell command (under the emulator in a cross build).
std::string dump_command() {
    std::string command;
#ifdef PEXOR_TEST_EMULATOR
    // -0 sets the argv[0] that the emulated program sees. The emulator is quoted as one word, so
    // PEXOR_TEST_EMULATOR has to be a bare path, without options of its own.
    command = quoted_for_shell(PEXOR_TEST_EMULATOR) + " -0 pexor-dump ";
#endif
    return command + quoted_for_shell(dump_path());
}

struct Redirection {
    const char *name;
    std::string shell;  // after the command; F and G are files of the test's directory
    std::string in_f, in_g;  // what F and G hold afterwards ("" for no file)
};

// The stream is kCaptureLines; its framed form is checked by size.
const Redirection kRedirections[] = {
    {"OutputIsTheStandardOutputGiven", "-o /dev/stdout > F", "lines", ""},
    {"FramedToTheStandardOutputGiven", "--framed /dev/stdout -o G > F", "framed", "lines"},
    {"LinesToTheStandardOutputAndFramedToAFile", "--framed G > F", "lines", "framed"},
};

class DumpRedirection : public ::testing::TestWithParam<Redirection> {};

TEST_P(DumpRedirection, WritesEachStreamWhereItWasSent) {
    const Redirection &c = GetParam();
    TempDir dir;
    const std::string capture_path = dir.file("capture.jsonl");
    write_file(capture_path, kCaptureLines);
    Sim sim(dir, {"--replay", capture_path, "--fps", "0"});
    ASSERT_TRUE(sim.ready());
    // cd makes the bare names F and G in the case fall into dir. exec replaces the shell with the
    // program, so the status, and a signal if one ends it, are the program's own.
    Subprocess shell({{"sh", "-c", "cd " + quoted_for_shell(dir.path()) + " && exec " + dump_command() + " " + c.shell}});
    const ProcessResult r = shell.wait(20s);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    EXPECT_EQ(r.err.find(R"({"timestamp")"), std::string::npos) << "frames on standard error: " << r.err;
    std::vector<capture::Frame> frames;
    capture::ParseError error;
    ASSERT_TRUE(frames_in(kCaptureLines, &frames, &error));
    // framed_scene run on the parsed lines gives the bytes the framed file has to hold, and the
    // comparison below is of the whole content.
    std::string framed;
    for (const auto &f : frames)
        framed += capture::framed_scene(f);
    for (const auto &[file, want] : {std::pair{"F", c.in_f}, std::pair{"G", c.in_g}}) {
        if (want.empty())
            continue;
        EXPECT_EQ(read_file(dir.file(file)), want == "lines" ? kCaptureLines : framed) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Redirections, DumpRedirection, ::testing::ValuesIn(kRedirections));

struct SameFile {
    const char *name;
    std::string shell;     // as in Redirection; F holds "kept\n" before, L is a link to F
    bool f_kept;           // F still holds "kept\n" (false where the shell itself truncated it)
};

// The redirections append with >>, as a plain > would have the shell empty F before the program
// could refuse. N does not exist beforehand, so N and ./N cannot be matched by looking up an
// existing file, nor by comparing the names as text.
const SameFile kSameFiles[] = {
    {"SamePath", "-o F --framed F", true},
    {"LinkToTheOther", "-o F --framed L", true},
    {"StandardOutputAndFramed", "--framed F >> F", true},
    {"DifferentNamesOfANewFile", "-o N --framed ./N", true},
    {"DeviceStdoutAndFramed", "-o /dev/stdout --framed L >> F", true},
};

class DumpSameFile : public ::testing::TestWithParam<SameFile> {};

TEST_P(DumpSameFile, IsRefusedWithExitTwoBeforeEitherIsTruncated) {
    const SameFile &c = GetParam();
    TempDir dir;
    Sim sim(dir, {"--fps", "0"});
    ASSERT_TRUE(sim.ready());
    write_file(dir.file("F"), "kept\n");
    ASSERT_EQ(symlink(dir.file("F").c_str(), dir.file("L").c_str()), 0);
    Subprocess shell({{"sh", "-c", "cd " + quoted_for_shell(dir.path()) + " && exec " + dump_command() + " " + c.shell}});
    const ProcessResult r = shell.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("are the same file\n"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    // The outputs must be compared before either is opened with truncation; finding out afterwards
    // would already have cost F its content.
    if (c.f_kept) {
        EXPECT_EQ(read_file(dir.file("F")), "kept\n");
    }
    EXPECT_EQ(sim.record(), "") << "nothing asked of the service";
}

INSTANTIATE_TEST_SUITE_P(Outputs, DumpSameFile, ::testing::ValuesIn(kSameFiles));

// Both outputs are one device here, yet nothing written to it can be mixed up or overwritten, so
// the refusal of equal files must not extend to it.
TEST(DumpOutputs, DevNullTwiceIsNotTheSameFile) {
    TempDir dir;
    const std::string capture_path = dir.file("capture.jsonl");
    write_file(capture_path, kCaptureLines);
    Sim sim(dir, {"--replay", capture_path, "--fps", "0"});
    ASSERT_TRUE(sim.ready());
    const ProcessResult r = run_dump({"-o", "/dev/null", "--framed", "/dev/null"});
    EXPECT_TRUE(r.exited && r.exit_status == 0) << r.err;
}

TEST(DumpOutputs, SigintWhileWaitingForAFifosReaderEndsAsAnySigintDoes) {
    TempDir dir;
    Sim sim(dir, {"--fps", "0"});
    ASSERT_TRUE(sim.ready());
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, and no one does here,
    // so the signal has to end an open that would not return by itself. It is sent only once the
    // program is seen blocked, as one during start-up would not test the open.
    Subprocess dump({{dump_path(), "-o", fifo}});
    // Its main thread sits in the open, waiting for a reader.
    ASSERT_TRUE(wait_until_blocked(dump.pid(), [](const Syscall &s) { return s.number >= 0; }));
    dump.send_signal(SIGINT);
    const ProcessResult r = dump.wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.record(), "") << "it never subscribed";
}

TEST(DumpOutputs, AWriteCutShortLeavesOnlyWholeLines) {
    TempDir dir;
    const std::string capture_path = dir.file("capture.jsonl");
    write_file(capture_path, kCaptureLines);
    Sim sim(dir, {"--replay", capture_path, "--fps", "0", "--loop"});
    ASSERT_TRUE(sim.ready());
    // 512 bytes at most: the third line crosses the limit.
    Subprocess shell({{"sh", "-c",
                       "ulimit -f 1 && exec " + dump_command() + " -o " + quoted_for_shell(dir.file("capture"))}});
    const ProcessResult r = shell.wait(20s);
    // Past the limit the kernel sends SIGXFSZ, which by default kills the process. An ordinary
    // exit shows that the signal did not end it; the write then fails with EFBIG, the "File too
    // large" looked for below.
    ASSERT_TRUE(r.exited) << "ended by signal " << r.term_signal << ": " << r.err;
    EXPECT_EQ(r.exit_status, 4) << r.err;
    EXPECT_NE(r.err.find("cannot write " + dir.file("capture") + ": File too large"), std::string::npos) << r.err;
    const std::string written = read_file(dir.file("capture"));
    // The write that crosses the limit may be carried out in part, so the program has to take the
    // started line back for the file to end in a newline and parse as a whole.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n') << "a torn last line";
    std::vector<capture::Frame> frames;
    capture::ParseError error;
    EXPECT_TRUE(frames_in(written, &frames, &error)) << error.line << ": " << error.reason;
    // The failed write must still end the session: the record is kEnded up to its unsubscribe,
    // followed by that call.
    EXPECT_EQ(sim.record(), kEnded.substr(0, kEnded.find("Unsub")) + "UnsubscribeSocket session=42\n");
}

// --- quitting while the service keeps it waiting ---

struct StuckQuit {
    const char *name;
    std::vector<std::string> sim_args;
    bool freeze_after_first_line;
};

const StuckQuit kStuckQuits[] = {
    // The unsubscribe waits for a service that stopped answering.
    {"WhileUnsubscribing", {"--fps", "20"}, true},
    // The subscription's own call is held back.
    {"WhileSubscribing", {"--fps", "20", "--delay", "SubscribeSocket=60000"}, false},
};

class DumpStuckQuit : public ::testing::TestWithParam<StuckQuit> {};

TEST_P(DumpStuckQuit, ASecondSigintEndsAtOnceSayingSo) {
    if (kEmulated)
        GTEST_SKIP() << "qemu-user leaves a process-directed signal with the main thread, which blocks it, instead "
                        "of handing it to the thread waiting for it in sigwaitinfo: the main thread spins";
    const StuckQuit &c = GetParam();
    TempDir dir;
    Sim sim(dir, c.sim_args);
    ASSERT_TRUE(sim.ready());
    Subprocess dump({{dump_path()}});
    if (c.freeze_after_first_line) {
        ASSERT_TRUE(dump.wait_for_stdout("\n")) << dump.err_so_far();
        // The order matters: output on standard output proves that the subscription stands, then
        // the service is frozen, and only then comes the signal, so that the unsubscribe goes to a
        // service which no longer answers.
        sim.freeze();
        dump.send_signal(SIGINT);
    }
    auto in_bus_call = [](const Syscall &s) { return s.number == kSysPpoll; };
    // When frozen, the program must have taken the first signal and be waiting in ppoll before the
    // second is sent. A standard signal that is already pending is not queued a second time, so
    // two sent close together could arrive as one.
    ASSERT_TRUE(wait_until_blocked(dump.pid(), in_bus_call)) << dump.err_so_far();
    if (!c.freeze_after_first_line) {
        // The subscription is already held back when the first signal goes out. The pause gives a
        // call that was wrongly interrupted time to return; still being in ppoll afterwards shows
        // that one SIGINT does not break off the call.
        dump.send_signal(SIGINT);
        usleep(100'000);
        ASSERT_TRUE(wait_until_blocked(dump.pid(), in_bus_call)) << "the first SIGINT cut the call short";
    }
    dump.send_signal(SIGINT);
    const ProcessResult r = dump.wait(5s);
    ASSERT_FALSE(r.timed_out) << "the second SIGINT did not end it";
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(lines_of(r.err).back(), "pexor-dump: stopped again: exiting at once, without unsubscribing") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Calls, DumpStuckQuit, ::testing::ValuesIn(kStuckQuits));

}  // namespace
}  // namespace pexor::test::client
