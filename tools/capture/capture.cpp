/*
 * Converts between frames of detections and their JSON text, one object per line, and packs a
 * frame into a length-prefixed protobuf message. Reading a file goes from read_capture_file
 * through read_file to parse_capture, which cuts the text into lines and gives each to parse_line.
 * There a LineReader takes the JSON library's callbacks, tracks where it is in the nesting and
 * fills the caller's Frame as values arrive. The writer and the reader share one table of field
 * names and one set of edge spellings, so a change to either affects both directions.
 */
#include "capture.hpp"

#include <endian.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "pexor.pb-c.h"

namespace pexor::capture {

namespace {

using Json = nlohmann::json;

template <typename Integer>
void append_integer(std::string &out, Integer value) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Plain JSON has no NaN or infinities; these strings are the usual stand-ins.
constexpr std::string_view kNaN = "NaN", kInfinity = "Infinity", kMinusInfinity = "-Infinity";

// Whole values come out without a decimal point, 3.0f as 3 and negative zero as -0, so the reader
// has to accept edges through its integer callbacks too.
void append_edge(std::string &out, float value) {
    if (std::isnan(value) || std::isinf(value)) {
        out += '"';
        out += std::isnan(value) ? kNaN : value > 0 ? kInfinity : kMinusInfinity;
        out += '"';
        return;
    }
    // The shortest decimal that reads back to this float.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Names come from the service and may hold any bytes; the writer escapes
// what JSON needs and replaces bytes that are not UTF-8.
void append_string(std::string &out, const std::string &text) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The order matters: each value indexes kFieldNames and numbers a bit in the seen masks, and the
// four edges must stay last and adjacent because append_line loops from kLeft to kBottom and
// string() tests for fields below kLeft. The count doubles as "no key read yet".
enum Field : unsigned { kId, kClass, kName, kScore, kLeft, kTop, kRight, kBottom, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"id",    "class", "name",  "score",
                                                                     "left", "top",   "right", "bottom"};
enum FrameField : unsigned { kTimestamp, kDetections, kFrameFieldCount };
constexpr std::array<std::string_view, kFrameFieldCount> kFrameFieldNames = {"timestamp", "detections"};

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The edge a field from kLeft to kBottom names.
template <class D>
auto &edge_of(D &detection, unsigned field) {
    // D may be const, for the writer, or mutable, for the reader. Any field outside the four edges
    // would land on bottom, so callers check the field first.
    switch (field) {
    case kLeft: return detection.left;
    case kTop: return detection.top;
    case kRight: return detection.right;
    default: return detection.bottom;
    }
}

// Reads one line's events into a Frame; the first fault ends the parse with
// its reason.
class LineReader final : public nlohmann::json_sax<Json> {
public:
    // The frame stays the caller's and must outlive the reader, which writes into it during the
    // parse.
    explicit LineReader(Frame *frame) : frame_(frame) {}

    bool done() const { return at_ == At::Done; }
    const std::string &reason() const { return reason_; }

    bool null() override { return mistyped(); }
    bool boolean(bool) override { return mistyped(); }
    bool binary(binary_t &) override { return mistyped(); }

    // Takes integers without a minus sign that fit in 64 bits, which includes edges written as
    // whole numbers.
    bool number_unsigned(number_unsigned_t value) override {
        if (at_ == At::Frame && field_ == kTimestamp) {
            frame_->timestamp = value;
            return true;
        }
        if (at_ != At::Detection)
            return mistyped();
        switch (field_) {
        case kId:
        case kClass:
            // Compared while still unsigned: 2147483647 passes, and 2147483648 is refused before
            // the cast could turn it negative.
            if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                return out_of_range();
            (field_ == kId ? detection_.id : detection_.det_class) = static_cast<int32_t>(value);
            return true;
        case kScore:
            if (value > std::numeric_limits<uint32_t>::max())
                return out_of_range();
            detection_.score = static_cast<uint32_t>(value);
            return true;
        case kLeft:
        case kTop:
        case kRight:
        case kBottom:
            edge() = static_cast<float>(value);  // every uint64 is within a float's range
            return true;
        default:
            return mistyped();
        }
    }

    bool number_integer(number_integer_t value) override {
        // Only negative numbers arrive here; JSON "-0" as 0.
        if (at_ == At::Frame && field_ == kTimestamp)
            return out_of_range();
        if (at_ != At::Detection)
            return mistyped();
        switch (field_) {
        case kId:
        case kClass:
            // The value is at most zero here, so the lower bound is the one that needs checking.
            if (value < std::numeric_limits<int32_t>::min())
                return out_of_range();
            (field_ == kId ? detection_.id : detection_.det_class) = static_cast<int32_t>(value);
            return true;
        case kScore:
            return out_of_range();
        case kLeft:
        case kTop:
        case kRight:
        case kBottom:
            // Zero can arrive here just from the text -0, which is how append_edge writes negative
            // zero; the integer has lost the sign, so it is put back.
            edge() = value == 0 ? -0.0f : static_cast<float>(value);
            return true;
        default:
            return mistyped();
        }
    }

    bool number_float(number_float_t, const string_t &text) override {
        // The library also reports integers too big for 64 bits as floats. Text without a point or
        // exponent is such an integer: 18446744073709551616 as a timestamp is out of range, while
        // 1.5 is the wrong type.
        const bool integer_text = text.find_first_of(".eE") == std::string::npos;
        if (at_ == At::Frame && field_ == kTimestamp)
            return integer_text ? out_of_range() : mistyped();
        if (at_ != At::Detection)
            return mistyped();
        if (field_ == kId || field_ == kClass || field_ == kScore)
            return integer_text ? out_of_range() : mistyped();
        if (field_ == kName)
            return mistyped();
        // From the text itself: decimal to float in one exact rounding.
        float value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A number can be a valid double and still not fit a float, as 1e39 is.
        if (ec == std::errc::result_out_of_range)
            return out_of_range();
        if (ec != std::errc() || end != text.data() + text.size())
            return mistyped();
        edge() = value;
        return true;
    }

    bool string(string_t &text) override {
        if (at_ != At::Detection)
            return mistyped();
        if (field_ == kName) {
            detection_.name = std::move(text);
            return true;
        }
        // The name was handled above, so this turns away id, class and score, and what remains is
        // an edge.
        if (field_ < kLeft)
            return mistyped();
        if (text == kNaN)
            edge() = std::numeric_limits<float>::quiet_NaN();
        else if (text == kInfinity)
            edge() = std::numeric_limits<float>::infinity();
        else if (text == kMinusInfinity)
            edge() = -std::numeric_limits<float>::infinity();
        else
            return mistyped();
        return true;
    }

    bool start_object(std::size_t) override {
        if (at_ == At::Top) {
            at_ = At::Frame;
            field_ = kFrameFieldCount;
            return true;
        }
        if (at_ == At::Detections) {
            at_ = At::Detection;
            field_ = kFieldCount;
            // A fresh start for each object: end_object moved the previous detection away, and its
            // seen bits would make every key look repeated.
            detection_ = Detection{};
            seen_ = 0;
            return true;
        }
        return mistyped();
    }

    // Keys may come in any order; the seen masks catch repeats here and gaps in end_object.
    bool key(string_t &name) override {
        if (at_ == At::Frame)
            return take_key(name, kFrameFieldNames, &frame_seen_, "");
        return take_key(name, kFieldNames, &seen_, detection_prefix());
    }

    bool end_object() override {
        if (at_ == At::Detection) {
            // Checked before the push, since the prefix counts the detections already stored and
            // would otherwise name the next one.
            if (!all_seen(kFieldNames, seen_, detection_prefix()))
                return false;
            frame_->detections.push_back(std::move(detection_));
            at_ = At::Detections;
            return true;
        }
        if (!all_seen(kFrameFieldNames, frame_seen_, ""))
            return false;
        at_ = At::Done;
        return true;
    }

    bool start_array(std::size_t) override {
        if (at_ != At::Frame || field_ != kDetections)
            return mistyped();
        at_ = At::Detections;
        return true;
    }

    bool end_array() override {
        // start_array accepts no array but "detections", so the end of one always leads back to
        // the frame object.
        at_ = At::Frame;
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        // The library's text after its "line 1, column N: " prefix.
        std::string_view what = ex.what();
        const auto column = what.find("column ");
        if (column != std::string_view::npos && what.find(": ", column) != std::string_view::npos)
            what.remove_prefix(what.find(": ", column) + 2);
        return fail("not JSON at column " + std::to_string(position) + ": " + std::string(what));
    }

private:
    // The place in the nesting: Top to Frame at the outer brace, Frame to Detections at the array,
    // then in and out of Detection for each element, back to Frame when the array closes, and Done
    // at the last brace.
    enum class At { Top, Frame, Detections, Detection, Done };

    template <std::size_t N>
    bool take_key(const std::string &name, const std::array<std::string_view, N> &names, unsigned *seen,
                  const std::string &prefix) {
        for (unsigned f = 0; f < N; f++) {
            if (name != names[f])
                continue;
            // Bit f stands for names[f]: "score" is field 3, so its bit is 8, and a second "score"
            // finds it set.
            if (*seen & (1u << f))
                return fail(prefix + in_quotes(name) + " appears twice");
            *seen |= 1u << f;
            field_ = f;
            return true;
        }
        // Dumped as JSON so that quotes, control characters or broken UTF-8 in the key cannot
        // garble the message.
        return fail(prefix + "unknown field " + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    template <std::size_t N>
    bool all_seen(const std::array<std::string_view, N> &names, unsigned seen, const std::string &prefix) {
        // Reports the first gap in table order: a mask of 0xFB lacks bit 2, so "name" is the one
        // missing.
        for (unsigned f = 0; f < N; f++)
            if (!(seen & (1u << f)))
                return fail(prefix + in_quotes(names[f]) + " is missing");
        return true;
    }

    std::string detection_prefix() const {
        // Counts from one: with two detections stored, the one being read is "detection 3: ".
        return "detection " + std::to_string(frame_->detections.size() + 1) + ": ";
    }

    // Valid only while field_ is one of the four edges.
    float &edge() { return edge_of(detection_, field_); }

    // Picks the message from the place and the last key. The name table is indexed only once the
    // outer places are ruled out; inside a detection a key always precedes a value, so field_ is a
    // real index by then.
    bool mistyped() {
        if (at_ == At::Top)
            return fail("a line must hold one JSON object");
        if (at_ == At::Detections)
            return fail("\"detections\" must hold objects");
        if (at_ == At::Frame) {
            if (field_ == kTimestamp)
                return fail("\"timestamp\" must be an unsigned integer");
            return fail("\"detections\" must be an array");
        }
        const std::string field = detection_prefix() + in_quotes(kFieldNames[field_]);
        switch (field_) {
        case kId:
        case kClass: return fail(field + " must be an integer");
        case kScore: return fail(field + " must be an unsigned integer");
        case kName: return fail(field + " must be a string");
        default: return fail(field + " must be a number, \"NaN\", \"Infinity\" or \"-Infinity\"");
        }
    }

    bool out_of_range() {
        if (at_ == At::Frame)
            return fail("\"timestamp\" is out of range (0 to 18446744073709551615)");
        const std::string field = detection_prefix() + in_quotes(kFieldNames[field_]);
        switch (field_) {
        case kId:
        case kClass: return fail(field + " is out of range (-2147483648 to 2147483647)");
        case kScore: return fail(field + " is out of range (0 to 4294967295)");
        default: return fail(field + " is out of range for a float");
        }
    }

    // Keeps the first reason and returns false, which the callbacks pass on to make the library
    // stop parsing.
    bool fail(std::string reason) {
        if (reason_.empty())
            reason_ = std::move(reason);
        return false;
    }

    Frame *frame_;
    At at_ = At::Top;
    unsigned field_ = 0;
    unsigned frame_seen_ = 0;
    unsigned seen_ = 0;
    Detection detection_;
    std::string reason_;
};

}  // namespace

// Adds to whatever out already holds. A frame at 5 without detections becomes
// {"timestamp":5,"detections":[]} and a newline.
void append_line(std::string &out, const Frame &frame) {
    out += "{\"timestamp\":";
    append_integer(out, frame.timestamp);
    out += ",\"detections\":[";
    bool first = true;
    for (const Detection &d : frame.detections) {
        out += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        append_integer(out, d.id);
        out += ",\"class\":";
        append_integer(out, d.det_class);
        out += ",\"name\":";
        append_string(out, d.name);
        out += ",\"score\":";
        append_integer(out, d.score);
        for (unsigned f = kLeft; f <= kBottom; f++) {
            out += ",\"";
            out += kFieldNames[f];
            out += "\":";
            append_edge(out, edge_of(d, f));
        }
        out += '}';
    }
    out += "]}\n";
}

// The frame is reset first and filled as the parse goes, so after a failure it may hold part of
// the line. The reason is written on failure only, and is then never empty, which parse_capture
// relies on.
bool parse_line(std::string_view line, Frame *frame, std::string *reason) {
    *frame = Frame{};
    LineReader reader(frame);
    const bool parsed = Json::sax_parse(line.begin(), line.end(), &reader);
    if (parsed && reader.done())
        return true;
    *reason = reader.reason().empty() ? "not a frame" : reader.reason();
    return false;
}

// Stops at the first bad line, numbered from one, leaving the frames before it in place. Empty
// text gives no frames and succeeds; a final newline is optional and does not count as an empty
// line.
bool parse_capture(std::string_view text, std::vector<Frame> *frames, ParseError *error) {
    frames->clear();
    std::size_t number = 0;
    while (!text.empty()) {
        number++;
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // Without a newline left, newline + 1 would wrap to zero, nothing would be removed and the
        // loop would never end.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        Frame frame;
        std::string reason;
        // A carriage return after an object is JSON whitespace and passes; alone on a line it
        // counts as empty.
        if (line.empty() || line == "\r")
            reason = "empty line";
        else if (parse_line(line, &frame, &reason))
            reason.clear();
        if (!reason.empty()) {
            *error = {number, reason};
            return false;
        }
        frames->push_back(std::move(frame));
    }
    return true;
}

bool read_file(const std::string &path, std::string *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Reports faults on stderr, those in the text as path:line: reason. An unreadable file leaves
// frames untouched, while a bad line leaves the frames read before it.
bool read_capture_file(const char *program, const std::string &path, std::vector<Frame> *frames) {
    std::string text;
    if (!read_file(path, &text)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, path.c_str(), strerror(errno));
        return false;
    }
    ParseError error;
    if (!parse_capture(text, frames, &error)) {
        fprintf(stderr, "%s: %s:%zu: %s\n", program, path.c_str(), error.line, error.reason.c_str());
        return false;
    }
    return true;
}

std::string framed_scene(const Frame &frame) {
    const std::size_t n = frame.detections.size();
    // Both vectors get their full size up front, so the addresses taken in the loop stay valid
    // until packing is done.
    std::vector<PEXOR__Detection> storage(n);
    std::vector<PEXOR__Detection *> pointers(n);
    for (std::size_t i = 0; i < n; i++) {
        const Detection &from = frame.detections[i];
        PEXOR__Detection &d = storage[i];
        pexor__detection__init(&d);
        d.has_left = d.has_top = d.has_right = d.has_bottom = 1;
        d.left = from.left;
        d.top = from.top;
        d.right = from.right;
        d.bottom = from.bottom;
        // An id or class of -1 is left out of the message. Other negative values are sent as their
        // unsigned wrap, -2 as 4294967294. The name is not copied.
        d.has_id = from.id != -1;
        d.id = static_cast<uint32_t>(from.id);
        d.has_det_class = from.det_class != -1;
        d.det_class = static_cast<uint32_t>(from.det_class);
        // Marked present even when zero, so a score of 0 is still written.
        d.has_score = 1;
        d.score = from.score;
        pointers[i] = &d;
    }
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = 1;
    scene.timestamp = frame.timestamp;
    scene.n_detections = n;
    // Borrowed from the local vectors, so the scene needs no freeing but must be packed before
    // they go.
    scene.detections = pointers.data();
    // Packing checks no bounds, so the buffer has to be sized from this first, with nothing in the
    // scene changed in between.
    const std::size_t size = pexor__scene__get_packed_size(&scene);
    std::string bytes(4 + size, '\0');
    // Big-endian, and counting the message without these four bytes: a size of 300 gives 00 00 01
    // 2C.
    const uint32_t prefix = htobe32(static_cast<uint32_t>(size));
    std::memcpy(bytes.data(), &prefix, 4);
    pexor__scene__pack(&scene, reinterpret_cast<uint8_t *>(bytes.data() + 4));
    return bytes;
}

}  // namespace pexor::capture
