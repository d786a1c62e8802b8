// Text from the service (class names) and from the library, made fit for a
// cell grid: measured, cut and padded by display width in the current
// locale, with what a terminal would not show as itself (controls, bidi
// overrides, bytes the locale cannot decode) spelled out.
#pragma once

#include <string>

namespace pexor::top {

// `text` with every control character, bidirectional control and
// undecodable byte replaced by a visible escape: \xNN for a byte or a code
// point below U+0100, \uXXXX above (U+202E shows as \u202e).
std::string visible(const std::string &text);

// The display width of `text` (which visible() has made printable).
int cells(const std::string &text);

// visible(text) cut to at most `width` cells, never inside a character,
// then padded with spaces to exactly `width` when `pad` is set.
std::string fit(const std::string &text, int width, bool pad = true);

}  // namespace pexor::top
