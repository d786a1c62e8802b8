// Scenes as the service sends them, packed by the generated codec: the one
// scene builder of the tests, the fuzz seeds' checks and the benchmarks.
// Free of GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pexor.pb-c.h"

namespace pexor::test {

// One detected object; unset fields stay absent on the wire.
struct Det {
    std::optional<float> left, top, right, bottom;
    std::optional<uint32_t> id = std::nullopt, det_class = std::nullopt, score = std::nullopt;
};

struct SceneData {
    std::optional<uint64_t> timestamp;
    std::vector<Det> detections;
};

inline Det box(float left, float top, float right, float bottom, uint32_t id, uint32_t det_class, uint32_t score) {
    return Det{left, top, right, bottom, id, det_class, score};
}

// The Scene's payload, without the length prefix.
inline std::string encode(const SceneData &data) {
    std::vector<PEXOR__Detection> storage(data.detections.size());
    std::vector<PEXOR__Detection *> pointers;
    for (std::size_t i = 0; i < data.detections.size(); i++) {
        const Det &in = data.detections[i];
        PEXOR__Detection &d = storage[i];
        pexor__detection__init(&d);
        auto set = [](auto &has, auto &value, const auto &source) {
            has = source.has_value();
            value = source.value_or(0);
        };
        set(d.has_left, d.left, in.left);
        set(d.has_top, d.top, in.top);
        set(d.has_right, d.right, in.right);
        set(d.has_bottom, d.bottom, in.bottom);
        set(d.has_id, d.id, in.id);
        set(d.has_det_class, d.det_class, in.det_class);
        set(d.has_score, d.score, in.score);
        pointers.push_back(&d);
    }
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = data.timestamp.has_value();
    scene.timestamp = data.timestamp.value_or(0);
    scene.n_detections = pointers.size();
    scene.detections = pointers.empty() ? nullptr : pointers.data();
    std::string out(pexor__scene__get_packed_size(&scene), '\0');
    pexor__scene__pack(&scene, reinterpret_cast<uint8_t *>(out.data()));
    return out;
}

// A 4-byte big-endian value, as the length prefix is sent.
inline std::string be32(uint32_t value) {
    return {static_cast<char>((value >> 24) & 0xff), static_cast<char>((value >> 16) & 0xff),
            static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// Length-prefix a payload: 4-byte big-endian length, then the bytes.
inline std::string frame(const std::string &payload) { return be32(static_cast<uint32_t>(payload.size())) + payload; }

// One framed Scene with a timestamp.
inline std::string framed_scene(uint64_t timestamp, const std::vector<Det> &detections) {
    return frame(encode(SceneData{timestamp, detections}));
}

// `payload` (a valid Scene) grown to exactly `total` bytes by an unknown
// length-delimited field (number 15) of `filler`, which the decoder skips.
// Empty when `total` leaves too little room for the field.
inline std::string padded(const std::string &payload, std::size_t total, char filler = '\0') {
    for (std::size_t header = 2; header <= 11 && payload.size() + header <= total; header++) {
        const std::size_t fill = total - payload.size() - header;
        std::string length;
        for (std::size_t v = fill;; v >>= 7) {
            length.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80)
                break;
        }
        if (1 + length.size() == header)
            return payload + '\x7a' + length + std::string(fill, filler);
    }
    return {};
}

// A valid Scene of exactly `total` bytes holding only a timestamp.
inline std::string scene_of_size(uint64_t timestamp, std::size_t total, char filler) {
    return padded(encode(SceneData{timestamp, {}}), total, filler);
}

}  // namespace pexor::test
