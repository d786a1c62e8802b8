// The exported message codec: the schema as generated, the runtime's
// behaviour on edge inputs, and agreement with an independent encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cases.hpp"
#include "golden.hpp"
#include "pexor.pb-c.h"

namespace {

using pexor::test::PrintTo;
using Bytes = std::vector<uint8_t>;

// Drives the generated protobuf-c functions for Scene and Detection with hand-written bytes, with
// messages built in memory, and with golden files. Valid data is packed, unpacked and compared;
// damaged or cut data must give a null message. The last test compares the descriptors, the tables
// the runtime follows, with the expected schema and the C struct layout. Messages returned by
// unpack are heap objects released with the matching free_unpacked call, while messages built by
// the tests live on the stack and are not.
Bytes hex(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

// Converts the file's chars to uint8_t so that the result can be compared directly with packed
// output.
Bytes golden_bytes(const std::string &name) {
    const std::string bytes = pexor::test::golden(name);
    return Bytes(bytes.begin(), bytes.end());
}

Bytes pack(const PEXOR__Scene &scene) {
    // pack is given no buffer length, so the buffer must be sized by get_packed_size on the same,
    // unmodified message.
    Bytes out(pexor__scene__get_packed_size(&scene));
    const size_t written = pexor__scene__pack(&scene, out.data());
    EXPECT_EQ(written, out.size()) << "get_packed_size disagrees with pack";
    // If the two counts differ, the result keeps the number of bytes pack reported, and
    // comparisons in the callers show that difference too.
    out.resize(written);
    return out;
}

PEXOR__Detection full_detection(float left, float top, float right, float bottom, uint32_t id,
                                uint32_t det_class, uint32_t score) {
    PEXOR__Detection d;
    pexor__detection__init(&d);
    // protobuf-c packs an optional scalar only when its has_ flag is set; a value assigned without
    // the flag would be silently left out.
    d.has_left = d.has_top = d.has_right = d.has_bottom = true;
    d.has_id = d.has_det_class = d.has_score = true;
    d.left = left;
    d.top = top;
    d.right = right;
    d.bottom = bottom;
    d.id = id;
    d.det_class = det_class;
    d.score = score;
    return d;
}

TEST(SceneCodec, UnpackingZeroBytesGivesASceneWithoutTimestampOrDetections) {
    // Gives unpack a valid address although the length is zero, so the test depends only on the
    // length.
    const uint8_t none = 0;
    PEXOR__Scene *scene = pexor__scene__unpack(nullptr, 0, &none);
    ASSERT_NE(scene, nullptr);
    EXPECT_FALSE(scene->has_timestamp);
    EXPECT_EQ(scene->n_detections, 0u);
    pexor__scene__free_unpacked(scene, nullptr);
}

TEST(SceneCodec, UnpackingTheBytes08_01GivesTimestampOneAndNoDetections) {
    // 0x08 is field number 1 shifted left by three with wire type 0 (varint), and 0x01 is the
    // value.
    const Bytes bytes = hex({0x08, 0x01});
    PEXOR__Scene *scene = pexor__scene__unpack(nullptr, bytes.size(), bytes.data());
    ASSERT_NE(scene, nullptr);
    EXPECT_TRUE(scene->has_timestamp);
    EXPECT_EQ(scene->timestamp, 1u);
    EXPECT_EQ(scene->n_detections, 0u);
    pexor__scene__free_unpacked(scene, nullptr);
}

TEST(SceneCodec, TwoFullDetectionsSurvivePackAndUnpackWithValuesAndOrderUnchanged) {
    // The values sit at the edges of their types: negative zero, a subnormal float and the largest
    // uint32_t. The two detections differ in every field, so a swap of order or of neighbouring
    // fields would show.
    PEXOR__Detection first = full_detection(0.1f, -0.0f, 1e-40f /* subnormal */, 3.5f, 4294967295u,
                                            17, 99);
    PEXOR__Detection second = full_detection(-2.25f, 0.75f, 0.875f, 1.0f, 0, 4294967295u, 4294967295u);
    // The Scene holds pointers, not copies, so both detections must outlive every use of it.
    PEXOR__Detection *list[] = {&first, &second};
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = true;
    // The top bit is set, so the timestamp takes all ten bytes a 64-bit varint can have.
    scene.timestamp = 0xfedcba9876543210u;
    scene.n_detections = 2;
    scene.detections = list;

    const Bytes bytes = pack(scene);

    // pack_to_buffer appends exactly the same encoding.
    ProtobufCBufferSimple simple = PROTOBUF_C_BUFFER_SIMPLE_INIT(nullptr);
    const size_t appended = pexor__scene__pack_to_buffer(&scene, &simple.base);
    EXPECT_EQ(appended, bytes.size());
    EXPECT_EQ(Bytes(simple.data, simple.data + simple.len), bytes);
    PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&simple);

    PEXOR__Scene *back = pexor__scene__unpack(nullptr, bytes.size(), bytes.data());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->has_timestamp);
    EXPECT_EQ(back->timestamp, scene.timestamp);
    ASSERT_EQ(back->n_detections, 2u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const PEXOR__Detection &want = *list[i];
        const PEXOR__Detection &got = *back->detections[i];
        EXPECT_TRUE(got.has_left && got.has_top && got.has_right && got.has_bottom);
        EXPECT_TRUE(got.has_id && got.has_det_class && got.has_score);
        // Floats are compared by bit pattern because == treats -0.0f and 0.0f as equal and would
        // miss a lost sign.
        EXPECT_EQ(std::bit_cast<uint32_t>(got.left), std::bit_cast<uint32_t>(want.left));
        EXPECT_EQ(std::bit_cast<uint32_t>(got.top), std::bit_cast<uint32_t>(want.top));
        EXPECT_EQ(std::bit_cast<uint32_t>(got.right), std::bit_cast<uint32_t>(want.right));
        EXPECT_EQ(std::bit_cast<uint32_t>(got.bottom), std::bit_cast<uint32_t>(want.bottom));
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.det_class, want.det_class);
        EXPECT_EQ(got.score, want.score);
    }
    pexor__scene__free_unpacked(back, nullptr);

    // The Detection functions alone round-trip too.
    Bytes single(pexor__detection__get_packed_size(&second));
    // An ASSERT, because unpacking a buffer that was not filled exactly would make the checks
    // below meaningless.
    ASSERT_EQ(pexor__detection__pack(&second, single.data()), single.size());
    PEXOR__Detection *d = pexor__detection__unpack(nullptr, single.size(), single.data());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->det_class, 4294967295u);
    EXPECT_EQ(std::bit_cast<uint32_t>(d->left), std::bit_cast<uint32_t>(-2.25f));
    pexor__detection__free_unpacked(d, nullptr);
}

TEST(SceneCodec, FreshlyInitialisedMessagesHaveNoFieldsAndPackToZeroBytes) {
    PEXOR__Scene scene;
    // Filling the struct with a non-zero pattern first shows that init sets the fields itself;
    // fresh stack memory might happen to be zero already.
    std::memset(&scene, 0xa5, sizeof scene);
    pexor__scene__init(&scene);
    EXPECT_EQ(scene.base.descriptor, &pexor__scene__descriptor);
    EXPECT_FALSE(scene.has_timestamp);
    EXPECT_EQ(scene.n_detections, 0u);
    EXPECT_EQ(scene.detections, nullptr);
    EXPECT_EQ(pexor__scene__get_packed_size(&scene), 0u);
    // No byte should be written, but pack still gets a real buffer. The Detection half below uses
    // the same one.
    uint8_t out[1] = {0x5a};
    EXPECT_EQ(pexor__scene__pack(&scene, out), 0u);

    PEXOR__Detection detection;
    std::memset(&detection, 0xa5, sizeof detection);
    pexor__detection__init(&detection);
    EXPECT_EQ(detection.base.descriptor, &pexor__detection__descriptor);
    EXPECT_FALSE(detection.has_left || detection.has_top || detection.has_right ||
                 detection.has_bottom || detection.has_id || detection.has_det_class ||
                 detection.has_score);
    EXPECT_EQ(pexor__detection__get_packed_size(&detection), 0u);
    EXPECT_EQ(pexor__detection__pack(&detection, out), 0u);
}

TEST(SceneCodec, DetectionWithOnlyLeftDecodesWithTheOtherSixFieldsAbsent) {
    // 0x0d is field number 1 with wire type 5 (four bytes). The rest is little-endian, giving
    // 0x3f400000, the bit pattern of 0.75f.
    const Bytes bytes = hex({0x0d, 0x00, 0x00, 0x40, 0x3f});  // left = 0.75f
    PEXOR__Detection *d = pexor__detection__unpack(nullptr, bytes.size(), bytes.data());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->has_left);
    EXPECT_EQ(d->left, 0.75f);
    EXPECT_FALSE(d->has_top);
    EXPECT_FALSE(d->has_right);
    EXPECT_FALSE(d->has_bottom);
    EXPECT_FALSE(d->has_id);
    EXPECT_FALSE(d->has_det_class);
    EXPECT_FALSE(d->has_score);
    pexor__detection__free_unpacked(d, nullptr);
}

// One byte sequence that must be refused, and which of the two message types to decode it as.
struct Malformed {
    const char *name;
    bool as_scene;  // else as a Detection
    Bytes bytes;
};

class MalformedInput : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, UnpackReturnsNoMessage) {
    const Malformed &c = GetParam();
    if (c.as_scene) {
        PEXOR__Scene *scene = pexor__scene__unpack(nullptr, c.bytes.size(), c.bytes.data());
        // An EXPECT, so that a message decoded by mistake is still freed below and the failure
        // does not also leak.
        EXPECT_EQ(scene, nullptr);
        if (scene)
            pexor__scene__free_unpacked(scene, nullptr);
    } else {
        PEXOR__Detection *d = pexor__detection__unpack(nullptr, c.bytes.size(), c.bytes.data());
        EXPECT_EQ(d, nullptr);
        if (d)
            pexor__detection__free_unpacked(d, nullptr);
    }
}

// Rows cover data that ends early, an illegal field number, an overlong varint and wire types that
// contradict the schema. In detection_longer_than_input, 0x12 is field 2 with a length, 0x05
// promises five bytes and only two follow. In timestamp_as_fixed32, 0x0d gives field 1 four fixed
// bytes where the schema has a varint. The last row shows that a field the schema does not know
// (number 15) must still fit in the input.
INSTANTIATE_TEST_SUITE_P(
    SceneCodec, MalformedInput,
    ::testing::Values(
        Malformed{"timestamp_varint_cut", true, hex({0x08, 0x80})},
        Malformed{"tag_alone", true, hex({0x08})},
        Malformed{"detection_longer_than_input", true, hex({0x12, 0x05, 0x0d, 0x00})},
        Malformed{"detection_float_cut", true, hex({0x12, 0x03, 0x0d, 0x00, 0x00})},
        Malformed{"field_number_zero", true, hex({0x00, 0x01})},
        Malformed{"varint_of_eleven_bytes", true,
                  hex({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        Malformed{"timestamp_as_fixed32", true, hex({0x0d, 0x01, 0x00, 0x00, 0x00})},
        Malformed{"detections_as_varint", true, hex({0x10, 0x01})},
        Malformed{"left_cut", false, hex({0x0d, 0x00, 0x00, 0x40})},
        Malformed{"left_as_varint", false, hex({0x08, 0x01})},
        Malformed{"id_varint_cut", false, hex({0x28, 0xff})},
        Malformed{"unknown_field_longer_than_input", false, hex({0x7a, 0x04, 0x00})}),
    [](const ::testing::TestParamInfo<Malformed> &info) { return std::string(info.param.name); });

// Cutting a valid Scene anywhere but between its own fields leaves an
// incomplete field, which must not decode.
TEST(SceneCodec, EveryCutInsideAFieldOfAValidSceneIsRejected) {
    // The numbers give varints of different lengths: 300 takes two bytes and 70000 three. The
    // detections pack to 27 and 28 bytes, so cuts also fall inside multi-byte values.
    PEXOR__Detection a = full_detection(0.5f, 0.25f, 0.75f, 1.0f, 300, 2, 77);
    PEXOR__Detection b = full_detection(0.125f, 0.0f, 0.5f, 0.5f, 1, 70000, 5);
    PEXOR__Detection *list[] = {&a, &b};
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = true;
    // 1048576 needs 21 bits, which is exactly three varint bytes; the boundary at offset 4 below
    // depends on it.
    scene.timestamp = 1u << 20;
    scene.n_detections = 2;
    scene.detections = list;
    const Bytes bytes = pack(scene);

    // Field boundaries: after the timestamp (tag + 3-byte varint), after each
    // detection (tag + 1-byte length + body).
    std::vector<size_t> boundaries = {0, 4};
    // The 2 holds only while a detection packs to fewer than 128 bytes, as a longer one needs a
    // second length byte. With 27 and 28 bytes the boundaries are 0, 4, 33 and 63.
    for (PEXOR__Detection *d : list)
        boundaries.push_back(boundaries.back() + 2 + pexor__detection__get_packed_size(d));
    // Confirms the boundary arithmetic against the real encoding before it is used to judge the
    // cuts.
    ASSERT_EQ(boundaries.back(), bytes.size());

    // Both ends are included: length 0 is a valid empty Scene and the full length is the whole
    // message. Of the 64 lengths tried, four must decode.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        const bool at_boundary =
            std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        PEXOR__Scene *got = pexor__scene__unpack(nullptr, cut, bytes.data());
        // Checks both directions at once: a cut inside a field must be refused, and a cut between
        // fields must still decode.
        EXPECT_EQ(got != nullptr, at_boundary);
        if (got)
            pexor__scene__free_unpacked(got, nullptr);
    }
}

// protoc and protobuf-c are independent encoders; both write fields in number
// order, so protobuf-c must re-encode what it decoded from protoc's bytes to
// exactly those bytes.
TEST(SceneCodec, FramesEncodedByProtocReencodeToTheSameBytes) {
    for (const char *name : {"timestamp_only", "full_scene", "absent_optionals", "missing_bottom_first",
                             "missing_bottom_middle", "missing_bottom_last"}) {
        SCOPED_TRACE(name);
        const Bytes golden = golden_bytes(name);
        // An empty file would decode to an empty Scene and re-encode to zero bytes, so the
        // comparison would pass without testing anything.
        ASSERT_FALSE(golden.empty());
        PEXOR__Scene *scene = pexor__scene__unpack(nullptr, golden.size(), golden.data());
        ASSERT_NE(scene, nullptr);
        EXPECT_EQ(pexor__scene__get_packed_size(scene), golden.size());
        // Optional fields missing from the input must stay missing; writing them out as zeros
        // would make the result longer than the golden bytes.
        EXPECT_EQ(pack(*scene), golden);
        pexor__scene__free_unpacked(scene, nullptr);
    }
}

// The expected entry for one field; expect_fields takes the rows in ascending field number, the
// order of the descriptor's own table.
struct FieldRow {
    unsigned number;
    const char *name;
    ProtobufCLabel label;
    ProtobufCType type;
};

// Compares a descriptor's field table with the expected rows, then its name index and its number
// ranges. It returns void because ASSERT needs that; a failed ASSERT leaves only this helper, and
// the calling test goes on.
void expect_fields(const ProtobufCMessageDescriptor &d, const std::vector<FieldRow> &rows,
                   const std::vector<const char *> &by_name) {
    // Must hold before the loop, which indexes both tables with the same counter.
    ASSERT_EQ(d.n_fields, rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        const ProtobufCFieldDescriptor &f = d.fields[i];
        EXPECT_STREQ(f.name, rows[i].name);
        EXPECT_EQ(f.id, rows[i].number);
        EXPECT_EQ(f.label, rows[i].label);
        EXPECT_EQ(f.type, rows[i].type);
        // No default value and no flags: the schema declares no defaults, and no field is packed,
        // deprecated or part of a oneof.
        EXPECT_EQ(f.default_value, nullptr);
        EXPECT_EQ(f.flags, 0u);
    }
    ASSERT_EQ(by_name.size(), rows.size());
    // fields_sorted_by_name holds indexes into fields, which the runtime uses for lookup by name.
    // For Scene, "detections" sorts first but is the second field, so the first entry must lead to
    // index 1.
    for (size_t i = 0; i < by_name.size(); i++)
        EXPECT_STREQ(d.fields[d.fields_sorted_by_name[i]].name, by_name[i]);
    // A single range starting at 1 means the field numbers run on without a gap; a skipped number
    // would add a second range.
    ASSERT_EQ(d.n_field_ranges, 1u);
    EXPECT_EQ(d.field_ranges[0].start_value, 1);
}

TEST(SceneCodec, DescriptorsDescribeTheSchemaFieldByField) {
    const ProtobufCMessageDescriptor &det = pexor__detection__descriptor;
    EXPECT_EQ(det.magic, PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC);
    EXPECT_STREQ(det.name, "PEXOR.Detection");
    EXPECT_STREQ(det.short_name, "Detection");
    EXPECT_STREQ(det.c_name, "PEXOR__Detection");
    EXPECT_STREQ(det.package_name, "PEXOR");
    // The runtime allocates this many bytes for an unpacked message, so it must equal the size of
    // the struct the C code uses.
    EXPECT_EQ(det.sizeof_message, sizeof(PEXOR__Detection));
    // The descriptor stores the initialiser as a function on the base message type, hence the cast
    // before the addresses are compared.
    EXPECT_EQ(det.message_init, reinterpret_cast<ProtobufCMessageInit>(pexor__detection__init));
    constexpr auto opt = PROTOBUF_C_LABEL_OPTIONAL;
    expect_fields(det,
                  {{1, "left", opt, PROTOBUF_C_TYPE_FLOAT},
                   {2, "top", opt, PROTOBUF_C_TYPE_FLOAT},
                   {3, "right", opt, PROTOBUF_C_TYPE_FLOAT},
                   {4, "bottom", opt, PROTOBUF_C_TYPE_FLOAT},
                   {5, "id", opt, PROTOBUF_C_TYPE_UINT32},
                   {6, "det_class", opt, PROTOBUF_C_TYPE_UINT32},
                   {7, "score", opt, PROTOBUF_C_TYPE_UINT32}},
                  {"bottom", "det_class", "id", "left", "right", "score", "top"});

    const ProtobufCMessageDescriptor &scene = pexor__scene__descriptor;
    EXPECT_EQ(scene.magic, PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC);
    EXPECT_STREQ(scene.name, "PEXOR.Scene");
    EXPECT_STREQ(scene.short_name, "Scene");
    EXPECT_STREQ(scene.c_name, "PEXOR__Scene");
    EXPECT_STREQ(scene.package_name, "PEXOR");
    EXPECT_EQ(scene.sizeof_message, sizeof(PEXOR__Scene));
    EXPECT_EQ(scene.message_init, reinterpret_cast<ProtobufCMessageInit>(pexor__scene__init));
    expect_fields(scene,
                  {{1, "timestamp", opt, PROTOBUF_C_TYPE_UINT64},
                   {2, "detections", PROTOBUF_C_LABEL_REPEATED, PROTOBUF_C_TYPE_MESSAGE}},
                  {"detections", "timestamp"});
    // Links the repeated field to the message type of its elements; the runtime follows this
    // pointer to decode each nested detection.
    EXPECT_EQ(scene.fields[1].descriptor, &pexor__detection__descriptor);
    // For a repeated field the quantifier is the element count and the offset locates the pointer
    // array. The runtime reads and writes the struct through these two numbers, so they must match
    // the compiler's layout.
    EXPECT_EQ(scene.fields[1].quantifier_offset, offsetof(PEXOR__Scene, n_detections));
    EXPECT_EQ(scene.fields[1].offset, offsetof(PEXOR__Scene, detections));
}

}  // namespace
