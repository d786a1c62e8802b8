// Text from outside (names from the service, values on a command line, lines
// of a capture) read as UTF-8 and cut short for a message. Header only and
// free of allocation, for every program and module alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace pexor::text {

namespace detail {

// How many bytes from the start of `text` (not empty) follow the
// well-formed UTF-8 byte sequences (Unicode's table of them); `complete`
// tells whether they make a whole character. At least 1.
inline std::size_t utf8_prefix(std::string_view text, bool *complete) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    *complete = true;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        *complete = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; i++) {
        const bool fits = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xbf);
        if (!fits) {
            *complete = false;
            return i;
        }
    }
    return length;
}

}  // namespace detail

// The length of the well-formed UTF-8 sequence at the start of `text`
// (1 to 4), or 0 when it does not start with one.
inline std::size_t utf8_sequence(std::string_view text) {
    if (text.empty())
        return 0;
    bool complete = false;
    const std::size_t n = detail::utf8_prefix(text, &complete);
    return complete ? n : 0;
}

// Where utf8_sequence() finds none: the length of the maximal ill-formed
// part at the start of `text` (not empty), the lead byte and whatever
// continuation bytes it could still take, which a replacement character
// stands for.
inline std::size_t utf8_ill_formed(std::string_view text) {
    bool complete = false;
    return detail::utf8_prefix(text, &complete);
}

// The longest prefix of `text` of at most `bytes` that does not end inside a
// UTF-8 sequence: a cut never splits a character.
inline std::string_view cut(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        end--;
    return text.substr(0, end);
}

// How much of outside text a message echoes: enough to recognise it, short
// enough that a 10,000-byte value still gives one line.
constexpr std::size_t kEchoBytes = 40;

// The echo of `text`: its prefix cut() to kEchoBytes (a view into `text`,
// which must outlive it); `cut_short` says whether anything was left out,
// which the message then says.
struct Echo {
    std::string_view shown;
    bool cut_short = false;
};

inline Echo echo(std::string_view text) {
    const std::string_view shown = cut(text, kEchoBytes);
    return {shown, shown.size() < text.size()};
}

}  // namespace pexor::text
