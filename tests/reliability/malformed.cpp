// Damaged streams: every byte of a valid multi-frame fixture changed, every
// 4-byte window of it replaced by boundary values, and length prefixes with
// too few bytes behind them. Each case must deliver exactly the frames before
// the damage, then end the documented way, and give everything back at close.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "cases.hpp"
#include "golden.hpp"
#include "io.hpp"
#include "leaks.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "scene.hpp"
#include "std_capture.hpp"
#include "subscriber_internal.hpp"
#include "stream_model.hpp"
#include "pexor_service/service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

// The ten detections differ in nearly every value, so a record that is lost, repeated or swapped
// cannot compare equal to its neighbour. For i = 3 the first and third numbers are about 0.15 and
// 0.19, followed later by 1003, 0 and 43.
std::string ten_detections() {
    SceneData scene{1734600000000000ull, {}};
    for (uint32_t i = 0; i < 10; i++)
        scene.detections.push_back({0.05f * i, 0.1f, 0.05f * i + 0.04f, 0.9f, 1000u + i, i % 3, 40u + i});
    return encode(scene);
}

// Four frames: every field set, timestamp only, absent optionals, ten
// detections. Also where each frame starts.
struct Fixture {
    std::string bytes;
    // Ascending, with the first entry 0. Frame i runs from starts[i] up to starts[i + 1], the last
    // one up to the end of `bytes`. frame_at() relies on this order.
    std::vector<size_t> starts;
};

// Built once on first use and shared by the tests of this file. Callers copy the bytes before
// damaging them, because the reference leads to the one common instance.
const Fixture &fixture() {
    static const Fixture f = [] {
        Fixture out;
        for (const std::string &payload :
             {golden("full_scene"), golden("timestamp_only"), golden("absent_optionals"), ten_detections()}) {
            // Taken before the frame is appended, so it is the offset of the length prefix. Damage
            // to a prefix therefore counts as damage to the frame it introduces.
            out.starts.push_back(out.bytes.size());
            out.bytes += frame(payload);
        }
        return out;
    }();
    return f;
}

// Index of the frame that holds byte `offset`, which is also the number of whole frames before it.
// upper_bound finds the first start beyond the offset, and the frame is the one before that. With
// starts 0 and 50, offset 49 gives 1 - 1 = 0 and offset 50 gives 2 - 1 = 1. As the first start is
// 0, the subtraction cannot wrap.
size_t frame_at(size_t offset) {
    const auto &starts = fixture().starts;
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
}

// What one stream left behind, copied out of the handle before close takes it away. `running`
// starts as true, so an outcome returned early does not look like a stream that ended.
struct Outcome {
    int result = 0;
    bool running = true;
    uint32_t buffer_size = 0;
    Seen seen;
    std::string out, err;
};

class DamagedStream : public ::testing::Test {
protected:
    // Creating a handle asks the service for its object classes over the bus, so the service has
    // to be up before listen_to() is first called.
    void SetUp() override { ASSERT_TRUE(service_.start()); }

    // A fresh handle per stream, so that the buffer of one case does not
    // carry over into the next.
    Outcome listen_to(const std::string &bytes) {
        Outcome o;
        pexor_subscriber *sub = nullptr;
        // The callbacks write into o.seen through this pointer, so `o` has to outlive the handle.
        // It does: each path that created a handle closes it before returning `o`.
        if (pexor_subscriber_create(&sub, &o.seen, record_frame, count_teardown, 0) != 0) {
            ADD_FAILURE() << "create failed";
            return o;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair";
            pexor_subscriber_close(&sub);
            return o;
        }
        // A backstop. The peer is closed before listening starts, so the listener should meet the
        // end of the stream, but a mistake must not hang the whole sweep.
        set_timeout(pair[0], SO_RCVTIMEO, 10s);
        // Everything is written before anyone reads, on the same thread, so a fixture larger than
        // the socket buffer would block here.
        EXPECT_TRUE(write_all(pair[1], bytes));  // fits the socket buffer
        ::close(pair[1]);
        // Puts the handle by hand into the state of a connected one, without a call to connect.
        // From here on the handle owns pair[0], while pair[1] is already closed and gives the end
        // of the stream after the last byte.
        sub->socket_fd = pair[0];
        sub->running = true;
        {
            // The capture covers the listener alone. It ends with this block, so the failure
            // messages below reach the real output.
            StdCapture capture;
            o.result = pexor_subscriber_event_listener(sub);
            o.out = capture.out();
            o.err = capture.err();
        }
        o.running = sub->running;
        o.buffer_size = sub->buffer_size;
        // The flag is cleared after the failure is recorded, so that close still gets a handle
        // marked as ended and the remaining cases can go on.
        if (o.running) {
            ADD_FAILURE() << "listening ended with running still set";
            sub->running = false;
        }
        EXPECT_EQ(pexor_subscriber_close(&sub), 0);  // closes the ended stream's socket too
        return o;
    }

    // The case ends as the framing rules say, and the frames before the
    // damaged one (`damaged_frame`) are the fixture's own.
    void expect_documented(const std::string &bytes, size_t damaged_frame, const std::string &label) {
        // Compares the real listener with the model in predict(), which works from the same bytes.
        const Outcome o = listen_to(bytes);
        Prediction p = predict(bytes);
        uint32_t announced = 0;
        // Whether a huge buffer can be had depends on the machine, so both results are accepted.
        // Changing the first prefix byte from 0x00 to 0xff announces at least 0xff000000 =
        // 4,278,190,080 bytes. If the buffer ends up smaller than predicted, the expected end
        // becomes the refusal, whose line names the size asked for.
        if (o.buffer_size < p.buffer_size) {
            announced = p.buffer_size;  // the allocator refused the growth
            p.end = End::no_buffer;
        }
        const auto [out, err] = lines_of(p.end, announced);
        SCOPED_TRACE(label + ", expected end: " + name_of(p.end));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.seen.records, p.records);
        EXPECT_EQ(o.seen.teardowns, p.end == End::stream_closed ? 1 : 0);
        EXPECT_EQ(o.out, out);
        EXPECT_EQ(o.err, err);
        if (p.end != End::no_buffer) {
            EXPECT_EQ(o.buffer_size, p.buffer_size);
        }
        // At least, not exactly: a changed value can still decode, and then the damaged frame and
        // those after it are delivered too. The exact list was compared with the model above. This
        // check also keeps the index in the loop below within range.
        ASSERT_GE(o.seen.records.size(), damaged_frame) << "a frame before the damage was lost";
        for (size_t i = 0; i < damaged_frame; i++)
            EXPECT_EQ(o.seen.records[i], baseline()[i]) << "frame " << i << " before the damage changed";
        cases_++;
    }

    // Records of the undamaged fixture as the listener itself delivers them, so the frames before
    // the damage are checked independently of predict(). The static is filled by the first test
    // that needs it; `this` is used just during that first call.
    const std::vector<Record> &baseline() {
        static const std::vector<Record> records = [this] { return listen_to(fixture().bytes).seen.records; }();
        return records;
    }

    pexor::standin::Service service_;
    size_t cases_ = 0;
};

// Ground for the sweeps below: their comparison with baseline() means something only if the
// undamaged fixture really yields its four frames.
TEST_F(DamagedStream, TheUndamagedFixtureDeliversAllFourFramesThenTheStreamEnds) {
    const Outcome o = listen_to(fixture().bytes);
    ASSERT_EQ(o.seen.records.size(), 4u);
    EXPECT_EQ(o.seen.records[1], (Record{1, {}}));
    EXPECT_EQ(o.seen.records[3].detections.size(), 10u);
    EXPECT_EQ(o.seen.teardowns, 1);
    EXPECT_EQ(o.out, kStreamEnded);
    EXPECT_EQ(o.err, "");
}

struct ByteMutation {
    const char *name;
    uint8_t (*apply)(uint8_t);
};

class EveryByte : public DamagedStream, public ::testing::WithParamInterface<ByteMutation> {};

TEST_P(EveryByte, ChangedAnywhereDeliversTheFramesBeforeItThenEndsAsDocumented) {
    const std::size_t fds = open_fd_count();
    const std::string &original = fixture().bytes;
    for (size_t at = 0; at < original.size(); at++) {
        std::string bytes = original;
        bytes[at] = static_cast<char>(GetParam().apply(static_cast<uint8_t>(bytes[at])));
        // The mutation may hit a byte that already has the new value, such as to_00 on a leading
        // zero of a length prefix. That stream is undamaged and proves nothing.
        if (bytes == original)
            continue;
        expect_documented(bytes, frame_at(at), "byte " + std::to_string(at));
        // A failed ASSERT in expect_documented() leaves just that function, so the loop has to
        // stop by itself. Failed EXPECTs let the sweep go on and show further offsets.
        if (HasFatalFailure())
            return;
    }
    // Compared once after the whole sweep, so even one descriptor lost in a single case shows up.
    EXPECT_EQ(open_fd_count(), fds);
    expect_no_leaks();
    RecordProperty("cases", static_cast<int>(cases_));
}

// The flips reach what fixed values may miss. In the last prefix byte, the low bit turns a length
// of 20 into 21, which takes one byte of the next frame. The high bit turns the last byte of a
// varint into one that asks for another.
INSTANTIATE_TEST_SUITE_P(
    DamagedStream, EveryByte,
    ::testing::Values(ByteMutation{"to_00", [](uint8_t) -> uint8_t { return 0x00; }},
                      ByteMutation{"to_ff", [](uint8_t) -> uint8_t { return 0xff; }},
                      ByteMutation{"all_bits_flipped", [](uint8_t b) -> uint8_t { return b ^ 0xff; }},
                      ByteMutation{"low_bit_flipped", [](uint8_t b) -> uint8_t { return b ^ 0x01; }},
                      ByteMutation{"high_bit_flipped", [](uint8_t b) -> uint8_t { return b ^ 0x80; }}),
    [](const auto &info) { return std::string(info.param.name); });

struct Word {
    const char *name;
    std::string bytes;  // the four bytes written over the window
};

class EveryWord : public DamagedStream, public ::testing::WithParamInterface<Word> {};

TEST_P(EveryWord, ReplacedAtEveryOffsetDeliversTheFramesBeforeItThenEndsAsDocumented) {
    const std::size_t fds = open_fd_count();
    const std::string &original = fixture().bytes;
    // Windows overlap and need no alignment, so a word also lands across two fields or two frames.
    // If frame 1 starts at 50, offset 48 damages frames 0 and 1, and frame_at(48) = 0 rightly
    // promises no intact frame.
    for (size_t at = 0; at + 4 <= original.size(); at++) {
        std::string bytes = original;
        bytes.replace(at, 4, GetParam().bytes);
        if (bytes == original)
            continue;
        expect_documented(bytes, frame_at(at), "offset " + std::to_string(at));
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(open_fd_count(), fds);
    expect_no_leaks();
    RecordProperty("cases", static_cast<int>(cases_));
}

std::vector<Word> boundary_words() {
    std::vector<Word> words;
    // Big-endian, as a length prefix reads them.
    for (const auto &[name, value] : std::vector<std::pair<const char *, uint32_t>>{
             {"be_0", 0},
             {"be_1", 1},
             {"be_7f", 0x7f},
             {"be_80", 0x80},
             {"be_ff", 0xff},
             {"be_2000", 0x2000},
             {"be_2001", 0x2001},
             {"be_ffff", 0xffff},
             {"be_10000", 0x10000},
             {"be_7fffffff", 0x7fffffff},
             {"be_80000000", 0x80000000},
             {"be_ffffffff", 0xffffffff}})
        words.push_back(Word{name, be32(value)});
    // Little-endian float patterns, as a box edge reads them.
    for (const auto &[name, value] : std::vector<std::pair<const char *, uint32_t>>{
             {"le_nan", 0x7fc00000}, {"le_inf", 0x7f800000}, {"le_minus_zero", 0x80000000}}) {
        const uint32_t le = htole32(value);
        // The length is given because these patterns contain zero bytes: the NaN is 00 00 c0 7f in
        // the stream, and a plain C string would stop at once.
        words.push_back(Word{name, std::string(reinterpret_cast<const char *>(&le), 4)});
    }
    // Varint pieces: continuation bits without an end, and a field-2 tag.
    words.push_back(Word{"varint_unterminated", std::string("\x80\x80\x80\x80", 4)});
    // 0x12 is (2 << 3) | 2, field 2 with a length. The varint ff ff 7f that follows is 2^21 - 1 =
    // 2,097,151 bytes, far beyond the payload around it.
    words.push_back(Word{"tag_detection_long", std::string("\x12\xff\xff\x7f", 4)});
    return words;
}

INSTANTIATE_TEST_SUITE_P(DamagedStream, EveryWord, ::testing::ValuesIn(boundary_words()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- length prefixes with too few bytes behind them ---

struct ShortFrame {
    const char *name;
    uint32_t length;
    size_t sent;  // payload bytes actually sent
};

class TooFewBytes : public DamagedStream, public ::testing::WithParamInterface<ShortFrame> {};

TEST_P(TooFewBytes, AfterAGoodFrameEndsAsAClosedStreamAndCloseGivesTheBufferBack) {
    const ShortFrame &c = GetParam();
    const std::size_t fds = open_fd_count();
    const std::string good = golden("full_scene");
    const std::string bytes = frame(good) + be32(c.length) + std::string(c.sent, '\x08');

    // hblkhd counts the bytes malloc holds in separate mappings. The two readings enclose the
    // handle's whole life, so a grown buffer that close did not free would raise the second one.
    const struct mallinfo2 before = mallinfo2();
    const Outcome o = listen_to(bytes);  // closes the handle before returning
    const struct mallinfo2 after = mallinfo2();

    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(o.seen.records.size(), 1u);
    if (c.length == 0) {
        // Nothing is missing from an empty payload: it is an empty Scene.
        EXPECT_EQ(o.err, kRejected);
        EXPECT_EQ(o.seen.teardowns, 0);
    } else if (o.buffer_size < std::max(c.length, pexor::kInitialBufferSize)) {
        EXPECT_EQ(o.err, no_buffer_growth(c.length));
        EXPECT_EQ(o.buffer_size, pexor::kInitialBufferSize);
    } else {
        EXPECT_EQ(o.out, kStreamEnded);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.seen.teardowns, 1);
        EXPECT_EQ(o.buffer_size, std::max(c.length, pexor::kInitialBufferSize));
    }
    // Large buffers are mappings of their own: close must have unmapped it.
    if (!kLeakCheckAvailable && c.length >= 64u * 1024 * 1024) {
        // Reached just by the two largest lengths. When growth was refused there is no mapping to
        // give back, and the check holds anyway.
        EXPECT_LE(after.hblkhd, before.hblkhd) << "the grown buffer is still mapped after close";
    }
    EXPECT_EQ(open_fd_count(), fds);
    expect_no_leaks();
}

// 8192 and 8193 are sent one byte short, so a listener that is off by one would take the payload
// as complete. 0x7fffffff is the largest signed 32-bit value and 0xffffffff would be -1, which
// exposes a length handled as signed.
INSTANTIATE_TEST_SUITE_P(DamagedStream, TooFewBytes,
                         ::testing::Values(ShortFrame{"length_0", 0, 0}, ShortFrame{"length_1", 1, 0},
                                           ShortFrame{"length_8192", 8192, 8191},
                                           ShortFrame{"length_8193", 8193, 8192},
                                           ShortFrame{"length_7fffffff", 0x7fffffff, 100},
                                           ShortFrame{"length_ffffffff", 0xffffffff, 100}),
                         [](const auto &info) { return std::string(info.param.name); });

// A prefix cut short: fewer than four bytes must never be taken as a length.
TEST_F(DamagedStream, APrefixOfOneTwoOrThreeBytesEndsAsAClosedStreamAfterTheGoodFrame) {
    const std::string good = frame(golden("timestamp_only"));
    for (size_t cut = 1; cut <= 3; cut++) {
        SCOPED_TRACE(std::to_string(cut) + " prefix bytes");
        // Zero bytes make the mistake visible: a cut prefix filled up with zeros would read as
        // length 0, an empty Scene, and end with the rejection line and no teardown instead of the
        // closed stream expected here.
        const Outcome o = listen_to(good + std::string(cut, '\0'));
        EXPECT_EQ(o.seen.records, (std::vector<Record>{Record{1, {}}}));
        EXPECT_EQ(o.seen.teardowns, 1);
        EXPECT_EQ(o.out, kStreamEnded);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.buffer_size, pexor::kInitialBufferSize);
    }
}

}  // namespace
