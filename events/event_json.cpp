// The events' JSON lines, with the capture format's rules for numbers and
// names (common/capture/json_text.hpp).
#include <charconv>

#include "capture/json_text.hpp"
#include "events.hpp"

namespace pexor::events {

namespace {

namespace json = pexor::capture::json;

// The longest 64-bit value takes 20 characters, sign included, so 24 bytes always suffice.
// to_chars writes no terminator; r.ptr alone marks where the digits end.
void put_integer(std::string &out, auto value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

// Kept apart from put_double so that a coordinate is not widened first: 0.1f as a double is about
// 0.100000001490116, not 0.1.
void put_float(std::string &out, float value) {
    char buffer[json::kFloatBytes];
    out.append(buffer, json::put_float(buffer, value));
}

void put_double(std::string &out, double value) {
    char buffer[json::kFloatBytes];
    out.append(buffer, json::put_double(buffer, value));
}

void put_box(std::string &out, const Box &b) {
    out += '[';
    put_float(out, b.left);
    out += ',';
    put_float(out, b.top);
    out += ',';
    put_float(out, b.right);
    out += ',';
    put_float(out, b.bottom);
    out += ']';
}

void put_names(std::string &out, const std::vector<std::string> &names) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i)
            out += ',';
        json::append_string(out, names[i]);
    }
    out += ']';
}

// Digits and hyphens need no escaping, so the quotes are written directly. Start 1500000 and id 7
// give "1500000-7", the text event_id builds without quotes; the two must change together.
void put_event_id(std::string &out, const Event &e) {
    out += '"';
    put_integer(out, e.start);
    out += '-';
    put_integer(out, e.id);
    out += '"';
}

// Leaves the JSON object open: whatever follows starts with its own comma, and append_json writes
// the closing brace.
void put_head(std::string &out, const Event &e) {
    out += "{\"type\":\"";
    out += type_name(e.type);
    out += "\",\"timestamp\":";
    put_integer(out, e.timestamp);
}

// Shared by object and cross events, so a crossing carries the same event id as its object's new,
// update and end lines.
void put_object(std::string &out, const Event &e) {
    out += ",\"event\":";
    put_event_id(out, e);
    out += ",\"id\":";
    put_integer(out, e.id);
    out += ",\"class\":";
    put_integer(out, e.det_class);
    out += ",\"name\":";
    json::append_string(out, e.name);
}

}  // namespace

std::string_view type_name(EventType type) {
    switch (type) {
    case EventType::kNew: return "new";
    case EventType::kUpdate: return "update";
    case EventType::kEnd: return "end";
    case EventType::kZone: return "zone";
    case EventType::kCross: return "cross";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers can
    // warn when a new enumerator is left out.
    return "";
}

std::string_view reason_name(EndReason reason) {
    switch (reason) {
    case EndReason::kNone: return "";
    case EndReason::kGone: return "gone";
    case EndReason::kClassChanged: return "class-changed";
    case EndReason::kStreamEnded: return "stream-ended";
    case EndReason::kEvicted: return "evicted";
    }
    return "";
}

std::string_view direction_name(Direction direction) { return direction == Direction::kIn ? "in" : "out"; }

std::string event_id(const Event &event) { return std::to_string(event.start) + "-" + std::to_string(event.id); }

void append_json(std::string &out, const Event &e) {
    put_head(out, e);
    switch (e.type) {
    case EventType::kNew:
    case EventType::kUpdate:
    case EventType::kEnd: {
        put_object(out, e);
        out += ",\"score\":";
        put_integer(out, e.score);
        out += ",\"top_score\":";
        put_integer(out, e.top_score);
        out += ",\"box\":";
        put_box(out, e.box);
        out += ",\"start\":";
        put_integer(out, e.start);
        out += ",\"end\":";
        // The engine sets the end only for end events; new and update lines print null and leave
        // out duration and first_box.
        if (e.end) {
            put_integer(out, *e.end);
            out += ",\"duration\":";
            // Subtracted as integers, then converted from microseconds to seconds: 1000000 to
            // 3500000 gives 2.5. The difference is unsigned, so the end must not precede the
            // start; the engine ensures this by never moving its time back within a stream.
            put_double(out, static_cast<double>(*e.end - e.start) / 1e6);
            out += ",\"first_box\":";
            put_box(out, e.first_box);
        } else {
            out += "null";
        }
        out += ",\"zones\":";
        put_names(out, e.zones);
        out += ",\"entered_zones\":";
        put_names(out, e.entered_zones);
        out += ",\"loitering\":";
        put_names(out, e.loitering);
        if (e.type == EventType::kEnd) {
            out += ",\"reason\":\"";
            out += reason_name(e.reason);
            out += '"';
        }
        break;
    }
    case EventType::kZone:
        out += ",\"zone\":";
        json::append_string(out, e.zone);
        // Keyed by class name, which the engine's merge keeps unique and sorted. A class that has
        // just left is written with 0, as in {"car":0,"person":2}.
        out += ",\"counts\":{";
        for (std::size_t i = 0; i < e.counts.size(); i++) {
            if (i)
                out += ',';
            json::append_string(out, e.counts[i].name);
            out += ':';
            put_integer(out, e.counts[i].count);
        }
        out += '}';
        break;
    case EventType::kCross:
        out += ",\"line\":";
        json::append_string(out, e.line);
        out += ",\"direction\":\"";
        out += direction_name(e.direction);
        out += '"';
        put_object(out, e);
        // Unlike a zone's counts, the keys here are fixed. The totals are for this class on this
        // line and already include this crossing, so a first one inwards prints in 1, out 0.
        out += ",\"counts\":{\"in\":";
        put_integer(out, e.in);
        out += ",\"out\":";
        put_integer(out, e.out);
        out += '}';
        break;
    }
    out += "}\n";
}

}  // namespace pexor::events
