// Shared pieces of the reliability suites (tests/test_reliability_*.cpp):
// the library's lines, a leak check that works mid-test under
// LeakSanitizer, the handle's stream ends, and records as values.
#pragma once

#include <gtest/gtest.h>

#include <endian.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pexor.pb-c.h"
#include "subscriber_internal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define PEXOR_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEXOR_TEST_LSAN 1
#endif
#endif
#ifdef PEXOR_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace pexor::reliability {

// Prefix and newline are part of the result, so captured output can be compared whole:
// error_line("Already freed.") gives "[PEXOR Subscriber ERROR]: Already freed." plus a line feed.
inline std::string error_line(const std::string &text) { return "[PEXOR Subscriber ERROR]: " + text + "\n"; }
inline std::string info_line(const std::string &text) { return "[PEXOR Subscriber INFO]: " + text + "\n"; }

inline const std::string kStreamEnded = info_line("No data received from service, stop listening and teardown.");
inline const std::string kUndecodable = error_line("Error in unpacking detections");
inline const std::string kRejected = error_line("Required detection parameter was not set");
inline const std::string kNoRecord = error_line("Out of memory, was not able to get detections");
inline const std::string kAlreadyFreed = error_line("Already freed.");
inline const std::string kClassesFailed = error_line("Setting object classes failed");

inline std::string no_buffer_growth(uint32_t length) {
    return error_line("Out of memory, was not able to grow the receive buffer to " + std::to_string(length) +
                      " bytes");
}

// Fails the test if memory is unreachable now (only where LeakSanitizer
// runs; elsewhere the valgrind mode and the sanitizer build cover it).
inline void expect_no_leaks() {
#ifdef PEXOR_TEST_LSAN
    // The recoverable check reports and returns nonzero instead of ending the process, so it can
    // run many times in one test program.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found unreachable memory";
#endif
}

inline constexpr bool kLeakCheckAvailable =
#ifdef PEXOR_TEST_LSAN
    true;
#else
    false;
#endif

// A record as a value, for comparing what the callback saw.
struct Record {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;

    bool operator==(const Record &other) const {
        // The coordinates must match bit for bit, since memcmp() compares bytes. Empty lists are
        // settled before it, because data() of an empty vector may be null and memcmp() must not
        // get a null pointer even for zero bytes.
        return timestamp == other.timestamp && detections.size() == other.detections.size() &&
               (detections.empty() ||
                memcmp(detections.data(), other.detections.data(), detections.size() * sizeof(pexor_detection)) == 0);
    }
};

inline std::ostream &operator<<(std::ostream &os, const Record &r) {
    return os << "{timestamp " << r.timestamp << ", " << r.detections.size() << " detections}";
}

// What the callbacks of a handle saw.
struct Seen {
    std::vector<Record> records;
    int teardowns = 0;
};

// Expects the handle's user_data to be a Seen. It takes the record over: the detections are copied
// first, then the record is freed and the caller's pointer cleared, so that the caller no longer
// holds a freed pointer.
inline void record_frame(pexor_detections **detections, pexor_subscriber *, void *user_data) {
    pexor_detections *d = *detections;
    static_cast<Seen *>(user_data)->records.push_back(
        Record{d->timestamp, {d->detections, d->detections + d->num_detections}});
    free(d);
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

// The frames of a byte stream and how listening on it ends, worked out from
// the framing rules, with protobuf-c deciding what decodes.
struct Prediction {
    std::vector<Record> records;
    End end = End::stream_closed;
    uint32_t buffer_size = kInitialBufferSize;
};

// Only the timestamp and the four edges are required; id, class and score may be absent, and
// record_of() fills them in. A scene with a timestamp and no detections is complete.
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

// Call it only for a scene that complete() accepted, as edges and timestamp are read without
// looking at their has_ flags. An absent id or class becomes -1, an absent score 0.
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

inline Prediction predict(const std::string &bytes) {
    // p starts as stream_closed, so the two returns for missing bytes need not set it. For 00 00
    // 00 02 ff ff the length is 2 and the payload does not decode, giving undecodable; no_buffer
    // is never predicted.
    Prediction p;
    size_t pos = 0;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    for (;;) {
        // pos never passes bytes.size(), so the unsigned subtraction cannot wrap. A clean end (0
        // bytes left) and a torn prefix (1 to 3) both count as a closed stream.
        if (bytes.size() - pos < 4)
            return p;
        uint32_t prefix;
        memcpy(&prefix, data + pos, 4);
        const uint32_t length = be32toh(prefix);
        pos += 4;
        // Raised before the payload is looked for: an announced length counts even if its bytes
        // never arrive.
        p.buffer_size = std::max(p.buffer_size, length);
        if (bytes.size() - pos < length)
            return p;
        PEXOR__Scene *scene = pexor__scene__unpack(nullptr, length, data + pos);
        if (!scene) {
            p.end = End::undecodable;
            return p;
        }
        // The verdict is kept in ok because the scene has to be freed before either way out.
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

inline void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    // 1500 ms becomes 1 s and 500 * 1000 = 500000 us. A zero limit means no timeout at all to the
    // socket.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

inline std::string be32(uint32_t value) {
    // The explicit size 4 keeps zero bytes: 258 gives 00 00 01 02.
    const uint32_t be = htobe32(value);
    return std::string(reinterpret_cast<const char *>(&be), 4);
}

}  // namespace pexor::reliability
