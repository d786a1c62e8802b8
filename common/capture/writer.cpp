// The capture format's writer: a Frame's line, and the same line straight
// from the library's records.
#include <charconv>
#include <cstring>

#include "capture.hpp"
#include "json_text.hpp"
#include "pexor_subscriber.h"

namespace pexor::capture {

namespace {

using json::append_string;
using json::put;

template <typename Integer>
char *put_integer(char *p, Integer value) {
    return std::to_chars(p, p + 24, value).ptr;
}

// Room at the end of a string that a line is written into; the string is
// cut back to what was written at the end.
class Pen {
public:
    explicit Pen(std::string &out) : out_(out), at_(out.size()) {}
    Pen(const Pen &) = delete;
    Pen &operator=(const Pen &) = delete;
    ~Pen() { out_.resize(at_); }

    // Where to write at most `bytes`; done() says where the writing stopped.
    char *room(std::size_t bytes) {
        if (out_.size() - at_ < bytes)
            out_.resize(at_ + bytes + 1024);
        return out_.data() + at_;
    }
    void done(char *end) { at_ = static_cast<std::size_t>(end - out_.data()); }

private:
    std::string &out_;
    std::size_t at_;
};

// The fixed text of a frame's line, and of a detection without its name:
// the keys, 20 digits of timestamp, 11 of each int32, 10 of the score and
// 32 per edge.
constexpr std::size_t kFrameTextBytes = 64;
constexpr std::size_t kDetectionTextBytes = 96 + 11 + 11 + 10 + 4 * json::kFloatBytes;

char *put_frame_start(char *p, uint64_t timestamp) {
    p = put(p, "{\"timestamp\":");
    p = put_integer(p, timestamp);
    return put(p, ",\"detections\":[");
}

// One detection, `quoted_name` being its name as put_string() writes it.
char *put_detection(char *p, bool first, int32_t id, int32_t det_class, std::string_view quoted_name, uint32_t score,
                    float left, float top, float right, float bottom) {
    if (!first)
        *p++ = ',';
    p = put(p, "{\"id\":");
    p = put_integer(p, id);
    p = put(p, ",\"class\":");
    p = put_integer(p, det_class);
    p = put(p, ",\"name\":");
    p = put(p, quoted_name);
    p = put(p, ",\"score\":");
    p = put_integer(p, score);
    p = put(p, ",\"left\":");
    p = json::put_float(p, left);
    p = put(p, ",\"top\":");
    p = json::put_float(p, top);
    p = put(p, ",\"right\":");
    p = json::put_float(p, right);
    p = put(p, ",\"bottom\":");
    p = json::put_float(p, bottom);
    *p++ = '}';
    return p;
}

}  // namespace

void append_line(std::string &out, const Frame &frame) {
    Pen pen(out);
    pen.done(put_frame_start(pen.room(kFrameTextBytes), frame.timestamp));
    std::string quoted;
    bool first = true;
    for (const Detection &d : frame.detections) {
        quoted.clear();
        append_string(quoted, d.name);
        char *p = pen.room(kDetectionTextBytes + quoted.size());
        pen.done(put_detection(p, first, d.id, d.det_class, quoted, d.score, d.left, d.top, d.right, d.bottom));
        first = false;
    }
    pen.done(put(pen.room(kFrameTextBytes), "]}\n"));
}

const std::string &RecordWriter::quoted_name(int32_t det_class) {
    const std::string_view name = name_of_(det_class);
    auto [at, added] = quoted_.try_emplace(name.data());
    if (added)
        append_string(at->second, name);
    return at->second;
}

void RecordWriter::append_line(std::string &out, const pexor_detections &record) {
    Pen pen(out);
    pen.done(put_frame_start(pen.room(kFrameTextBytes), record.timestamp));
    for (uint32_t i = 0; i < record.num_detections; i++) {
        const pexor_detection &d = record.detections[i];
        const std::string &quoted = quoted_name(d.det_class);
        char *p = pen.room(kDetectionTextBytes + quoted.size());
        pen.done(put_detection(p, i == 0, d.id, d.det_class, quoted, d.score, d.left, d.top, d.right, d.bottom));
    }
    pen.done(put(pen.room(kFrameTextBytes), "]}\n"));
}

}  // namespace pexor::capture
