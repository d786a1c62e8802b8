// The capture format's reader and writer on their own: floats bit for bit,
// names as JSON, the streaming reader, the reasons it gives, and the record
// writer.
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

// --- the format's reader and writer on their own ---

TEST(CaptureFormat, EveryFloatPatternSampledReadsBackBitForBit) {
    capture::Frame frame{1, {}};
    // The step 0x10001 makes each pattern two equal 16-bit halves (0x00010001, 0x00020002 and so
    // on), so the upper half takes each of its 65536 values once: both signs, all exponents and
    // the top seven mantissa bits. 65535 steps land exactly on 0xffffffff. The counter has 64 bits
    // because a 32-bit one would wrap there and the loop would not end.
    for (uint64_t pattern = 0; pattern <= 0xffffffffu; pattern += 0x10001) {
        capture::Detection d;
        d.name = "x";
        d.left = std::bit_cast<float>(static_cast<uint32_t>(pattern));
        d.top = std::bit_cast<float>(static_cast<uint32_t>(pattern) ^ 0x80000000u);
        d.right = std::bit_cast<float>(static_cast<uint32_t>(pattern) >> 9);  // subnormals
        d.bottom = std::bit_cast<float>(static_cast<uint32_t>(~pattern));
        frame.detections.push_back(d);
        // A line is checked once it holds 256 detections or no further pattern follows. With 65536
        // patterns the last batch is full; the second condition keeps a shorter one from being
        // dropped if the step or the batch size changes.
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
                // A NaN need only come back as some NaN, since the format writes the string "NaN"
                // and drops the payload bits. The rest are compared by bits, because == would take
                // -0 for 0.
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
    // The valid c3 a9 stays as it is, while the lone ff turns into ef bf bd, the replacement
    // character U+FFFD. Such a name does not read back as the bytes that went in, so parse_line's
    // result is compared with the JSON library's reading and not with the frame.
    EXPECT_EQ(j["detections"][0]["name"].get<std::string>(), "a \"b\" \\ c\n\x01 \xc3\xa9 \xef\xbf\xbd");
    capture::Frame back;
    std::string reason;
    ASSERT_TRUE(capture::parse_line(line, &back, &reason)) << reason;
    EXPECT_EQ(back.detections[0].name, j["detections"][0]["name"].get<std::string>());
}

// --- the streaming reader ---

struct ReaderCase {
    const char *name;
    std::string text;
    bool ignore_torn_end;
    std::size_t frames;        // read before the end or the fault
    std::size_t error_line;    // 0: no fault
    // Matched as a prefix, so an empty one accepts whatever reason is given; the cases without a
    // fault rest on error_line instead.
    std::string reason;        // its start
    std::size_t torn_end = 0;  // the torn line left out
};

// Gives 31 bytes for a one-digit timestamp, which is where column 32 in the NulByte case comes
// from: the NUL is the first byte after the second object.
std::string frame_line(uint64_t timestamp) { return "{\"timestamp\":" + std::to_string(timestamp) + ",\"detections\":[]}"; }

// A valid line of exactly `size` bytes: a name padded to fit.
std::string line_of_size(std::size_t size) {
    // The name takes up what head and tail leave over, so size must be at least their sum;
    // anything less would wrap around in the unsigned subtraction and ask for a huge string.
    const std::string head = R"({"timestamp":1,"detections":[{"id":1,"class":0,"name":")";
    const std::string tail = R"(","score":1,"left":0,"top":0,"right":0,"bottom":0}]})";
    return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

std::vector<ReaderCase> reader_cases() {
    const std::string two = frame_line(1) + "\n" + frame_line(2) + "\n";
    // Cutting frame_line(3) to 20 bytes leaves {"timestamp":3,"dete, an object broken off inside a
    // key. Only an unterminated last line counts as torn: damage followed by a newline is a fault
    // even with ignore_torn_end set, and so is an unterminated line past the bound. A line of
    // exactly kMaxLineBytes still passes, its newline not counted.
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
            // A pipe holds only a limited amount and some cases are longer than a mebibyte, so
            // writing from the test's own thread would block before the reader started. c is
            // captured by reference, which holds because the thread is joined within this loop.
            writer = std::thread([&c, in = fds[1]] {
                for (std::size_t done = 0; done < c.text.size();) {
                    const ssize_t n = write(in, c.text.data() + done, std::min<std::size_t>(c.text.size() - done, 4096));
                    if (n <= 0)
                        break;
                    done += static_cast<std::size_t>(n);
                }
                // The reader sees the end of the input only once the last writing descriptor is
                // closed; left open, next() would go on waiting.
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
        // Holds for TornEndRefused alone: when a last line without a newline is refused, the
        // reason has to speak of a torn line besides the JSON error, which tells it apart from
        // damage in a finished line.
        if (c.error_line == c.frames + 1 && c.reason.rfind("not JSON", 0) == 0 && !c.text.empty() &&
            c.text.back() != '\n') {
            EXPECT_NE(reader.error().reason.find("torn"), std::string::npos) << how << ": " << reader.error().reason;
        }
        EXPECT_FALSE(reader.next(&frame)) << how;
        // This must come before the join. Where the reader stopped early at an overlong line, the
        // writer may be blocked on a full pipe, and only closing the reading end lets it go.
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
        // b moves at half the pace of a, so their places drift up to 15000 lines apart. If either
        // read from the descriptor's shared offset, it would miss what the other had taken.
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

// An open that waits, as a plain one on a FIFO without a writer does, would hang here. A refusal
// gives -1, so there is no descriptor to close, and the exact reason from the table.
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
    // The expected result as bits, because 0 and -0 compare equal as floats and RoundsToMinusZero
    // could not be told from RoundsToZero.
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

// The smallest subnormal is 2^-149, about 1.4013e-45, and the floats down here are its multiples:
// 1e-40 is about 71362.4 of them and rounds to 71362, which is 0x116c2. Half of it is about
// 7.00649232e-46; a value just above that goes up to 1, while the half goes to its even neighbour,
// zero.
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
    // The largest float is about 3.4028e38, so the first two values fit a double but not a float.
    // The third has 401 digits before its point and overflows a double as well, yet must give the
    // same reason.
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
    // Three ways for long input to reach a message: a string with a raw control byte, which JSON
    // forbids, an unknown key in the detection and an unknown key in the frame. In the last, 39
    // one-byte letters put the first two-byte character at bytes 40 and 41, so a cut after 40
    // bytes would fall inside it.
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
        // A byte of the form 11xxxxxx starts a multi-byte character, so one just before the dots
        // means that the rest of it was cut off. Continuation bytes (10xxxxxx) pass, which is
        // enough here as no character used is longer than two bytes.
        EXPECT_NE(static_cast<unsigned char>(reason[cut - 1]) & 0xc0, 0xc0u) << "the cut split a character";
    }
}

// --- the writer, byte for byte as the JSON library escapes ---

TEST(CaptureFormat, NamesAreWrittenByteForByteAsBefore) {
    // The seed is fixed and mt19937's output is laid down by the C++ standard, so a failing round
    // comes up again in the next run. Remainders keep it so, as the standard distributions may
    // differ between libraries.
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
    // The detections follow the header in the same block, so the size is the header plus n
    // entries, or the header alone for none. num_detections has to agree with what is copied, as
    // it tells how many entries follow.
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
    // A named string because name_of returns a view: one made inside the lambda would be gone by
    // the time the view is read.
    const std::string none = "None";
    const auto name_of = [&](int32_t det_class) -> std::string_view {
        // Bound by reference, so the returned view points into table; a copied pair would leave
        // the view dangling.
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

    // One writer serves all the rounds, so anything it carries from one record to the next is put
    // to the test; a fresh one per round would hide that.
    capture::RecordWriter writer(name_of);
    std::string written = "kept before: ", expected = written;
    for (int round = 0; round < 2000; round++) {
        // Rounds 0, 100, 200 and so on have 300 detections, the others 0 to 11, so lengths go up
        // and down under the same writer.
        const std::size_t n = round % 100 == 0 ? 300 : random() % 12;
        std::vector<pexor_detection> detections(n);
        capture::Frame frame{static_cast<uint64_t>(random()) << (random() % 40), {}};
        for (pexor_detection &d : detections) {
            // A braced list is evaluated from left to right, so the draws come in a fixed order
            // and a round can be repeated from the seed; function arguments would not promise
            // that.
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
        // Both strings are emptied in about a third of the rounds, so lines get appended to an
        // empty string as well as to one grown over several rounds.
        if (random() % 3 == 0) {
            written.clear();
            expected.clear();
        }
    }
}

}  // namespace
}  // namespace pexor::test::client
