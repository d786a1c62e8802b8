// Fuzz target: the exported codec. Whatever decodes as a Scene (or as a
// Detection) must pack to exactly get_packed_size bytes, the same bytes
// through pack and pack_to_buffer, decode again to an equal message, and
// pack again to the same bytes.
//
// One exception, the runtime's (protobuf-c 1.4.1): it rejects field number 0
// in a one-byte tag but accepts it in a longer one (80 00), keeps it as an
// unknown field and packs it back as the one byte 00, which it then rejects.
// Such messages are still packed, but not required to decode again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pexor.pb-c.h"

namespace {

// Aborts so that a mismatch ends the run as a crash. Since it never returns, callers can use a
// result right after checking it and need not free anything on a failing path.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "codec round trip broken: %s\n", what);
    abort();
}

// Order counts here: the same unknown fields in another sequence are a difference. Lengths are
// compared before the bytes, so memcmp stays inside both buffers, and a zero length skips it
// because the data pointer may then be null.
bool same_unknown(const ProtobufCMessage *a, const ProtobufCMessage *b) {
    if (a->n_unknown_fields != b->n_unknown_fields)
        return false;
    for (unsigned i = 0; i < a->n_unknown_fields; i++) {
        const ProtobufCMessageUnknownField &x = a->unknown_fields[i];
        const ProtobufCMessageUnknownField &y = b->unknown_fields[i];
        if (x.tag != y.tag || x.wire_type != y.wire_type || x.len != y.len ||
            (x.len && memcmp(x.data, y.data, x.len) != 0))
            return false;
    }
    return true;
}

// The value is compared even when both presence flags are false, so an absent field must hold the
// same default on both sides.
template <typename T>
bool same_value(protobuf_c_boolean has_a, T a, protobuf_c_boolean has_b, T b) {
    // Bitwise, so that NaN payloads and -0.0 count as changes too.
    return has_a == has_b && memcmp(&a, &b, sizeof a) == 0;
}

bool same(const PEXOR__Detection *a, const PEXOR__Detection *b) {
    return same_unknown(&a->base, &b->base) && same_value(a->has_left, a->left, b->has_left, b->left) &&
           same_value(a->has_top, a->top, b->has_top, b->top) &&
           same_value(a->has_right, a->right, b->has_right, b->right) &&
           same_value(a->has_bottom, a->bottom, b->has_bottom, b->bottom) &&
           same_value(a->has_id, a->id, b->has_id, b->id) &&
           same_value(a->has_det_class, a->det_class, b->has_det_class, b->det_class) &&
           same_value(a->has_score, a->score, b->has_score, b->score);
}

// Detections are compared by position. The count is checked first, so index i is valid in both
// arrays.
bool same(const PEXOR__Scene *a, const PEXOR__Scene *b) {
    if (!same_unknown(&a->base, &b->base) ||
        !same_value(a->has_timestamp, a->timestamp, b->has_timestamp, b->timestamp) ||
        a->n_detections != b->n_detections)
        return false;
    for (size_t i = 0; i < a->n_detections; i++) {
        if (!same(a->detections[i], b->detections[i]))
            return false;
    }
    return true;
}

// Looks only at the message's own unknown fields; the overloads below choose which messages to
// visit.
bool has_field_zero(const ProtobufCMessage *m) {
    for (unsigned i = 0; i < m->n_unknown_fields; i++) {
        if (m->unknown_fields[i].tag == 0)
            return true;
    }
    return false;
}

bool has_field_zero(const PEXOR__Detection *d) { return has_field_zero(&d->base); }

// Nested detections count too, because their bytes are packed inside the scene and one that cannot
// be decoded makes the whole scene fail.
bool has_field_zero(const PEXOR__Scene *s) {
    if (has_field_zero(&s->base))
        return true;
    for (size_t i = 0; i < s->n_detections; i++) {
        if (has_field_zero(s->detections[i]))
            return true;
    }
    return false;
}

// One message type's functions with the type erased, so that pack and round_trip are written once.
// A message pointer must go only to the Codec whose unpack made it, since the casts are unchecked.
struct Codec {
    size_t (*packed_size)(const void *);
    size_t (*pack)(const void *, uint8_t *);
    size_t (*pack_to_buffer)(const void *, ProtobufCBuffer *);
    void *(*unpack)(size_t, const uint8_t *);
    void (*free_unpacked)(void *);
    bool (*same)(const void *, const void *);
    bool (*has_field_zero)(const void *);
};

// The generated functions are template arguments, so the lambdas capture nothing and convert to
// plain function pointers. T selects the overloads of same and has_field_zero, and the null
// allocator means protobuf-c's default one.
template <typename T, size_t (*Size)(const T *), size_t (*Pack)(const T *, uint8_t *),
          size_t (*ToBuffer)(const T *, ProtobufCBuffer *), T *(*Unpack)(ProtobufCAllocator *, size_t, const uint8_t *),
          void (*Free)(T *, ProtobufCAllocator *)>
constexpr Codec codec_of() {
    return Codec{
        [](const void *m) { return Size(static_cast<const T *>(m)); },
        [](const void *m, uint8_t *out) { return Pack(static_cast<const T *>(m), out); },
        [](const void *m, ProtobufCBuffer *b) { return ToBuffer(static_cast<const T *>(m), b); },
        [](size_t n, const uint8_t *bytes) -> void * { return Unpack(nullptr, n, bytes); },
        [](void *m) { Free(static_cast<T *>(m), nullptr); },
        [](const void *a, const void *b) { return same(static_cast<const T *>(a), static_cast<const T *>(b)); },
        [](const void *m) { return has_field_zero(static_cast<const T *>(m)); },
    };
}

constexpr Codec kScene = codec_of<PEXOR__Scene, pexor__scene__get_packed_size, pexor__scene__pack,
                                  pexor__scene__pack_to_buffer, pexor__scene__unpack, pexor__scene__free_unpacked>();
constexpr Codec kDetection =
    codec_of<PEXOR__Detection, pexor__detection__get_packed_size, pexor__detection__pack,
             pexor__detection__pack_to_buffer, pexor__detection__unpack, pexor__detection__free_unpacked>();

std::vector<uint8_t> pack(const Codec &c, const void *message) {
    const size_t size = c.packed_size(message);
    // The spare byte gives data() real storage even for an empty message of size 0; it is cut off
    // again below.
    std::vector<uint8_t> bytes(size + 1);
    if (c.pack(message, bytes.data()) != size)
        fail("pack wrote other than get_packed_size");
    bytes.resize(size);

    // Up to 64 bytes stay in scratch; a 65-byte message makes the buffer move to the heap, so
    // inputs of different sizes exercise both cases.
    uint8_t scratch[64];
    ProtobufCBufferSimple simple = PROTOBUF_C_BUFFER_SIMPLE_INIT(scratch);
    const size_t appended = c.pack_to_buffer(message, &simple.base);
    // Evaluated before the clear, which may release simple.data. The length tests come first, so
    // memcmp never reads past the shorter result.
    const bool agree = appended == size && simple.len == size && memcmp(simple.data, bytes.data(), size) == 0;
    PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&simple);
    if (!agree)
        fail("pack_to_buffer differs from pack");
    return bytes;
}

// Input that does not decode is simply skipped. The input is never compared with the packed bytes,
// since a valid encoding may differ from the packed one: a varint 81 00 means 1 and is packed as
// 01.
void round_trip(const Codec &c, const uint8_t *data, size_t size) {
    void *first = c.unpack(size, data);
    if (!first)
        return;
    // Packed before the field-zero test, so the size and buffer checks in pack cover those
    // messages as well.
    const std::vector<uint8_t> bytes = pack(c, first);
    if (c.has_field_zero(first)) {
        c.free_unpacked(first);
        return;
    }
    void *second = c.unpack(bytes.size(), bytes.data());
    if (!second)
        fail("packed bytes do not decode");
    if (!c.same(first, second))
        fail("decoded message changed in the round trip");
    // Compares encodings on top of the field comparison, so the packed form has to be stable after
    // one round.
    if (pack(c, second) != bytes)
        fail("second pack gives other bytes");
    c.free_unpacked(second);
    c.free_unpacked(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Each type tries the same bytes independently, and input that decodes as neither still
    // returns 0.
    round_trip(kScene, data, size);
    round_trip(kDetection, data, size);
    return 0;
}
