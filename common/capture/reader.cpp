// The capture format's reader: a line into a Frame (the written form read
// directly, anything else through the JSON parser with a reason for each
// fault), and a capture read line by line from a descriptor.
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace pexor::capture {

namespace {

using Json = nlohmann::json;
using json::append_string;
using json::kInfinity;
using json::kMinusInfinity;
using json::kNaN;

// Input echoed in a reason: its prefix, cut at a character.
std::string cut(std::string_view input) {
    const text::Echo echo = text::echo(input);
    return echo.cut_short ? std::string(echo.shown) + "..." : std::string(input);
}

// The values index kFieldNames and are the bit numbers in seen_. The edges stay last, because
// string() takes anything below kLeft as not an edge; kFieldCount also means that no key of the
// detection has been read yet.
enum Field : unsigned { kId, kClass, kName, kScore, kLeft, kTop, kRight, kBottom, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"id",    "class", "name",  "score",
                                                                     "left", "top",   "right", "bottom"};
enum FrameField : unsigned { kTimestamp, kDetections, kFrameFieldCount };
constexpr std::array<std::string_view, kFrameFieldCount> kFrameFieldNames = {"timestamp", "detections"};

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The edge a field from kLeft to kBottom names.
template <class D>
auto &edge_of(D &detection, unsigned field) {
    // Whatever is not one of the first three cases gives bottom, so a caller must know beforehand
    // that the field is an edge.
    switch (field) {
    case kLeft: return detection.left;
    case kTop: return detection.top;
    case kRight: return detection.right;
    default: return detection.bottom;
    }
}

// Reads one line's events into a Frame; the first fault ends the parse with
// its reason.
class FrameSax final : public nlohmann::json_sax<Json> {
public:
    explicit FrameSax(Frame *frame) : frame_(frame) {}

    // True once the outer object has closed with both of its fields present.
    bool done() const { return at_ == At::Done; }
    const std::string &reason() const { return reason_; }

    // No field takes a null, a boolean or binary data, so the place in the line alone decides the
    // reason given.
    bool null() override { return mistyped(); }
    bool boolean(bool) override { return mistyped(); }
    bool binary(binary_t &) override { return mistyped(); }

    // Receives integers without a minus sign that fit 64 bits; larger ones arrive in
    // number_float().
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
            // Negative values go to number_integer(), so the upper limit is enough here:
            // 2147483647 passes and 2147483648 is refused.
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
            if (value < std::numeric_limits<int32_t>::min())
                return out_of_range();
            (field_ == kId ? detection_.id : detection_.det_class) = static_cast<int32_t>(value);
            return true;
        // The minus sign alone rules a score out, so "-0" is refused here, as it is for the
        // timestamp.
        case kScore:
            return out_of_range();
        case kLeft:
        case kTop:
        case kRight:
        case kBottom:
            // The integer 0 has lost its sign by now; since this event implies a minus, "-0"
            // becomes -0.0f and an edge written as negative zero keeps its sign.
            edge() = value == 0 ? -0.0f : static_cast<float>(value);
            return true;
        default:
            return mistyped();
        }
    }

    bool number_float(number_float_t, const string_t &text) override {
        // The parser also reports integers too large for 64 bits as floats. Their text has no
        // point or exponent, which separates 18446744073709551616 (out of range) from 1.5 or 1e3
        // (the wrong type).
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
        // This error covers values that are too small as well as too large; underflowed() tells
        // them apart.
        if (ec == std::errc::result_out_of_range && end == text.data() + text.size())
            return underflowed(text);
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
        // The name was handled above, so this refuses strings for id, class and score. An edge
        // goes on to the three exact spellings below.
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

    // Objects are allowed in two places, as the line itself and as an element of "detections";
    // anywhere else they count as a value of the wrong type.
    bool start_object(std::size_t) override {
        if (at_ == At::Top) {
            at_ = At::Frame;
            // No key has been read yet; parse_error() relies on this mark to avoid blaming a
            // field.
            field_ = kFrameFieldCount;
            return true;
        }
        if (at_ == At::Detections) {
            at_ = At::Detection;
            field_ = kFieldCount;
            // The previous detection was moved out by end_object(), so a fresh one is needed to
            // start from known values.
            detection_ = Detection{};
            seen_ = 0;
            return true;
        }
        return mistyped();
    }

    bool key(string_t &name) override {
        // start_object() refuses objects elsewhere, so a key outside the frame belongs to a
        // detection.
        if (at_ == At::Frame)
            return take_key(name, kFrameFieldNames, &frame_seen_, "");
        return take_key(name, kFieldNames, &seen_, detection_prefix());
    }

    bool end_object() override {
        if (at_ == At::Detection) {
            // The check comes before the push, because detection_prefix() derives the detection's
            // number from how many are already in the frame.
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

    // start_array() lets in no array but "detections", so the one that closes here is that one.
    bool end_array() override {
        at_ = At::Frame;
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        // The library's text after its "line 1, column N: " prefix.
        std::string_view what = ex.what();
        const auto column = what.find("column ");
        if (column != std::string_view::npos && what.find(": ", column) != std::string_view::npos)
            what.remove_prefix(what.find(": ", column) + 2);
        // A number past a double's range is refused by the JSON library
        // itself: out of range, as a number past the field's range is.
        if (ex.id == 406 && (at_ == At::Frame || at_ == At::Detection) && field_ != kFrameFieldCount &&
            field_ != kFieldCount)
            return out_of_range();
        // "...; last read: 'TOKEN'" and "parsing 'TOKEN'" quote the input,
        // which may be long.
        std::string text(what);
        // Takes everything from the first quote to the last as the echoed input, so quotes inside
        // the input do not end it early. With a single quote or an empty pair there is nothing to
        // shorten.
        const std::size_t from = text.find('\'');
        const std::size_t to = text.rfind('\'');
        if (from != std::string::npos && to > from + 1)
            text = text.substr(0, from + 1) + cut(std::string_view(text).substr(from + 1, to - from - 1)) +
                   text.substr(to);
        return fail("not JSON at column " + std::to_string(position) + ": " + text);
    }

private:
    // Where the parse stands: Top to Frame at the outer brace, Frame to Detections at the array,
    // then between Detections and Detection for its elements, back to Frame, and Done at the last
    // brace. Together with field_ it decides where a value is stored.
    enum class At { Top, Frame, Detections, Detection, Done };

    template <std::size_t N>
    bool take_key(const std::string &name, const std::array<std::string_view, N> &names, unsigned *seen,
                  const std::string &prefix) {
        // Finds the key's index, which becomes both field_ for the value that follows and a bit in
        // *seen. For a detection "score" has index 3, so its bit is 8.
        for (unsigned f = 0; f < N; f++) {
            if (name != names[f])
                continue;
            // The JSON parser itself reports repeated keys one after the other, so without this
            // check the last value would win silently.
            if (*seen & (1u << f))
                return fail(prefix + in_quotes(name) + " appears twice");
            *seen |= 1u << f;
            field_ = f;
            return true;
        }
        std::string quoted;
        // The parser has already decoded the key's escapes, so they are written again; a newline
        // inside a key then cannot break the message over two lines.
        append_string(quoted, cut(name));
        return fail(prefix + "unknown field " + quoted);
    }

    template <std::size_t N>
    bool all_seen(const std::array<std::string_view, N> &names, unsigned seen, const std::string &prefix) {
        // Reports the first missing field in the order of `names`, whatever the order in the line.
        for (unsigned f = 0; f < N; f++)
            if (!(seen & (1u << f)))
                return fail(prefix + in_quotes(names[f]) + " is missing");
        return true;
    }

    // Counts from 1. The frame holds the finished detections, so with two stored the one being
    // read is "detection 3".
    std::string detection_prefix() const {
        return "detection " + std::to_string(frame_->detections.size() + 1) + ": ";
    }

    float &edge() { return edge_of(detection_, field_); }

    // from_chars refuses a value below the smallest float as well as one
    // above the largest. The small one is still a float: zero or a
    // subnormal, rounded once from the text (strtof in the C locale rounds
    // correctly and returns infinity only for the large one).
    bool underflowed(const string_t &text) {
        // Created once and kept for the life of the process. A locale of its own keeps the decimal
        // point a point, whatever locale the program has set.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        if (c_locale == nullptr)
            return out_of_range();
        const float value = strtof_l(text.c_str(), nullptr, c_locale);
        // For example 1e-50 gives 0 and is accepted, while 1e39 gives infinity and is refused.
        if (std::isinf(value))
            return out_of_range();
        edge() = value;
        return true;
    }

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
        // In an object a value follows its key, so field_ is a valid index here and not
        // kFieldCount.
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

    // Returns false so that a handler can return the call directly, which makes the parser stop.
    // The first reason is kept if there is another.
    bool fail(std::string reason) {
        if (reason_.empty())
            reason_ = std::move(reason);
        return false;
    }

    // Not owned. Finished detections go straight into it, so after a fault it holds those that
    // came before.
    Frame *frame_;
    At at_ = At::Top;
    // The last key read, a Field or a FrameField as at_ says. The two enums share numbers, so it
    // means nothing without at_.
    unsigned field_ = 0;
    unsigned frame_seen_ = 0;
    unsigned seen_ = 0;
    // The detection being read; it reaches the frame once its closing brace finds all eight fields
    // seen.
    Detection detection_;
    std::string reason_;
};


// The line as append_line writes it, read without the general parser: the
// same keys in the same order, no white space, names without escapes.
// Anything else, right or wrong, makes it give up, and the general parser
// decides; on what it takes it gives the values the general parser gives.
// Reading a capture is mostly this.
class WrittenLine {
public:
    // Keeps pointers into `line`, whose bytes must outlive this object.
    explicit WrittenLine(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    // On false the frame may be half overwritten, with detections of an earlier line still in it;
    // parse_line() clears it before the general parser starts.
    bool read(Frame *frame) {
        if (!literal("{\"timestamp\":") || !unsigned_integer(&frame->timestamp) || !literal(",\"detections\":["))
            return false;
        std::size_t n = 0;
        if (at(']')) {
            p_++;
        } else {
            for (;;) {
                // Elements left by the previous line are overwritten in place, and the vector
                // grows only when this line has more of them.
                if (n == frame->detections.size())
                    frame->detections.emplace_back();
                if (!detection(&frame->detections[n++]))
                    return false;
                // A comma leads back to detection(), so a comma before the closing bracket makes
                // the reader give up.
                if (at(',')) {
                    p_++;
                    continue;
                }
                if (!literal("]"))
                    return false;
                break;
            }
        }
        // Drops what a longer line left behind: after five detections, a line with two cuts the
        // vector to two.
        frame->detections.resize(n);
        // Nothing may follow the brace, so a carriage return at the end sends the line to the
        // general parser.
        return literal("}") && p_ == end_;
    }

private:
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    bool literal(std::string_view text) {
        // The length is compared first, which keeps memcmp() inside the line. p_ moves on a full
        // match only.
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    // JSON's integer: -?(0|[1-9][0-9]*), not followed by a fraction or
    // an exponent. Returns its end, or null.
    const char *integer_end(bool sign) const {
        const char *q = p_;
        if (sign && q != end_ && *q == '-')
            q++;
        if (q == end_ || *q < '0' || *q > '9')
            return nullptr;
        // A leading zero ends the integer: for "012" the end lies after the 0, and the literal
        // expected next fails on the 1.
        if (*q == '0')
            q++;
        else
            while (q != end_ && *q >= '0' && *q <= '9')
                q++;
        if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E'))
            return nullptr;
        return q;
    }

    bool unsigned_integer(uint64_t *value) {
        const char *q = integer_end(false);
        // from_chars() reports overflow, so a timestamp above 18446744073709551615 is left to the
        // general parser and its reason.
        if (q == nullptr || std::from_chars(p_, q, *value).ec != std::errc())
            return false;
        p_ = q;
        return true;
    }

    template <class T>
    bool bounded_integer(T *value) {
        const char *q = integer_end(std::is_signed_v<T>);
        // 64 signed bits hold the limits of int32_t and of uint32_t, so the comparisons below
        // cannot wrap: a score of 4294967295 passes and 4294967296 does not.
        int64_t v = 0;
        if (q == nullptr || std::from_chars(p_, q, v).ec != std::errc() || v < std::numeric_limits<T>::min() ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return false;
        *value = static_cast<T>(v);
        p_ = q;
        return true;
    }

    bool name(std::string *text) {
        // The opening quote has been consumed with the key, so p_ stands on the first byte of the
        // name.
        const char *start = p_;
        while (p_ != end_ && *p_ != '"') {
            const unsigned char c = static_cast<unsigned char>(*p_);
            // A backslash would need decoding, while this path copies the bytes as they stand. A
            // bare control byte is not allowed in a JSON string.
            if (c < 0x20 || c == '\\')
                return false;
            if (c < 0x80) {
                p_++;
                continue;
            }
            const std::size_t n = pexor::text::utf8_sequence(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
            if (n == 0)
                return false;
            p_ += n;
        }
        // assign() can reuse the string's storage from the line before. A line that ends inside
        // the name fails on the closing quote after this.
        text->assign(start, static_cast<std::size_t>(p_ - start));
        return literal("\"");
    }

    bool edge(float *value) {
        if (at('"')) {
            for (const auto &[text, v] : {std::pair{kNaN, std::numeric_limits<float>::quiet_NaN()},
                                          std::pair{kInfinity, std::numeric_limits<float>::infinity()},
                                          std::pair{kMinusInfinity, -std::numeric_limits<float>::infinity()}}) {
                const char *q = p_ + 1;
                // Strictly greater, since the closing quote needs one byte more than the text.
                if (static_cast<std::size_t>(end_ - q) > text.size() && std::memcmp(q, text.data(), text.size()) == 0 &&
                    q[text.size()] == '"') {
                    *value = v;
                    p_ = q + text.size() + 1;
                    return true;
                }
            }
            return false;
        }
        // JSON's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const char *q = p_;
        const auto digits = [&] {
            const char *from = q;
            while (q != end_ && *q >= '0' && *q <= '9')
                q++;
            return q != from;
        };
        // The grammar is checked by hand because from_chars() accepts more than JSON does, such as
        // "inf", ".5" or "01".
        if (q != end_ && *q == '-')
            q++;
        if (q != end_ && *q == '0')
            q++;
        else if (!digits())
            return false;
        if (q != end_ && *q == '.') {
            q++;
            if (!digits())
                return false;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            q++;
            if (q != end_ && (*q == '+' || *q == '-'))
                q++;
            if (!digits())
                return false;
        }
        // Out of a float's range either way: the general parser says how.
        const auto [stop, ec] = std::from_chars(p_, q, *value);
        // Covers values too large and too small; p_ has not moved, and the general parser starts
        // again from the beginning of the line.
        if (ec != std::errc() || stop != q)
            return false;
        p_ = q;
        return true;
    }

    // Mirrors put_detection() in the writer, key for key. The && chain runs from left to right and
    // each step consumes what it matched, so a change of order or spacing there must be made here
    // too, or lines with detections fall back to the slower parser.
    bool detection(Detection *d) {
        return literal("{\"id\":") && bounded_integer(&d->id) && literal(",\"class\":") &&
               bounded_integer(&d->det_class) && literal(",\"name\":\"") && name(&d->name) &&
               literal(",\"score\":") && bounded_integer(&d->score) && literal(",\"left\":") && edge(&d->left) &&
               literal(",\"top\":") && edge(&d->top) && literal(",\"right\":") && edge(&d->right) &&
               literal(",\"bottom\":") && edge(&d->bottom) && literal("}");
    }

    const char *p_;
    const char *end_;
};

}  // namespace

bool parse_line(std::string_view line, Frame *frame, std::string *reason) {
    // The JSON library takes a NUL as the end of its input, so a frame followed by a NUL and more
    // bytes would otherwise be accepted. The column counts from 1.
    if (const std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
        *frame = Frame{};
        *reason = "a NUL byte at column " + std::to_string(nul + 1);
        return false;
    }
    // The detections (and their names' storage) are reused from the frame
    // before, as a reader passes the same frame again.
    if (WrittenLine(line).read(frame))
        return true;
    // The attempt above may have left values behind. FrameSax appends to the vector and numbers
    // detections by its size, so it must start empty.
    frame->timestamp = 0;
    frame->detections.clear();
    FrameSax reader(frame);
    const bool parsed = Json::sax_parse(line.begin(), line.end(), &reader);
    if (parsed && reader.done())
        return true;
    *reason = reader.reason().empty() ? "not a frame" : reader.reason();
    return false;
}

LineReader::LineReader(int fd, Options options) : fd_(fd), options_(options) {
    // A descriptor that cannot seek, such as a pipe, gives -1 and is read with read(). Others are
    // read with pread() from offset_, which leaves the descriptor's own position where it was.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    positional_ = at >= 0;
    if (positional_)
        offset_ = at;
}

bool LineReader::fail(std::size_t line, std::string reason) {
    failed_ = true;
    error_ = {line, std::move(reason)};
    return false;
}

bool LineReader::fill() {
    constexpr std::size_t kChunk = 64 * 1024;
    // Drops the lines already handed out. Both indices shift together: start_ 100 and scan_ 150
    // become 0 and 50. A view into the buffer does not survive this.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    ssize_t got;
    // A signal interrupts the call with EINTR; it is repeated unless the stop flag has been set.
    do
        got = positional_ ? pread(fd_, buffer_.data() + had, kChunk, offset_) : read(fd_, buffer_.data() + had, kChunk);
    while (got < 0 && errno == EINTR && !(options_.stop && options_.stop->load()));
    // Cuts the buffer back to what arrived; an error counts as zero bytes, so no filler is left to
    // be read as input.
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    // The loop above lets EINTR through only when a stop was asked for, so this is a stop and not
    // an error.
    if (got < 0 && errno == EINTR) {
        stopped_ = true;
        return false;
    }
    if (got < 0)
        return fail(0, strerror(errno));
    offset_ += got;
    // The end of the file still returns true: next() then looks again and deals with a final line
    // that has no newline.
    eof_ = got == 0;
    return true;
}

bool LineReader::next(Frame *frame) {
    // False can mean the end, a fault or a stop; the reader's state tells which.
    if (failed_ || stopped_)
        return false;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scan_);
        const bool last = newline == std::string::npos && eof_;
        if (newline == std::string::npos && !last) {
            // Checked before more is read, so input without newlines cannot make the buffer grow
            // without limit.
            if (buffer_.size() - start_ > kMaxLineBytes)
                return fail(line_ + 1, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
            // The bytes up to here hold no newline, so the next search starts after them and a
            // long line is not scanned again for each chunk.
            scan_ = buffer_.size();
            if (!fill())
                return false;
            continue;
        }
        // The normal end: no bytes remain, and no error is recorded.
        if (last && start_ == buffer_.size())
            return false;
        const std::size_t end = last ? buffer_.size() : newline;
        const std::string_view line(buffer_.data() + start_, end - start_);
        // Moves past the line before it is parsed. `line` stays valid because the buffer changes
        // only in fill() and rewind().
        start_ = scan_ = last ? end : end + 1;
        line_++;
        if (line.size() > kMaxLineBytes)
            return fail(line_, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
        std::string reason;
        // With CRLF line ends an empty line holds a lone carriage return. After a frame that byte
        // is white space to the general parser.
        if (line.empty() || line == "\r")
            reason = "empty line";
        else if (parse_line(line, frame, &reason))
            return true;
        if (!last)
            return fail(line_, reason);
        // Reached by a final line without a newline that did not parse; one that parses was
        // already returned as a frame. The length limit above applies even when torn ends are
        // ignored.
        if (options_.ignore_torn_end) {
            // Records the torn line's number and takes it out of the count: with line_ at 8,
            // torn_end_ becomes 8 and line_ 7.
            torn_end_ = line_--;
            return false;
        }
        return fail(line_, reason + "; the final line has no newline: it is torn");
    }
}

bool LineReader::rewind() {
    if (!positional_) {
        errno = ESPIPE;
        return false;
    }
    // Goes to the first byte of the file, whatever offset the constructor found. Line numbers
    // start again too.
    offset_ = 0;
    buffer_.clear();
    start_ = scan_ = 0;
    eof_ = failed_ = stopped_ = false;
    error_ = {};
    line_ = torn_end_ = 0;
    return true;
}

void report(const char *program, const std::string &path, const ParseError &error) {
    const char *name = path == "-" ? "standard input" : path.c_str();
    if (error.line == 0)
        fprintf(stderr, "%s: cannot read %s: %s\n", program, name, error.reason.c_str());
    else
        fprintf(stderr, "%s: %s:%zu: %s\n", program, name, error.line, error.reason.c_str());
}

}  // namespace pexor::capture
