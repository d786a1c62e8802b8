// Capture and replay: pexor-dump and pexor-sim --replay as subprocesses on
// a private bus, streams encoded by Google's protoc, and the capture
// format's reader and writer.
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

std::string dump_path() { return PEXOR_DUMP_PATH; }

// --- Google's protoc as the independent encoder and decoder ---

std::string protoc(const TempDir &dir, const std::string &mode, const std::string &input) {
    static int serial = 0;
    const std::string in = dir.file("protoc-in-" + std::to_string(serial));
    const std::string out = dir.file("protoc-out-" + std::to_string(serial++));
    write_file(in, input);
    const std::string proto = source_dir() + "/proto";
    Subprocess p({{"sh", "-c",
                   "protoc " + mode + " -I '" + proto + "' '" + proto + "/pexor.proto' < '" + in + "' > '" + out + "'"}});
    const ProcessResult r = p.wait(30s);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << "protoc " << mode << ": " << r.err;
    return read_file(out);
}

// --- the round trip ---

struct StreamCase {
    const char *name;
    std::vector<std::string> scenes;  // text format of PEXOR.Scene, one per frame
};

std::string detection_text(const std::string &edges, const std::string &rest = "") {
    std::istringstream in(edges);
    std::string left, top, right, bottom;
    in >> left >> top >> right >> bottom;
    return "detections { left: " + left + " top: " + top + " right: " + right + " bottom: " + bottom + " " + rest +
           " } ";
}

std::string many_detections(int count) {
    std::string text = "timestamp: 1797611438420980 ";
    for (int i = 0; i < count; i++) {
        const float x = static_cast<float>(i) / 300.0f;
        char edges[128];
        std::snprintf(edges, sizeof edges, "%.9g %.9g %.9g %.9g", x, 1 - x, x + 0.01f, -x);
        text += detection_text(edges, "id: " + std::to_string(i + 1) + " det_class: " + std::to_string(i % 3 + 1) +
                                          " score: " + std::to_string(i));
    }
    return text;
}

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

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// An edge as written in the JSON, against the float protoc decoded: the same
// float, and no decimal of fewer digits reads back to it.
void expect_edge(const std::string &json_text, const std::string &decoded, const std::string &where) {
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
    std::string mantissa = json_text.substr(0, json_text.find_first_of("eE"));
    std::size_t digits = 0;
    bool leading = true;
    for (char c : mantissa) {
        if (c >= '1' && c <= '9')
            leading = false;
        if (c >= '0' && c <= '9' && !leading)
            digits++;
    }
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
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.size(); i++) {
        for (const char *key : {"\"left\":", "\"top\":", "\"right\":", "\"bottom\":"}) {
            at = line.find(key, at);
            ASSERT_NE(at, std::string::npos) << where << ": no " << key;
            at += std::strlen(key);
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
        const auto as_int32 = [](const std::string &v) {
            return v.empty() ? int64_t{-1} : static_cast<int64_t>(static_cast<int32_t>(std::stoul(v)));
        };
        EXPECT_EQ(d.at("id").get<int64_t>(), as_int32(w.fields[4])) << at;
        EXPECT_EQ(d.at("class").get<int64_t>(), as_int32(w.fields[5])) << at;
        EXPECT_EQ(d.at("score").get<uint64_t>(), w.fields[6].empty() ? 0 : std::stoull(w.fields[6])) << at;
        const int64_t det_class = as_int32(w.fields[5]);
        const auto name = det_class < 0 ? kNames.end() : kNames.find(static_cast<uint32_t>(det_class));
        EXPECT_EQ(d.at("name").get<std::string>(), name == kNames.end() ? "None" : name->second) << at;
        for (int e = 0; e < 4; e++)
            expect_edge(edges[4 * i + e], w.fields[e], at + " edge " + std::to_string(e));
    }
}

ProcessResult run_dump(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    args.insert(args.begin(), dump_path());
    Subprocess dump({args});
    return dump.wait(timeout);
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

// --- the format's reader and writer on their own ---

TEST(CaptureFormat, EveryFloatPatternSampledReadsBackBitForBit) {
    capture::Frame frame{1, {}};
    for (uint64_t pattern = 0; pattern <= 0xffffffffu; pattern += 0x10001) {
        capture::Detection d;
        d.name = "x";
        d.left = std::bit_cast<float>(static_cast<uint32_t>(pattern));
        d.top = std::bit_cast<float>(static_cast<uint32_t>(pattern) ^ 0x80000000u);
        d.right = std::bit_cast<float>(static_cast<uint32_t>(pattern) >> 9);  // subnormals
        d.bottom = std::bit_cast<float>(static_cast<uint32_t>(~pattern));
        frame.detections.push_back(d);
        if (frame.detections.size() < 256 && pattern + 0x10001 <= 0xffffffffu)
            continue;
        std::string line;
        capture::append_line(line, frame);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        capture::Frame back;
        std::string reason;
        ASSERT_TRUE(capture::parse_line(line, &back, &reason)) << reason;
        ASSERT_EQ(back.detections.size(), frame.detections.size());
        for (std::size_t i = 0; i < back.detections.size(); i++) {
            const capture::Detection &a = frame.detections[i], &b = back.detections[i];
            for (auto [x, y] : {std::pair{a.left, b.left}, {a.top, b.top}, {a.right, b.right}, {a.bottom, b.bottom}}) {
                if (std::isnan(x))
                    EXPECT_TRUE(std::isnan(y));
                else
                    EXPECT_EQ(bits_of(x), bits_of(y)) << line;
            }
        }
        frame.detections.clear();
    }
}

TEST(CaptureFormat, NamesWithQuotesControlsAndBrokenUtf8AreWrittenAsValidJson) {
    capture::Frame frame{2, {capture::Detection{1, 2, "a \"b\" \\ c\n\x01 \xc3\xa9 \xff", 3, 0, 0, 1, 1}}};
    std::string line;
    capture::append_line(line, frame);
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(line);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(j["detections"][0]["name"].get<std::string>(), "a \"b\" \\ c\n\x01 \xc3\xa9 \xef\xbf\xbd");
    capture::Frame back;
    std::string reason;
    ASSERT_TRUE(capture::parse_line(line, &back, &reason)) << reason;
    EXPECT_EQ(back.detections[0].name, j["detections"][0]["name"].get<std::string>());
}

// --- damaged captures ---

const std::string kGoodLine =
    R"({"timestamp":1,"detections":[{"id":1,"class":1,"name":"person","score":70,"left":-0.08,"top":0.62,"right":0.08,"bottom":0.38}]})";

std::string with_detection(const std::string &fields) { return R"({"timestamp":2,"detections":[)" + fields + "]}"; }
const std::string kDet = R"("id":1,"class":0,"name":"person","score":70,"left":0,"top":0,"right":1)";

struct DamagedCase {
    const char *name;
    std::string text;
    std::size_t line;
    std::string reason;
};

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
    Subprocess sim({{sim_path(), "--replay", path, "--record", record}});
    const ProcessResult r = sim.wait(20s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");  // never "ready"
    const std::string prefix = "pexor-sim: " + path + ":" + std::to_string(c.line) + ": " + c.reason;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(record)) << "the service was started";
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedReplay, ::testing::ValuesIn(kDamaged));

// --- how pexor-dump ends, as the service records it ---

const std::string kCaptureLines = kGoodLine + "\n" +
                                  R"({"timestamp":2,"detections":[{"id":-1,"class":-1,"name":"None","score":0,"left":"NaN","top":-0,"right":"Infinity","bottom":"-Infinity"}]})"
                                  "\n" +
                                  R"({"timestamp":3,"detections":[{"id":7,"class":2,"name":"car","score":4294967295,"left":1e-45,"top":0.1,"right":3.4028235e+38,"bottom":-1}]})"
                                  "\n";

const std::string kEnded = "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n";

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
        ASSERT_TRUE(dump.wait_for_stdout(c.lines ? kCaptureLines : kGoodLine + "\n")) << dump.err_so_far();
        dump.send_signal(c.signo);
    } else if (c.how == Ending::kReaderGone) {
        ASSERT_TRUE(dump.wait_for_stdout(kGoodLine + "\n")) << dump.err_so_far();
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

const Failure kFailures[] = {
    {"NoService", std::nullopt, std::nullopt, {}, 1, "pexor-dump: cannot create a subscriber: internal failure (-7)", ""},
    {"SubscriptionRefused",
     std::vector<std::string>{"--error", "SubscribeSocket=com.quorvel.Pexor1.Error.InvalidChannel"},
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


// --- the streaming reader ---

struct ReaderCase {
    const char *name;
    std::string text;
    bool ignore_torn_end;
    std::size_t frames;        // read before the end or the fault
    std::size_t error_line;    // 0: no fault
    std::string reason;        // its start
    std::size_t torn_end = 0;  // the torn line left out
};

std::string frame_line(uint64_t timestamp) { return "{\"timestamp\":" + std::to_string(timestamp) + ",\"detections\":[]}"; }

// A valid line of exactly `size` bytes: a name padded to fit.
std::string line_of_size(std::size_t size) {
    const std::string head = R"({"timestamp":1,"detections":[{"id":1,"class":0,"name":")";
    const std::string tail = R"(","score":1,"left":0,"top":0,"right":0,"bottom":0}]})";
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

std::vector<ReaderCase> reader_cases() {
    const std::string two = frame_line(1) + "\n" + frame_line(2) + "\n";
    return {
        {"Empty", "", false, 0, 0, ""},
        {"TwoLines", two, false, 2, 0, ""},
        {"LastNewlineMissingButWhole", two + frame_line(3), false, 3, 0, ""},
        {"TornEndRefused", two + frame_line(3).substr(0, 20), false, 2, 3, "not JSON at column "},
        {"TornEndLeftOut", two + frame_line(3).substr(0, 20), true, 2, 0, "", 3},
        {"TornEndOfOnlyALine", "{\"time", true, 0, 0, "", 1},
        {"DamageBeforeTheEndIsNotTorn", "{\"time\n" + two, true, 0, 1, "not JSON at column "},
        {"DamagedLastLineWithNewlineIsNotTorn", two + "{\"time\n", true, 2, 3, "not JSON at column "},
        {"EmptyLineInside", frame_line(1) + "\n\n" + frame_line(2) + "\n", false, 1, 2, "empty line"},
        {"CarriageReturnLine", frame_line(1) + "\n\r\n", false, 1, 2, "empty line"},
        {"NulByte", frame_line(1) + "\n" + frame_line(2) + std::string(1, '\0') + "x\n", false, 1, 2,
         "a NUL byte at column 32"},
        {"LineAtTheBound", line_of_size(capture::kMaxLineBytes) + "\n" + two, false, 3, 0, ""},
        {"LineOverTheBound", two + line_of_size(capture::kMaxLineBytes + 1) + "\n", false, 2, 3,
         "longer than 1048576 bytes"},
        {"NoNewlineOverTheBound", two + std::string(capture::kMaxLineBytes + 10, '{'), true, 2, 3,
         "longer than 1048576 bytes"},
    };
}

class StreamingReader : public ::testing::TestWithParam<ReaderCase> {};

// From a regular file (read with pread) and from a pipe (with read).
TEST_P(StreamingReader, YieldsTheFramesThenTheEndOrTheFaultWithItsLine) {
    const ReaderCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("c.jsonl"), c.text);
    for (const bool pipe : {false, true}) {
        int fd = -1;
        std::thread writer;
        if (pipe) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            writer = std::thread([&c, in = fds[1]] {
                for (std::size_t done = 0; done < c.text.size();) {
                    const ssize_t n = write(in, c.text.data() + done, std::min<std::size_t>(c.text.size() - done, 4096));
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
                close(in);
            });
            fd = fds[0];
        } else {
            std::string reason;
            fd = capture::open_capture(dir.file("c.jsonl"), &reason);
            ASSERT_GE(fd, 0) << reason;
        }
        capture::LineReader reader(fd, {c.ignore_torn_end});
        capture::Frame frame;
        std::size_t frames = 0;
        while (reader.next(&frame)) {
            frames++;
            EXPECT_EQ(reader.line(), frames);
        }
        const std::string how = pipe ? "pipe" : "file";
        EXPECT_EQ(frames, c.frames) << how;
        EXPECT_EQ(reader.failed(), c.error_line != 0) << how;
        EXPECT_EQ(reader.error().line, c.error_line) << how;
        EXPECT_EQ(reader.error().reason.rfind(c.reason, 0), 0u) << how << ": " << reader.error().reason;
        EXPECT_LT(reader.error().reason.size(), 400u) << how;
        EXPECT_EQ(reader.torn_end(), c.torn_end) << how;
        if (c.error_line == c.frames + 1 && c.reason.rfind("not JSON", 0) == 0 && !c.text.empty() &&
            c.text.back() != '\n') {
            EXPECT_NE(reader.error().reason.find("torn"), std::string::npos) << how << ": " << reader.error().reason;
        }
        EXPECT_FALSE(reader.next(&frame)) << how;
        close(fd);  // a writer still writing gets EPIPE
        if (writer.joinable())
            writer.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamingReader, ::testing::ValuesIn(reader_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StreamingReader, RewindStartsAgainAndReadersSharingADescriptorKeepTheirOwnPlace) {
    TempDir dir;
    std::string text;
    for (uint64_t t = 1; t <= 30000; t++)  // well over one read's worth
        text += frame_line(t) + "\n";
    write_file(dir.file("c.jsonl"), text);
    std::string reason;
    const int fd = capture::open_capture(dir.file("c.jsonl"), &reason);
    ASSERT_GE(fd, 0) << reason;
    capture::LineReader a(fd, {}), b(fd, {});
    capture::Frame fa, fb;
    for (uint64_t t = 1; t <= 30000; t++) {
        ASSERT_TRUE(a.next(&fa));
        EXPECT_EQ(fa.timestamp, t);
        if (t % 2 == 0) {
            ASSERT_TRUE(b.next(&fb));
            EXPECT_EQ(fb.timestamp, t / 2);
        }
    }
    EXPECT_FALSE(a.next(&fa));
    EXPECT_FALSE(a.failed());
    ASSERT_TRUE(a.rewind());
    ASSERT_TRUE(a.next(&fa));
    EXPECT_EQ(fa.timestamp, 1u);
    EXPECT_EQ(a.line(), 1u);
    close(fd);
}

TEST(StreamingReader, OpenCaptureRefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    for (const UnreadablePath &c : unreadable_paths(dir, kGoodLine + "\n")) {
        if (c.run_as)
            continue;  // root opens any file; the programs' tests run that case as nobody
        std::string reason;
        EXPECT_EQ(capture::open_capture(c.path, &reason), -1) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

// --- numbers and echoes in the reader's reasons ---

struct EdgeCase {
    const char *name;
    std::string text;
    uint32_t bits;
};

class TinyEdge : public ::testing::TestWithParam<EdgeCase> {};

// A value below the smallest float rounds to a subnormal or to zero, as the
// nearest float is; it is not out of range.
TEST_P(TinyEdge, ReadsAsTheNearestFloat) {
    const std::string line = with_detection("{" + kDet + ",\"bottom\":" + GetParam().text + "}");
    capture::Frame frame;
    std::string reason;
    ASSERT_TRUE(capture::parse_line(line, &frame, &reason)) << reason;
    EXPECT_EQ(bits_of(frame.detections[0].bottom), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Table, TinyEdge,
                         ::testing::Values(EdgeCase{"RoundsToZero", "1e-50", 0x00000000u},
                                           EdgeCase{"RoundsToMinusZero", "-1e-50", 0x80000000u},
                                           EdgeCase{"HalfTheSmallestSubnormalRoundsToEven", "7.006492321624085e-46",
                                                    0x00000000u},
                                           EdgeCase{"JustOverHalfRoundsUp", "7.0064924e-46", 0x00000001u},
                                           EdgeCase{"Subnormal", "1e-40", 0x000116c2u},
                                           EdgeCase{"SmallestSubnormal", "1.4e-45", 0x00000001u},
                                           EdgeCase{"ManyDigitsBelowTheRange", "0." + std::string(400, '0') + "1",
                                                    0x00000000u}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CaptureReasons, AValuePastTheLargestFloatIsStillOutOfRange) {
    for (const std::string &v : {std::string("3.5e38"), std::string("-1e39"), "1" + std::string(400, '0') + ".5"}) {
        capture::Frame frame;
        std::string reason;
        EXPECT_FALSE(capture::parse_line(with_detection("{" + kDet + ",\"bottom\":" + v + "}"), &frame, &reason));
        EXPECT_EQ(reason, "detection 1: \"bottom\" is out of range for a float") << v.substr(0, 20);
    }
}

std::string repeated(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

TEST(CaptureReasons, QuoteLongInputOnlyAsAShortPrefix) {
    const std::string digits(10000, '7');
    // Numbers past a double's range are out of range, quoting nothing.
    for (const auto &[line, expected] :
         {std::pair{with_detection("{" + kDet + ",\"bottom\":" + digits + "}"),
                    std::string("detection 1: \"bottom\" is out of range for a float")},
          std::pair{"{\"timestamp\":" + digits + ",\"detections\":[]}",
                    std::string("\"timestamp\" is out of range (0 to 18446744073709551615)")}}) {
        capture::Frame frame;
        std::string reason;
        ASSERT_FALSE(capture::parse_line(line, &frame, &reason));
        EXPECT_EQ(reason, expected);
    }
    for (const std::string &line :
         {with_detection("{" + kDet + ",\"bottom\":\"" + std::string(10000, 't') + "\x01\"}"),
          with_detection("{" + kDet + ",\"bottom\":1,\"" + digits + "\":1}"),
          "{\"timestamp\":1,\"detections\":[],\"" + std::string(39, 'x') + repeated("\xc3\xa9", 50) + "\":1}"}) {
        capture::Frame frame;
        std::string reason;
        ASSERT_FALSE(capture::parse_line(line, &frame, &reason));
        EXPECT_LT(reason.size(), 200u) << reason.substr(0, 300);
        const std::size_t cut = reason.rfind("...");
        ASSERT_NE(cut, std::string::npos) << reason.substr(0, 300);
        EXPECT_NE(static_cast<unsigned char>(reason[cut - 1]) & 0xc0, 0xc0u) << "the cut split a character";
    }
}

// --- the writer, byte for byte as the JSON library escapes ---

TEST(CaptureFormat, NamesAreWrittenByteForByteAsBefore) {
    std::mt19937 random(20);
    // Pieces that make every kind of well- and ill-formed sequence likely.
    const std::vector<std::string> pieces = {
        "a", "\"", "\\", "/", "\x01", "\x1f", "\x7f", "\b", "\f", "\n", "\r", "\t", "\xc2\x80", "\xdf\xbf",
        "\xe0\xa0\x80", "\xe0\x80", "\xed\x9f\xbf", "\xed\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
        "\xf0\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5", "\xff", "\xc0\xaf", "\xc1", "\x80", "\xbf",
        "\xe1", "\xe1\x80", "\xf1\x80\x80", "\xc3"};
    for (int round = 0; round < 20000; round++) {
        std::string name;
        const int n = static_cast<int>(random() % 8);
        for (int i = 0; i < n; i++) {
            if (random() % 4 == 0)
                name += static_cast<char>(random() % 256);
            else
                name += pieces[random() % pieces.size()];
        }
        capture::Frame frame{1, {capture::Detection{1, 2, name, 3, 0, 0, 1, 1}}};
        std::string line;
        capture::append_line(line, frame);
        const std::string expected = "{\"timestamp\":1,\"detections\":[{\"id\":1,\"class\":2,\"name\":" +
                                     nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                     ",\"score\":3,\"left\":0,\"top\":0,\"right\":1,\"bottom\":1}]}\n";
        ASSERT_EQ(line, expected) << "name bytes: " << ::testing::PrintToString(name);
    }
}

// --- the writer straight from the library's records ---

// A record as the library hands one over: one malloc'd block.
struct RecordFree {
    void operator()(pexor_detections *r) const { std::free(r); }
};
using Record = std::unique_ptr<pexor_detections, RecordFree>;

Record record_of(uint64_t timestamp, const std::vector<pexor_detection> &detections) {
    Record r(static_cast<pexor_detections *>(
        std::malloc(sizeof(pexor_detections) + detections.size() * sizeof(pexor_detection))));
    r->timestamp = timestamp;
    r->num_detections = static_cast<uint32_t>(detections.size());
    std::copy(detections.begin(), detections.end(), r->detections);
    return r;
}

TEST(CaptureFormat, TheRecordWriterWritesWhatAppendLineWritesForTheSameFrame) {
    std::mt19937 random(7);
    // A class table as a subscriber holds it, hostile names and one long
    // one included; every id it lacks is "None", as the library answers.
    const std::vector<std::pair<int32_t, std::string>> table = {
        {0, "person"}, {1, "a \"b\" \\ c\n\x01 \xc3\xa9 \xff"}, {2, ""}, {3, "\xe2\x80\xae" "evil"},
        {4, "person"}, {7, std::string(3000, '\x02')}, {2147483647, "last"}};
    const std::string none = "None";
    const auto name_of = [&](int32_t det_class) -> std::string_view {
        for (const auto &[id, name] : table)
            if (id == det_class)
                return name;
        return none;
    };
    const int32_t classes[] = {0, 1, 2, 3, 4, 7, 2147483647, -1, 5, -2147483647 - 1, 123456};
    const int32_t ids[] = {-1, 0, 1, 2147483647, -2147483647 - 1, 77};
    const auto any_float = [&] {
        switch (random() % 4) {
        case 0: return std::bit_cast<float>(static_cast<uint32_t>(random()));
        case 1: return std::bit_cast<float>(static_cast<uint32_t>(random()) >> 9);  // subnormals
        case 2: return static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
        default: {
            const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
            return special[random() % std::size(special)];
        }
        }
    };

    capture::RecordWriter writer(name_of);
    std::string written = "kept before: ", expected = written;
    for (int round = 0; round < 2000; round++) {
        const std::size_t n = round % 100 == 0 ? 300 : random() % 12;
        std::vector<pexor_detection> detections(n);
        capture::Frame frame{static_cast<uint64_t>(random()) << (random() % 40), {}};
        for (pexor_detection &d : detections) {
            d = {any_float(), any_float(), any_float(), any_float(), ids[random() % std::size(ids)],
                 classes[random() % std::size(classes)], static_cast<uint32_t>(random())};
            frame.detections.push_back({d.id, d.det_class, std::string(name_of(d.det_class)), d.score, d.left,
                                        d.top, d.right, d.bottom});
        }
        if (round == 1000)
            frame.timestamp = std::numeric_limits<uint64_t>::max();
        const Record record = record_of(frame.timestamp, detections);
        writer.append_line(written, *record);
        capture::append_line(expected, frame);
        ASSERT_EQ(written, expected) << "round " << round;
        if (random() % 3 == 0) {
            written.clear();
            expected.clear();
        }
    }
}

// --- pexor-sim and what is not a capture file ---

TEST(UnreadableReplay, IsRefusedWithOneLineAndStatusTwoBeforeTheBusNameIsTaken) {
    TempDir dir;
    for (const char *option : {"--replay", "--stream-file"}) {
        for (const UnreadablePath &c : unreadable_paths(dir, kGoodLine + "\n")) {
            if (!runs_as_case_user(c, sim_path())) {
                ADD_FAILURE() << c.name << ": the program does not run as user " << c.run_as->first;
                continue;
            }
            const std::string record = dir.file("record");
            Subprocess::Options options{{sim_path(), option, c.path, "--record", record}};
            options.run_as = c.run_as;
            Subprocess sim(std::move(options));
            const ProcessResult r = sim.wait(20s);
            ASSERT_TRUE(r.exited) << option << " " << c.name << ": signal " << r.term_signal
                                  << (r.timed_out ? " (timed out)" : "");
            EXPECT_EQ(r.exit_status, 2) << option << " " << c.name;
            EXPECT_EQ(r.out, "") << option << " " << c.name;
            EXPECT_EQ(r.err, "pexor-sim: cannot read " + c.path + ": " + c.reason + "\n") << option << " " << c.name;
            EXPECT_FALSE(std::filesystem::exists(record)) << "the service was started";
        }
    }
}

TEST(TornReplay, ServesTheFramesBeforeATornEndWhenAskedTo) {
    TempDir dir;
    const std::string path = dir.file("torn.jsonl");
    write_file(path, kCaptureLines + kGoodLine.substr(0, 30));
    Sim sim(dir, {"--replay", path, "--fps", "0", "--ignore-torn-end"});
    ASSERT_TRUE(sim.ready());
    const ProcessResult r = run_dump({"-e"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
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
    const ProcessResult second = run_dump({"-n", "3000"});
    const ProcessResult r = first.wait(20s);
    ASSERT_TRUE(r.exited && second.exited);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(second.exit_status, 0) << second.err;
    std::string three_rounds;
    for (int i = 0; i < 1000; i++)
        three_rounds += kCaptureLines;
    EXPECT_EQ(second.out, three_rounds);
    EXPECT_EQ(r.out, three_rounds + kGoodLine + "\n");
}

// --- where pexor-dump writes ---

std::string quoted_for_shell(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// pexor-dump as a shell command (under the emulator in a cross build).
std::string dump_command() {
    std::string command;
#ifdef PEXOR_TEST_EMULATOR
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
    Subprocess shell({{"sh", "-c", "cd " + quoted_for_shell(dir.path()) + " && exec " + dump_command() + " " + c.shell}});
    const ProcessResult r = shell.wait(20s);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    EXPECT_EQ(r.err.find(R"({"timestamp")"), std::string::npos) << "frames on standard error: " << r.err;
    std::vector<capture::Frame> frames;
    capture::ParseError error;
    ASSERT_TRUE(capture::parse_capture(kCaptureLines, &frames, &error));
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
    if (c.f_kept) {
        EXPECT_EQ(read_file(dir.file("F")), "kept\n");
    }
    EXPECT_EQ(sim.record(), "") << "nothing asked of the service";
}

INSTANTIATE_TEST_SUITE_P(Outputs, DumpSameFile, ::testing::ValuesIn(kSameFiles));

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
    ASSERT_TRUE(r.exited) << "ended by signal " << r.term_signal << ": " << r.err;
    EXPECT_EQ(r.exit_status, 4) << r.err;
    EXPECT_NE(r.err.find("cannot write " + dir.file("capture") + ": File too large"), std::string::npos) << r.err;
    const std::string written = read_file(dir.file("capture"));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), '\n') << "a torn last line";
    std::vector<capture::Frame> frames;
    capture::ParseError error;
    EXPECT_TRUE(capture::parse_capture(written, &frames, &error)) << error.line << ": " << error.reason;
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
        sim.freeze();
        dump.send_signal(SIGINT);
    }
    auto in_bus_call = [](const Syscall &s) { return s.number == kSysPpoll; };
    ASSERT_TRUE(wait_until_blocked(dump.pid(), in_bus_call)) << dump.err_so_far();
    if (!c.freeze_after_first_line) {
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
    write_file(path, "{\"timestamp\":1000,\"detections\":[]}\n{\"timestamp\":" + std::to_string(GetParam().second) +
                         ",\"detections\":[]}\n");
    Sim sim(dir, {"--replay", path, GetParam().pace});
    ASSERT_TRUE(sim.ready());
    Subprocess dump({{dump_path(), "-e"}});
    ASSERT_TRUE(dump.wait_for_stdout("\"timestamp\":1000,"));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(dump.wait_for_stdout("\"timestamp\":" + std::to_string(GetParam().second) + ","));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 380ms);
    EXPECT_EQ(dump.wait().exit_status, 0);
}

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
    ASSERT_TRUE(capture::parse_capture(text, &frames, &error)) << error.line << ": " << error.reason;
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
    EXPECT_EQ(count_of(r.err, "get_detections_callback: [timestamp "), frames.size());
    EXPECT_EQ(count_of(r.err, "report_normalized_detections: [#"), detections);
    EXPECT_NE(r.err.find("[timestamp " + std::to_string(frames.back().timestamp) + "]"), std::string::npos);
}

}  // namespace
}  // namespace pexor::test::client
