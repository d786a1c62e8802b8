/*
 * Walks text one character at a time, decoding it in the current locale, so the program's
 * setlocale() call has to come first. Each printable character or escape goes to a callback with
 * its display width. Joining the pieces, adding up the widths and cutting to a limit all use this
 * one walk, so they agree on what is shown and how wide it is.
 */
#include "cells.hpp"

#include <cstdio>
#include <cwchar>

namespace pexor::top {

namespace {

// Characters that reorder what follows them: shown, never obeyed.
bool bidi_control(wchar_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void escape(std::string &out, unsigned long value) {
    char text[16];
    snprintf(text, sizeof text, value < 0x100 ? "\\x%02lx" : "\\u%04lx", value);
    out += text;
}

// Calls take(bytes, width) for each printable character of `text` and
// each escape, in order.
template <class Take>
void each_piece(const std::string &text, Take &&take) {
    std::mbstate_t state{};
    std::size_t at = 0;
    while (at < text.size()) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            std::string piece;
            escape(piece, static_cast<unsigned char>(text[at]));
            take(piece, static_cast<int>(piece.size()));
            // A failed conversion can leave half a character in the state, so it is cleared before
            // decoding restarts one byte further on.
            state = std::mbstate_t{};
            at++;
            continue;
        }
        const std::size_t length = n == 0 ? 1 : n;  // an embedded NUL
        // wcwidth() gives 0 for NUL, which would let it through raw; -1 sends it to the escape, as
        // \x00.
        const int width = c == 0 ? -1 : wcwidth(c);
        if (width < 0 || bidi_control(c)) {
            std::string piece;
            escape(piece, static_cast<unsigned long>(c));
            take(piece, static_cast<int>(piece.size()));
        } else {
            take(text.substr(at, length), width);
        }
        at += length;
    }
}

}  // namespace

std::string visible(const std::string &text) {
    std::string out;
    each_piece(text, [&](const std::string &piece, int) { out += piece; });
    return out;
}

int cells(const std::string &text) {
    int total = 0;
    each_piece(text, [&](const std::string &, int width) { total += width; });
    return total;
}

std::string fit(const std::string &text, int width, bool pad) {
    std::string out;
    int used = 0;
    bool full = false;
    each_piece(text, [&](const std::string &piece, int w) {
        if (full)
            return;
        if (used + w > width) {
            // Stays set, so a narrow character after a wide one that did not fit is dropped too.
            // With width 3 and two two-cell characters, one is kept and one space pads it.
            full = true;
            return;
        }
        out += piece;
        used += w;
    });
    if (pad && used < width)
        out.append(static_cast<std::size_t>(width - used), ' ');
    return out;
}

}  // namespace pexor::top
