// The contact sheet of a capture: one panel per chosen frame, then a
// timeline of the count per class over the whole capture, as SVG 1.1.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace pexor::render {

struct SheetOptions {
    std::string title;                // shown at the top, usually the capture's file name
    std::vector<std::size_t> chosen;  // 0-based indices of the frames that get a panel
    bool inline_in_html = false;      // leave out the XML declaration
};

// Geometry, fixed so that a reader (or a test) can find a box on the sheet.
struct Layout {
    static constexpr double kMargin = 16;
    static constexpr double kHeader = 56;      // title and legend
    static constexpr double kPanelWidth = 320;  // the frame area of one panel
    static constexpr double kPanelHeight = 180;
    static constexpr double kCaption = 18;      // above each frame area
    static constexpr double kGap = 16;
    static constexpr int kColumns = 4;
    static constexpr double kLaneHeight = 28;   // per class in the timeline
    static constexpr double kLaneLabel = 130;
};

// Text and attribute values: the five XML specials escaped, and characters
// that XML 1.0 does not allow (control characters from a class name) made
// visible as '?'.
std::string escaped(const std::string &s);

// The colour of a class as "#rrggbb"; one per class id, grey for none.
std::string class_colour(int32_t det_class);

std::string render_sheet(const std::vector<capture::Frame> &frames, const SheetOptions &options);

}  // namespace pexor::render
