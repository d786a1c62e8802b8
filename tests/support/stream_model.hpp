// An independent model of the stream reader: which frames of a byte stream
// are delivered and how listening on it ends, worked out from the framing
// rules, with protobuf-c deciding what decodes. Shared by the reliability
// suites and the stream reader's fuzz target, so free of GoogleTest.
#pragma once

#include <endian.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lines.hpp"
#include "pexor.pb-c.h"
#include "subscriber_internal.hpp"

namespace pexor::test {

// A delivered record as a value.
struct Record {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;

    bool operator==(const Record &other) const {
        return timestamp == other.timestamp && detections.size() == other.detections.size() &&
               (detections.empty() || std::memcmp(detections.data(), other.detections.data(),
                                                  detections.size() * sizeof(pexor_detection)) == 0);
    }
};

inline std::ostream &operator<<(std::ostream &os, const Record &r) {
    return os << "{timestamp " << r.timestamp << ", " << r.detections.size() << " detections}";
}

// What the callbacks of a handle saw: record_frame and count_teardown as its
// callbacks, a Seen as its user data.
struct Seen {
    std::vector<Record> records;
    int teardowns = 0;
};

inline void record_frame(pexor_detections **detections, pexor_subscriber *, void *user_data) {
    pexor_detections *d = *detections;
    static_cast<Seen *>(user_data)->records.push_back(
        Record{d->timestamp, {d->detections, d->detections + d->num_detections}});
    std::free(d);
    *detections = nullptr;
}

inline void count_teardown(void *user_data) { static_cast<Seen *>(user_data)->teardowns++; }

// How listening on a stream ends, as the library documents it.
enum class End { stream_closed, undecodable, missing_field, no_buffer };

inline const char *name_of(End end) {
    switch (end) {
    case End::stream_closed: return "stream closed";
    case End::undecodable: return "undecodable payload";
    case End::missing_field: return "missing required field";
    case End::no_buffer: return "buffer growth failed";
    }
    return "?";
}

struct Prediction {
    std::vector<Record> records;
    End end = End::stream_closed;
    uint32_t buffer_size = kInitialBufferSize;
};

inline bool complete(const PEXOR__Scene *scene) {
    if (!scene->has_timestamp)
        return false;
    for (size_t i = 0; i < scene->n_detections; i++) {
        const PEXOR__Detection *d = scene->detections[i];
        if (!d->has_left || !d->has_top || !d->has_right || !d->has_bottom)
            return false;
    }
    return true;
}

inline Record record_of(const PEXOR__Scene *scene) {
    Record r{scene->timestamp, {}};
    for (size_t i = 0; i < scene->n_detections; i++) {
        const PEXOR__Detection *d = scene->detections[i];
        r.detections.push_back(pexor_detection{d->left, d->top, d->right, d->bottom,
                                               d->has_id ? static_cast<int32_t>(d->id) : -1,
                                               d->has_det_class ? static_cast<int32_t>(d->det_class) : -1,
                                               d->has_score ? d->score : 0u});
    }
    return r;
}

// Empty when a frame announces more than `max_announced` bytes (the fuzz
// target's bound on allocator work); growing the buffer is assumed to work.
inline std::optional<Prediction> predict(const uint8_t *data, size_t size, uint32_t max_announced = UINT32_MAX) {
    Prediction p;
    size_t pos = 0;
    for (;;) {
        if (size - pos < 4)
            return p;  // the stream ends between frames or inside a prefix
        uint32_t prefix;
        std::memcpy(&prefix, data + pos, 4);
        const uint32_t length = be32toh(prefix);
        pos += 4;
        if (length > max_announced)
            return std::nullopt;
        p.buffer_size = std::max(p.buffer_size, length);
        if (size - pos < length)
            return p;  // the stream ends inside the payload
        PEXOR__Scene *scene = pexor__scene__unpack(nullptr, length, data + pos);
        if (!scene) {
            p.end = End::undecodable;
            return p;
        }
        const bool ok = complete(scene);
        if (ok)
            p.records.push_back(record_of(scene));
        pexor__scene__free_unpacked(scene, nullptr);
        if (!ok) {
            p.end = End::missing_field;
            return p;
        }
        pos += length;
    }
}

// The lines (standard output, standard error) that end each way.
inline std::pair<std::string, std::string> lines_of(End end, uint32_t length = 0) {
    switch (end) {
    case End::stream_closed: return {kStreamEnded, ""};
    case End::undecodable: return {"", kUndecodable};
    case End::missing_field: return {"", kRejected};
    case End::no_buffer: return {"", no_buffer_growth(length)};
    }
    return {};
}

inline Prediction predict(const std::string &bytes) {
    return *predict(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

}  // namespace pexor::test
