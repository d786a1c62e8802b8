#include "sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "common/class_colours.hpp"

namespace pexor::render {

namespace {

constexpr const char *kNoClass = tools::kNoClassRgb;
constexpr const char *kPage = "#ffffff";
constexpr const char *kFrameFill = "#eeeeee";
constexpr const char *kInk = "#333333";

std::string number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.2f", v);
    return text;
}

}  // namespace

std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                out += '?';
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

struct ClassInfo {
    std::string name;
    std::vector<unsigned> counts;  // per frame of the capture
};

std::map<int32_t, ClassInfo> classes_of(const std::vector<capture::Frame> &frames) {
    std::map<int32_t, ClassInfo> classes;
    for (std::size_t i = 0; i < frames.size(); i++)
        for (const auto &d : frames[i].detections) {
            ClassInfo &c = classes[d.det_class];
            if (c.counts.empty()) {
                c.name = d.name;
                c.counts.assign(frames.size(), 0);
            }
            c.counts[i]++;
        }
    return classes;
}

// Finite edges are kept, even far outside the frame: the panel's clip path
// cuts them. An infinite edge is brought just beyond the frame; a box with
// an edge that is not a number has no place and is left out.
bool box_edges(const capture::Detection &d, double *l, double *t, double *r, double *b) {
    const float edges[] = {d.left, d.top, d.right, d.bottom};
    for (float e : edges)
        if (std::isnan(e))
            return false;
    auto limit = [](float v) { return std::clamp(static_cast<double>(v), -2.0, 2.0); };
    *l = std::min(limit(d.left), limit(d.right));
    *r = std::max(limit(d.left), limit(d.right));
    *t = std::max(limit(d.top), limit(d.bottom));
    *b = std::min(limit(d.top), limit(d.bottom));
    return true;
}

void panel(std::string &svg, const capture::Frame &frame, std::size_t index, double x, double y) {
    const double w = Layout::kPanelWidth, h = Layout::kPanelHeight;
    const double fy = y + Layout::kCaption;
    char caption[96];
    snprintf(caption, sizeof caption, "frame %zu   t %llu   %zu objects", index + 1,
             static_cast<unsigned long long>(frame.timestamp), frame.detections.size());
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(y + 13) + "\" class=\"caption\">" + caption + "</text>\n";
    const std::string clip = "f" + std::to_string(index + 1);
    svg += "<clipPath id=\"" + clip + "\"><rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" +
           number(w) + "\" height=\"" + number(h) + "\"/></clipPath>\n";
    svg += "<rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" fill=\"" + kFrameFill + "\" stroke=\"none\"/>\n";
    svg += "<g clip-path=\"url(#" + clip + ")\">\n";
    // -1..1 across, +1 at the top.
    auto px = [&](double v) { return x + (v + 1) / 2 * w; };
    auto py = [&](double v) { return fy + (1 - v) / 2 * h; };
    for (const auto &d : frame.detections) {
        double l, t, r, b;
        if (!box_edges(d, &l, &t, &r, &b))
            continue;
        const std::string colour = class_colour(d.det_class);
        svg += "<rect x=\"" + number(px(l)) + "\" y=\"" + number(py(t)) + "\" width=\"" + number(px(r) - px(l)) +
               "\" height=\"" + number(py(b) - py(t)) + "\" fill=\"none\" stroke=\"" + colour +
               "\" stroke-width=\"2\"/>\n";
        std::string label = d.name;
        if (d.id >= 0)
            label += " #" + std::to_string(d.id);
        svg += "<text x=\"" + number(std::max(px(l), x) + 3) + "\" y=\"" + number(std::max(py(t), fy) + 11) +
               "\" class=\"label\" fill=\"" + colour + "\">" + escaped(label) + "</text>\n";
    }
    svg += "</g>\n";
    svg += "<rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
}

// One lane per class, so that classes with the same counts do not hide each
// other: the count per frame as a step line, scaled to the lane's own peak.
double timeline_height(std::size_t classes) {
    return 24 + Layout::kLaneHeight * static_cast<double>(std::max<std::size_t>(classes, 1));
}

void timeline(std::string &svg, const std::map<int32_t, ClassInfo> &classes, std::size_t frames, double x, double y,
              double width) {
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(y + 12) +
           "\" class=\"caption\">objects per frame and class, frames 1-" + std::to_string(frames) + "</text>\n";
    const double left = x + Layout::kLaneLabel, lane_w = width - Layout::kLaneLabel;
    const double step = lane_w / static_cast<double>(frames);
    double top = y + 24;
    for (const auto &[id, c] : classes) {
        const unsigned peak = std::max(1u, *std::max_element(c.counts.begin(), c.counts.end()));
        const double h = Layout::kLaneHeight - 6;
        const std::string name = c.name.empty() ? "class " + std::to_string(id) : c.name;
        svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + h / 2 + 4) + "\" class=\"label\" fill=\"" +
               class_colour(id) + "\">" + escaped(name) + " (max " + std::to_string(peak) + ")</text>\n";
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(lane_w) +
               "\" height=\"" + number(h) + "\" fill=\"none\" stroke=\"#cccccc\" stroke-width=\"1\"/>\n";
        std::string points;
        for (std::size_t i = 0; i < frames; i++) {
            const double py = top + h - h * c.counts[i] / peak;
            points += number(left + step * static_cast<double>(i)) + "," + number(py) + " " +
                      number(left + step * static_cast<double>(i + 1)) + "," + number(py) + " ";
        }
        svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + class_colour(id) +
               "\" stroke-width=\"1.5\"/>\n";
        top += Layout::kLaneHeight;
    }
}

}  // namespace

std::string class_colour(int32_t det_class) {
    if (det_class < 0)
        return kNoClass;
    return tools::class_colour(det_class).rgb;
}

std::string render_sheet(const std::vector<capture::Frame> &frames, const SheetOptions &options) {
    const auto classes = classes_of(frames);
    const std::size_t panels = options.chosen.size();
    const int columns = static_cast<int>(std::clamp<std::size_t>(panels, 1, Layout::kColumns));
    const std::size_t rows = (panels + columns - 1) / columns;
    const double cell_w = Layout::kPanelWidth + Layout::kGap;
    const double cell_h = Layout::kCaption + Layout::kPanelHeight + Layout::kGap;
    const double width = 2 * Layout::kMargin + columns * cell_w - Layout::kGap;
    const double panels_top = Layout::kMargin + Layout::kHeader;
    const double timeline_top = panels_top + static_cast<double>(std::max<std::size_t>(rows, 1)) * cell_h;
    const double height = timeline_top + (frames.empty() ? 0 : timeline_height(classes.size())) + Layout::kMargin;

    std::string svg;
    if (!options.inline_in_html)
        svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) + "\">\n";
    svg += std::string("<style type=\"text/css\">text{font-family:sans-serif}.title,.caption{fill:") + kInk +
           "}.title{font-size:16px;font-weight:bold}.caption{font-size:12px}.label{font-size:10px}</style>\n";
    svg += std::string("<rect x=\"0\" y=\"0\" width=\"") + number(width) + "\" height=\"" + number(height) +
           "\" fill=\"" + kPage + "\"/>\n";
    svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(Layout::kMargin + 14) + "\" class=\"title\">" +
           escaped(options.title) + ": " + std::to_string(frames.size()) + " frames, " + std::to_string(panels) +
           " shown</text>\n";
    // The legend: every class of the capture in its colour.
    double lx = Layout::kMargin;
    const double ly = Layout::kMargin + 36;
    for (const auto &[id, c] : classes) {
        svg += "<rect x=\"" + number(lx) + "\" y=\"" + number(ly - 9) + "\" width=\"10\" height=\"10\" fill=\"" +
               class_colour(id) + "\"/>\n";
        const std::string name = c.name.empty() ? "class " + std::to_string(id) : c.name;
        svg += "<text x=\"" + number(lx + 14) + "\" y=\"" + number(ly) + "\" class=\"caption\">" + escaped(name) +
               "</text>\n";
        lx += 24 + 7.0 * static_cast<double>(std::min<std::size_t>(name.size(), 24));
    }
    if (panels == 0)
        svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(panels_top + 20) +
               "\" class=\"caption\">no frames</text>\n";
    for (std::size_t p = 0; p < panels; p++) {
        const double x = Layout::kMargin + static_cast<double>(p % columns) * cell_w;
        const double y = panels_top + static_cast<double>(p / columns) * cell_h;
        panel(svg, frames[options.chosen[p]], options.chosen[p], x, y);
    }
    if (!frames.empty())
        timeline(svg, classes, frames.size(), Layout::kMargin, timeline_top, width - 2 * Layout::kMargin);
    svg += "</svg>\n";
    return svg;
}

}  // namespace pexor::render
