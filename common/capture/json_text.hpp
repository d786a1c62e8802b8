// How the capture format writes JSON's strings, its floats and its three
// names for the floats plain JSON lacks; the writer, the reader's messages
// and the events' writer (events/) share them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace pexor::capture::json {

// The writer fills a buffer through a pointer: the bytes a detection can
// take are known before it is written, and a string's append per piece cost
// more than the pieces themselves.
template <std::size_t N>
inline char *put(char *p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

inline char *put(char *p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// Plain JSON has no NaN or infinities; these strings are the usual stand-ins.
constexpr std::string_view kNaN = "NaN", kInfinity = "Infinity", kMinusInfinity = "-Infinity";

// The most put_float() and put_double() write ("-1.17549435e-38",
// "-2.2250738585072014e-308"), with room to spare.
constexpr std::size_t kFloatBytes = 32;

// A float as the capture format writes an edge: the shortest decimal that
// reads back to the same value, -0 included; NaN and the infinities as
// their strings. At most kFloatBytes.
inline char *put_float(char *p, float value) {
    if (std::isnan(value) || std::isinf(value)) {
        *p++ = '"';
        p = put(p, std::isnan(value) ? kNaN : value > 0 ? kInfinity : kMinusInfinity);
        *p++ = '"';
        return p;
    }
    return std::to_chars(p, p + kFloatBytes, value).ptr;
}

// The same rules for a double.
inline char *put_double(char *p, double value) {
    if (std::isnan(value) || std::isinf(value)) {
        *p++ = '"';
        p = put(p, std::isnan(value) ? kNaN : value > 0 ? kInfinity : kMinusInfinity);
        *p++ = '"';
        return p;
    }
    return std::to_chars(p, p + kFloatBytes, value).ptr;
}

// The most an escaped name takes: \u00XX for each byte, and the quotes.
constexpr std::size_t escaped_bound(std::size_t bytes) { return 6 * bytes + 2; }

// Names come from the service and may hold any bytes; the writer escapes
// what JSON needs and replaces each maximal ill-formed part with U+FFFD, as
// nlohmann's dump with error_handler_t::replace does (captures written
// before stay byte-identical). Written directly: a JSON value per name only
// to escape it cost a fifth of pexor-dump's time. At most
// escaped_bound(text.size()) bytes.
char *put_string(char *p, std::string_view text);

// put_string() at the end of `out`.
void append_string(std::string &out, std::string_view text);

}  // namespace pexor::capture::json
