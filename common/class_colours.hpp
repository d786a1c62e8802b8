// One colour per class id, the same in every tool: pexor-render draws with
// the RGB value, pexor-top with the nearest of the terminal's colours (the
// 256-colour cube where the terminal has it, else the basic colour named
// here, whose number is curses' COLOR_*).
#pragma once

#include <cstdint>

namespace pexor::common {

struct ClassColour {
    const char *rgb;     // "#rrggbb"
    short basic;         // 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan
};

inline constexpr ClassColour kClassColours[] = {
    {"#e6194b", 1}, {"#3cb44b", 2}, {"#4363d8", 4}, {"#f58231", 3}, {"#911eb4", 5},
    {"#42d4f4", 6}, {"#f032e6", 5}, {"#9a6324", 1}, {"#469990", 6}, {"#000075", 4},
};
inline constexpr int kNumClassColours = sizeof kClassColours / sizeof kClassColours[0];

// For a class id below 0 (none sent).
inline constexpr const char *kNoClassRgb = "#808080";

inline constexpr const ClassColour &class_colour(int32_t det_class) {
    return kClassColours[det_class < 0 ? 0 : det_class % kNumClassColours];
}

// The xterm 256-colour cube's entry nearest to "#rrggbb".
inline int cube_colour(const char *rgb) {
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    auto level = [](int v) {
        static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
        int best = 0;
        for (int i = 1; i < 6; i++)
            if ((v > kLevels[i] ? v - kLevels[i] : kLevels[i] - v) < (v > kLevels[best] ? v - kLevels[best] : kLevels[best] - v))
                best = i;
        return best;
    };
    int channel[3];
    for (int i = 0; i < 3; i++)
        channel[i] = level(hex(rgb[1 + 2 * i]) * 16 + hex(rgb[2 + 2 * i]));
    return 16 + 36 * channel[0] + 6 * channel[1] + channel[2];
}

}  // namespace pexor::common
