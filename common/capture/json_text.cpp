/*
 * Turns arbitrary bytes into a quoted JSON string. put_string() copies runs of unchanged text
 * whole and breaks a run for a quote, a backslash, a control byte or ill-formed UTF-8.
 * append_string() gives it worst-case room at the end of a string, then trims what was not used.
 */
#include "json_text.hpp"

#include "text.hpp"

namespace pexor::capture::json {

char *put_string(char *p, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    std::size_t plain = 0;  // start of the run not yet copied
    std::size_t i = 0;
    auto flush = [&] { p = put(p, text.substr(plain, i - plain)); };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            i++;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = pexor::text::utf8_sequence(text.substr(i));
            if (n != 0) {
                i += n;
                continue;
            }
            flush();
            p = put(p, "\xEF\xBF\xBD");
            // The maximal ill-formed part: the lead byte and whatever
            // continuation bytes it could still take.
            i += pexor::text::utf8_ill_formed(text.substr(i));
            // The next run starts after the replaced bytes, so a later flush() does not copy them.
            plain = i;
            continue;
        }
        flush();
        switch (c) {
        case '"': p = put(p, "\\\""); break;
        case '\\': p = put(p, "\\\\"); break;
        case '\b': p = put(p, "\\b"); break;
        case '\t': p = put(p, "\\t"); break;
        case '\n': p = put(p, "\\n"); break;
        case '\f': p = put(p, "\\f"); break;
        case '\r': p = put(p, "\\r"); break;
        default:
            p = put(p, "\\u00");
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 0xf];
        }
        i++;
        plain = i;
    }
    flush();
    *p++ = '"';
    return p;
}

void append_string(std::string &out, std::string_view text) {
    const std::size_t at = out.size();
    // put_string() checks no bounds, so the room must exist first: 3 bytes of text get 6 * 3 + 2 =
    // 20.
    out.resize(at + escaped_bound(text.size()));
    out.resize(static_cast<std::size_t>(put_string(out.data() + at, text) - out.data()));
}

}  // namespace pexor::capture::json
