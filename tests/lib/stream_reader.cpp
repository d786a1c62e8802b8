// The detection stream reader: framing, records, the receive buffer, and
// delivery however the bytes are cut into reads.
//
// Every reading end gets a receive timeout, so a listener that would wait
// forever fails with a read error instead of hanging the suite.
#include <gtest/gtest.h>

#include "stream_reader_fixture.hpp"

namespace pexor::test::reader {
namespace {

using pexor::test::PrintTo;

// --- framing and records ---

TEST_F(StreamReader, TheSixBytesOfATimestampOnlySceneGiveOneRecordWithNoDetections) {
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    // The first four bytes are the big-endian payload length, 2, and the last two are the payload.
    // The explicit size of 6 is needed because a plain C string would end at the first zero byte.
    send_and_close(service_end, std::string("\x00\x00\x00\x02\x08\x01", 6));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    expect_same(rec_.records, {Record{1, {}}});
    EXPECT_EQ(o.out, kStreamEnded);
    EXPECT_EQ(o.err, "");
    // When the service ends the stream, teardown runs once and running is already false by then,
    // so a callback that looks at the handle sees it stopped.
    EXPECT_EQ(rec_.teardowns, 1);
    EXPECT_FALSE(rec_.running_at_teardown);
    EXPECT_FALSE(sub_->running);
    ASSERT_EQ(rec_.handles.size(), 1u);
    EXPECT_EQ(rec_.handles[0], sub_);
    // The record and teardown callbacks both get back the pointer registered with the subscriber,
    // here the recorder itself.
    EXPECT_EQ(rec_.user_data[0], &rec_);
    EXPECT_EQ(rec_.teardown_user_data, &rec_);
}

TEST_F(StreamReader, FramesEncodedByProtocDecodeToTheExpectedRecords) {
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    // These payloads do not come from the test's own encode(), so a mistake shared by that encoder
    // and the decoder cannot hide here. Three frames back to back also check that each one starts
    // where the last ended.
    send_and_close(service_end, frame(golden("full_scene")) + frame(golden("absent_optionals")) +
                                    frame(golden("timestamp_only")));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    const float inf = std::numeric_limits<float>::infinity();
    // The values include the limits of their types, such as 18446744073709551615, 4294967295 and
    // INT32_MIN, so a field that is narrowed or given the wrong sign shows up.
    expect_same(rec_.records,
                {
                    Record{1734512345678901u,
                           {{0.1f, 0.2f, 0.3f, 0.4f, 7, 2, 87},
                            {-0.0f, -1.5f, inf, 3.4028235e38f, 300, 0, 0},
                            {0.5f, 0.25f, 0.75f, 1.0f, 2147483647, 1, 4294967295u}}},
                    Record{18446744073709551615u,
                           {{0.125f, 0.25f, 0.375f, 0.5f, -1, -1, 0},
                            {0.5f, 0.5f, 0.625f, 0.75f, -1, -1, 4294967295u},
                            {0.0f, 0.0f, 0.0f, 0.0f, INT32_MIN, 5, 0}}},
                    Record{1, {}},
                });
}

TEST_F(StreamReader, AFrameOf300DetectionsIsOneRecordWithTheDetectionsInOrder) {
    SceneData scene{77, {}};
    // Each index gives a different detection, so a swapped, lost or repeated one is noticed. For i
    // = 2 the box is 0.002, 0.998, 1 and -2, followed by 15838, 297 and 2.
    for (uint32_t i = 0; i < 300; i++)
        scene.detections.push_back(box(i * 0.001f, 1.0f - i * 0.001f, i * 0.5f, -float(i), i * 7919u, 299 - i, i));
    const std::string payload = encode(scene);
    ASSERT_GT(payload.size(), pexor::kInitialBufferSize);  // also grows the buffer
    const int service_end = attach_pair();
    // The whole frame is one piece. The writer is joined only after listen() returns, so writing
    // and reading may overlap and a frame larger than the socket's buffer can still get through.
    PieceWriter writer(service_end, sub_->socket_fd, frame(payload), {frame(payload).size()});

    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    expect_same(rec_.records, {expected(scene)});
    // The buffer grows to the exact payload length, without rounding up and without counting the
    // four-byte prefix.
    EXPECT_EQ(sub_->buffer_size, payload.size());
}

// The payload is held without its length prefix, which the tests add with frame(). The name
// becomes part of the test name and must be unique within its suite.
struct RejectCase {
    std::string name;
    std::string payload;
};


class RejectedFrame : public StreamReader, public ::testing::WithParamInterface<RejectCase> {};

// A missing box edge at a given position of a five-detection scene.
std::string scene_missing(std::optional<float> Det::*edge, size_t position) {
    // Five detections give a real first, middle and last position. Apart from the one edge removed
    // afterwards the scene is complete, so only that gap can cause the rejection.
    SceneData s{5, {}};
    for (uint32_t i = 0; i < 5; i++)
        s.detections.push_back(box(0.1f * i, 0.2f, 0.3f, 0.4f, i, 1, 50));
    // The pointer to member picks which edge to clear at run time, so one function serves left,
    // top, right and bottom.
    s.detections[position].*edge = std::nullopt;
    return encode(s);
}

std::vector<RejectCase> reject_cases() {
    std::vector<RejectCase> cases;
    // Four edges times three positions give 12 cases; no timestamp, the empty payload and the
    // three golden files bring the total to 17.
    const std::pair<const char *, std::optional<float> Det::*> edges[] = {
        {"left", &Det::left}, {"top", &Det::top}, {"right", &Det::right}, {"bottom", &Det::bottom}};
    const std::pair<const char *, size_t> positions[] = {{"first", 0}, {"middle", 2}, {"last", 4}};
    for (const auto &[edge_name, edge] : edges)
        for (const auto &[where, position] : positions)
            cases.push_back({std::string("no_") + edge_name + "_in_" + where + "_detection",
                             scene_missing(edge, position)});
    cases.push_back({"no_timestamp", encode(SceneData{std::nullopt, {box(0.1f, 0.2f, 0.3f, 0.4f, 1, 1, 1)}})});
    // Zero bytes are a valid protobuf message with no fields, so this frame decodes and is then
    // rejected for lacking a timestamp. It belongs here and not with the undecodable frames.
    cases.push_back({"empty_payload", ""});
    for (const char *where : {"first", "middle", "last"})
        cases.push_back({std::string("protoc_no_bottom_in_") + where + "_detection",
                         golden(std::string("missing_bottom_") + where)});
    return cases;
}

// The good frame after the bad one shows that listening ended at the bad one.
TEST_P(RejectedFrame, DeliversNothingAndEndsListeningWithRunningCleared) {
    // An unreadable golden file would yield an empty payload, which is rejected as well, and the
    // case would pass without testing its own data. Only the case meant to be empty may be empty.
    ASSERT_TRUE(GetParam().name == "empty_payload" || !GetParam().payload.empty()) << "golden file missing";
    const int service_end = attach_pair();
    send_and_close(service_end, frame(GetParam().payload) + frame(encode({6, {}})));

    const Outcome o = listen();
    // The listener returns 0 for a rejected frame just as for a normal end of stream. The caller
    // can tell them apart by the error line and by teardown not having run.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, kRejected);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(rec_.records.empty());
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, RejectedFrame, ::testing::ValuesIn(reject_cases()),
                         [](const auto &info) { return info.param.name; });

class UndecodableFrame : public StreamReader, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(UndecodableFrame, DeliversNothingAndEndsListeningWithRunningCleared) {
    const int service_end = attach_pair();
    // The bad frame sits between two good ones. Record 1 must arrive, which shows that earlier
    // deliveries stand, and record 2 must not, which shows that listening stopped.
    send_and_close(service_end, frame(encode({1, {}})) + frame(GetParam().payload) + frame(encode({2, {}})));

    const Outcome o = listen();
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, kUndecodable);
    EXPECT_EQ(o.out, "");
    expect_same(rec_.records, {Record{1, {}}});
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(rec_.teardowns, 0);
}

// In cut_varint, 0x80 promises another byte that never comes. In the next case the detection
// claims 9 bytes but 2 remain. Field number 0 is not allowed in protobuf, and 0x0d marks field 1
// as a 32-bit value. In cut_after_tag, a zero read past the end would pass as an empty detection
// and be rejected rather than undecodable.
INSTANTIATE_TEST_SUITE_P(
    StreamReader, UndecodableFrame,
    ::testing::Values(RejectCase{"cut_varint", std::string("\x08\x80", 2)},
                      RejectCase{"detection_longer_than_payload", std::string("\x08\x01\x12\x09\x0d\x00", 6)},
                      RejectCase{"field_number_zero", std::string("\x00\x01", 2)},
                      RejectCase{"timestamp_with_wrong_wire_type", std::string("\x0d\x01\x00\x00\x00", 5)},
                      // The decoder must see the frame's length, not the zeroed
                      // rest of the buffer: cut after the first detection's tag.
                      RejectCase{"cut_after_tag", std::string("\x08\x01\x12", 3)}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the receive buffer ---

TEST_F(StreamReader, TheBufferGrowsToExactlyALongerFrameAndNeverShrinksOrKeepsOldBytes) {
    // The sizes sit on both sides of the limit: 8192 fits the initial buffer, 8193 is one byte too
    // long, and 100 follows to show what a short frame finds in the grown buffer.
    const std::vector<std::string> payloads = {scene_of_size(1, 8192, '\x11'), scene_of_size(2, 8193, '\x22'),
                                               scene_of_size(3, 100, '\x33')};
    std::string bytes;
    for (const std::string &p : payloads)
        bytes += frame(p);
    ASSERT_EQ(bytes.size(), 3 * 4 + 8192 + 8193 + 100u);
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    rec_.snapshot_buffer = true;
    PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});

    // The counts expected below are running totals: frame 1 makes its record (1), frame 2 resizes
    // the buffer and makes its record (2 and 3), and frame 3 makes only its record (4).
    pexor::alloc_hook::disarm();  // count the listener's own allocations
    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    expect_same(rec_.records, {Record{1, {}}, Record{2, {}}, Record{3, {}}});
    // The size seen during each delivery: the third frame needs only 100 bytes but still finds
    // 8193, so the buffer is kept and not cut back.
    EXPECT_EQ(rec_.buffer_sizes, (std::vector<uint32_t>{8192, 8193, 8193}));
    EXPECT_EQ(sub_->buffer_size, 8193u);
    // One record per frame; one resize, for the 8193-byte frame only.
    EXPECT_EQ(rec_.allocations, (std::vector<unsigned long>{1, 3, 4}));
    ASSERT_EQ(rec_.buffers.size(), 3u);
    for (size_t f = 0; f < 3; f++) {
        SCOPED_TRACE(f);
        // The frame's own bytes come first and the rest must be zero. For the 100-byte frame that
        // means offsets 100 to 8192, which the second frame had filled.
        EXPECT_EQ(rec_.buffers[f].substr(0, payloads[f].size()), payloads[f]);
        EXPECT_EQ(rec_.buffers[f].find_first_not_of('\0', payloads[f].size()), std::string::npos)
            << "bytes of an earlier frame survived the start of this one";
    }
}

// How a run of listening on one handle leaves its buffer: the frames it
// delivers in full, then, optionally, bytes that end it otherwise.
struct Listening {
    std::vector<std::string> delivered;  // payloads
    std::string tail;                    // framed bytes after them, or a cut frame
    unsigned long failing_allocation;    // the listener's n-th library allocation fails; 0: none
};

// The runs of one case share a handle, so a later run starts with whatever buffer the earlier one
// left after a cut, refused or failed frame.
struct BufferCase {
    const char *name;
    std::vector<Listening> runs;
};

// The same Scene without its timestamp (the field turned into an unknown
// one of the same size): rejected once decoded.
std::string without_timestamp(std::string scene) {
    // The first byte is the timestamp's tag. 0x70 is field 14 with the same varint type, so the
    // length stays the same and the decoder skips the value as unknown. This relies on the
    // timestamp being encoded first.
    scene[0] = '\x70';
    return scene;
}

// The cases differ in how a large frame leaves the buffer: delivered, cut off, undecodable,
// rejected, or stopped by a failed allocation. In the cut case 20000 of 50004 framed bytes are
// sent, so 19996 payload bytes arrive before the stream ends.
std::vector<BufferCase> buffer_cases() {
    const std::string big = scene_of_size(1, 1'800'000, '\x11');
    return {
        {"big_frame_then_small_frames",
         {{{big, scene_of_size(2, 100, '\x22'), scene_of_size(3, 50, '\x33'), encode({4, {}})}, "", 0}}},
        {"growth_in_steps",
         {{{scene_of_size(1, 8192, '\x11'), scene_of_size(2, 8193, '\x22'), scene_of_size(3, 20000, '\x33'),
            scene_of_size(4, 9000, '\x44'), scene_of_size(5, 30, '\x55')},
           "",
           0}}},
        {"stream_ended_inside_a_big_frame",
         {{{scene_of_size(1, 500, '\x11')}, frame(scene_of_size(2, 50000, '\x22')).substr(0, 20000), 0},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
        {"undecodable_big_frame",
         {{{scene_of_size(1, 500, '\x11')}, frame(std::string(30000, '\xff')), 0},
          {{scene_of_size(2, 100, '\x22')}, "", 0}}},
        {"rejected_big_frame",
         {{{}, frame(without_timestamp(scene_of_size(1, 40000, '\x11'))), 0},
          {{scene_of_size(2, 10, '\x22')}, "", 0}}},
        // Allocations: 1 the first frame's record, 2 the resize, 3 its record.
        {"failed_growth",
         {{{scene_of_size(1, 5000, '\x11')}, frame(scene_of_size(2, 9000, '\x22')), 2},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
        {"failed_record_after_growth",
         {{{scene_of_size(1, 100, '\x11')}, frame(scene_of_size(2, 20000, '\x22')), 3},
          {{scene_of_size(3, 100, '\x33')}, "", 0}}},
    };
}

class ReceiveBuffer : public StreamReader, public ::testing::WithParamInterface<BufferCase> {
protected:
    // A running handle without a socket gets as far as the start of a frame
    // and no further: what it leaves in the buffer is that start's state.
    std::string buffer_at_next_frame_start() {
        // The real socket is set aside and put back afterwards, so the handle still owns it and it
        // can be released as usual.
        const int fd = sub_->socket_fd;
        sub_->socket_fd = -1;
        sub_->running = true;
        const Outcome o = listen();
        EXPECT_EQ(o.result, -7);
        EXPECT_EQ(o.err, error_line("Bad socket"));
        sub_->running = false;
        sub_->socket_fd = fd;
        // The size is passed explicitly because the buffer is expected to be full of zero bytes,
        // which would otherwise end the string at once.
        return std::string(reinterpret_cast<const char *>(sub_->buffer), sub_->buffer_size);
    }
};

TEST_P(ReceiveBuffer, IsAllZeroAtTheStartOfEveryFrameWhateverEarlierFramesLeft) {
    rec_.snapshot_buffer = true;
    for (size_t r = 0; r < GetParam().runs.size(); r++) {
        SCOPED_TRACE("run " + std::to_string(r));
        const Listening &run = GetParam().runs[r];
        std::string bytes;
        for (const std::string &payload : run.delivered)
            bytes += frame(payload);
        bytes += run.tail;
        // The recorder outlives a run, so old snapshots are dropped to keep index f in step with
        // the frames of this run.
        rec_.buffers.clear();
        const int service_end = attach_pair();
        PieceWriter writer(service_end, sub_->socket_fd, bytes, {bytes.size()});
        // Armed just before listening and disarmed right after, so that the counted allocation is
        // one of the listener's and the test's later ones cannot fail.
        if (run.failing_allocation)
            pexor::alloc_hook::arm(run.failing_allocation, 1);
        const Outcome o = listen();
        pexor::alloc_hook::disarm();
        EXPECT_TRUE(writer.join());
        // Even a run stopped by a failed allocation or a bad frame returns 0 and clears running,
        // which lets the next run attach a new stream to the same handle.
        EXPECT_EQ(o.result, 0);
        EXPECT_FALSE(sub_->running);

        // What each frame found beyond its own bytes was cleared at its start.
        ASSERT_EQ(rec_.buffers.size(), run.delivered.size()) << o.err;
        for (size_t f = 0; f < run.delivered.size(); f++) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const std::string &seen = rec_.buffers[f];
            const std::string &payload = run.delivered[f];
            ASSERT_GE(seen.size(), payload.size());
            // The snapshot is as long as the buffer, which may exceed the payload, so only the
            // front part is compared with it and the remainder is checked for zeros.
            EXPECT_EQ(seen.compare(0, payload.size(), payload), 0);
            EXPECT_EQ(seen.find_first_not_of('\0', payload.size()), std::string::npos);
        }
        // The snapshots cover delivered frames only. This extra look shows that what the last
        // frame or the tail left behind is also cleared before another frame is read.
        const std::string start = buffer_at_next_frame_start();
        EXPECT_EQ(start.find_first_not_of('\0'), std::string::npos)
            << "byte " << start.find_first_not_of('\0') << " of " << start.size() << " is not zero";
    }
}

INSTANTIATE_TEST_SUITE_P(StreamReader, ReceiveBuffer, ::testing::ValuesIn(buffer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- delivery in pieces ---

struct Cutting {
    const char *name;
    unsigned seed;  // 0: all at once; 1: one byte per write; else random pieces
};


class DeliveryInPieces : public StreamReader, public ::testing::WithParamInterface<Cutting> {};

TEST_P(DeliveryInPieces, GivesTheSameRecordsHoweverTheStreamIsCut) {
    const std::vector<SceneData> scenes = mixed_scenes();
    const std::string bytes = frames_of(scenes);
    std::vector<size_t> pieces;
    if (GetParam().seed == 0) {
        pieces.push_back(bytes.size());
    } else if (GetParam().seed == 1) {
        // One byte per write splits each length prefix and each payload at every possible place.
        pieces.assign(bytes.size(), 1);
    } else {
        std::mt19937 random(GetParam().seed);
        std::uniform_int_distribution<size_t> size(1, 13);  // small enough to cut length prefixes
        for (size_t left = bytes.size(); left > 0;) {
            // The minimum keeps the last piece from running past the end: with 5 bytes left and a
            // draw of 9, the piece is 5 and the loop stops. The pieces therefore add up to exactly
            // bytes.size().
            pieces.push_back(std::min(left, size(random)));
            left -= pieces.back();
        }
    }
    const int service_end = connect_stream();
    ASSERT_GE(service_end, 0);
    PieceWriter writer(service_end, sub_->socket_fd, bytes, pieces);

    const Outcome o = listen();
    EXPECT_TRUE(writer.join());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kStreamEnded);
    // The expected records come from the scenes alone and do not depend on the cutting, so a
    // reader that takes a short read for a whole frame fails here.
    expect_same(rec_.records, expected(scenes));
    EXPECT_EQ(rec_.teardowns, 1);
}

INSTANTIATE_TEST_SUITE_P(StreamReader, DeliveryInPieces,
                         ::testing::Values(Cutting{"all_at_once", 0}, Cutting{"one_byte_per_write", 1},
                                           Cutting{"random_pieces_a", 7}, Cutting{"random_pieces_b", 1234},
                                           Cutting{"random_pieces_c", 99991}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexor::test::reader
