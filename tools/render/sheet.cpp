/*
 * Draws a capture as one SVG picture: a title, a class legend, a grid of panels with the detected
 * boxes, a timeline of object counts and, on request, a list of events. It takes two passes over
 * the frames, because the picture's size and lanes are fixed before the first panel is written.
 * Tally::add() counts the first pass, the Sheet constructor turns the tally into a complete
 * layout, and then begin(), add() for each frame in the same order, and end() append the text. The
 * writers only append to the string they are given; what links the frames is kept in seen_,
 * counts_ and the peaks of lanes_.
 */
#include "sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "class_colours.hpp"
#include "text.hpp"

namespace pexor::render {

namespace {

constexpr const char *kNoClass = common::kNoClassRgb;
constexpr const char *kPage = "#ffffff";
constexpr const char *kFrameFill = "#eeeeee";
constexpr const char *kInk = "#333333";

std::string number(double v) {
    // Two decimals are plenty for pixels. Coordinates are clamped before they get here, so they
    // fit the buffer; snprintf would cut a longer number rather than overrun.
    char text[32];
    snprintf(text, sizeof text, "%.2f", v);
    return text;
}

}  // namespace

// Makes text fit for both XML content and quoted attributes, whatever bytes it holds. Input that
// XML cannot carry is replaced, not dropped, so one bad name cannot make the whole picture
// unreadable.
std::string escaped(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    const std::string_view in(s);
    for (std::size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            // The length of the sequence starting here, with 0 taken as malformed. The reads at i
            // + 1 and i + 2 below rely on 3 being returned only when three bytes are left.
            const std::size_t n = text::utf8_sequence(in.substr(i));
            // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
            const bool noncharacter = n == 3 && c == 0xef && static_cast<unsigned char>(in[i + 1]) == 0xbf &&
                                      static_cast<unsigned char>(in[i + 2]) >= 0xbe;
            // A malformed byte becomes one U+FFFD and the scan moves on by that byte alone, so a
            // good character right after it is still found. A noncharacter is well formed and is
            // replaced as a whole, three bytes for one U+FFFD.
            if (n == 0 || noncharacter) {
                out += "\xef\xbf\xbd";
                i += n == 0 ? 1 : n;
            } else {
                out.append(in.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no way to write these control characters, not even as references; only
            // tab, line feed and carriage return are allowed. 0x7f is legal there but is replaced
            // too.
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                out += '?';
            else
                out += static_cast<char>(c);
        }
        i++;
    }
    return out;
}

namespace {

constexpr const char *kOther = "#333333";

// Finite edges are kept, even far outside the frame: the panel's clip path
// cuts them. An infinite edge is brought just beyond the frame; a box with
// an edge that is not a number has no place and is left out.
bool box_edges(const capture::Detection &d, double *l, double *t, double *r, double *b) {
    // This test has to come before the clamp, which passes NaN through; the number would then be
    // printed into the SVG as text.
    const float edges[] = {d.left, d.top, d.right, d.bottom};
    for (float e : edges)
        if (std::isnan(e))
            return false;
    // The frame spans -1 to 1, so 2 lies half a panel outside it. Finite edges beyond that are
    // pulled in as well: 5 becomes 2, which looks the same once clipped. The min and max below
    // also put swapped edges in order, with t the larger because y grows upwards here.
    auto limit = [](float v) { return std::clamp(static_cast<double>(v), -2.0, 2.0); };
    *l = std::min(limit(d.left), limit(d.right));
    *r = std::max(limit(d.left), limit(d.right));
    *t = std::max(limit(d.top), limit(d.bottom));
    *b = std::min(limit(d.top), limit(d.bottom));
    return true;
}

// The zones and lines over the frame area (the boxes come over them): each
// zone's outline and its name at its highest point; each line, with an
// arrow from its middle towards the side an `in` crossing goes to (its
// left-hand side looking from `from` to `to`), labelled "in".
void zones_on_panel(std::string &svg, const events::Config &config, double x, double fy) {
    const double w = Layout::kPanelWidth, h = Layout::kPanelHeight;
    // Unlike a box, a zone or line is not left out for a bad coordinate: an infinite or NaN value
    // is put at 0, the middle of the frame.
    auto limit = [](double v) { return std::isfinite(v) ? std::clamp(v, -2.0, 2.0) : 0.0; };
    auto px = [&](double v) { return x + (limit(v) + 1) / 2 * w; };
    auto py = [&](double v) { return fy + (1 - limit(v)) / 2 * h; };
    for (const events::Zone &zone : config.zones) {
        if (zone.points.empty())
            continue;
        std::string points;
        for (const events::Point &p : zone.points)
            points += number(px(p.x)) + "," + number(py(p.y)) + " ";
        svg += "<polygon points=\"" + points + "\" fill=\"none\" stroke=\"" + kZoneInk + "\" stroke-width=\"2\"/>\n";
    }
    for (const events::Line &line : config.lines) {
        const double x0 = px(line.from.x), y0 = py(line.from.y), x1 = px(line.to.x), y1 = py(line.to.y);
        svg += "<line x1=\"" + number(x0) + "\" y1=\"" + number(y0) + "\" x2=\"" + number(x1) + "\" y2=\"" +
               number(y1) + "\" stroke=\"" + kLineInk + "\" stroke-width=\"2\"/>\n";
        // The left-hand normal on the page, whose y runs downwards.
        const double dx = x1 - x0, dy = y1 - y0, length = std::hypot(dx, dy);
        // Both ends on the same spot give no direction, and the divisions below would be by zero.
        // The line element is already written; only the arrow and its label are skipped.
        if (length <= 0)
            continue;
        // For a line running right, dx > 0 and dy = 0, so the normal is (0, -1), which is up on
        // the page and to the left of the direction of travel.
        const double nx = dy / length, ny = -dx / length;
        const double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
        // The arrowhead starts 6 pixels off the line and ends at 14. Its base reaches 4 pixels to
        // either side along (-ny, nx), which is the direction of the line itself.
        const double tip_x = mx + nx * 14, tip_y = my + ny * 14;
        const double base_x = mx + nx * 6, base_y = my + ny * 6;
        svg += "<polygon points=\"" + number(tip_x) + "," + number(tip_y) + " " + number(base_x - ny * 4) + "," +
               number(base_y + nx * 4) + " " + number(base_x + ny * 4) + "," + number(base_y - nx * 4) +
               "\" fill=\"" + kLineInk + "\"/>\n";
        // The text's anchor is its left end on the baseline, so the shift by -5 and +4 roughly
        // centres the short word on a point 24 pixels along the normal.
        svg += "<text x=\"" + number(mx + nx * 24 - 5) + "\" y=\"" + number(my + ny * 24 + 4) +
               "\" class=\"label\" fill=\"" + kLineInk + "\">in</text>\n";
    }
    // A second pass over the zones, so that the names are painted over the outlines and lines of
    // the first two loops.
    for (const events::Zone &zone : config.zones) {
        if (zone.points.empty())
            continue;
        // Of points equally high the leftmost wins: with (-0.5, 0.8) and (0.5, 0.8) the name goes
        // to the first. The check above matters here, since an empty list would give end(), which
        // must not be dereferenced.
        const auto top = std::max_element(zone.points.begin(), zone.points.end(), [](const auto &a, const auto &b) {
            return a.y < b.y || (a.y == b.y && a.x > b.x);
        });
        // The max() calls hold the name inside the left and top edges when the highest point lies
        // outside the frame.
        svg += "<text x=\"" + number(std::max(px(top->x), x) + 3) + "\" y=\"" + number(std::max(py(top->y), fy) + 11) +
               "\" class=\"label\" fill=\"" + kZoneInk + "\">" + escaped(zone.name) + "</text>\n";
    }
}

// Writes one panel whose caption starts at y and whose frame area starts kCaption below it. index
// counts from 0 while the caption shows it from 1; a null zones draws none.
void panel(std::string &svg, const capture::Frame &frame, uint64_t index, double x, double y,
           const events::Config *zones) {
    const double w = Layout::kPanelWidth, h = Layout::kPanelHeight;
    const double fy = y + Layout::kCaption;
    // Three 20-digit numbers and the fixed words come to 82 characters, so the caption fits. It
    // holds only digits and those words and needs no escaping.
    char caption[96];
    snprintf(caption, sizeof caption, "frame %llu   t %llu   %zu objects", static_cast<unsigned long long>(index + 1),
             static_cast<unsigned long long>(frame.timestamp), frame.detections.size());
    svg += "<text x=\"" + number(x) + "\" y=\"" + number(y + 13) + "\" class=\"caption\">" + caption + "</text>\n";
    // Ids are shared by the whole SVG document, so the frame number keeps each panel's clip path
    // apart from the others.
    const std::string clip = "f" + std::to_string(index + 1);
    svg += "<clipPath id=\"" + clip + "\"><rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" +
           number(w) + "\" height=\"" + number(h) + "\"/></clipPath>\n";
    svg += "<rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" fill=\"" + kFrameFill + "\" stroke=\"none\"/>\n";
    svg += "<g clip-path=\"url(#" + clip + ")\">\n";
    // -1..1 across, +1 at the top.
    auto px = [&](double v) { return x + (v + 1) / 2 * w; };
    // The sign is turned because SVG's y runs downwards: v = 1 gives fy and v = -1 gives fy + h.
    // As box_edges() returns t >= b, the height py(b) - py(t) is not negative.
    auto py = [&](double v) { return fy + (1 - v) / 2 * h; };
    if (zones)
        zones_on_panel(svg, *zones, x, fy);
    for (const auto &d : frame.detections) {
        double l, t, r, b;
        if (!box_edges(d, &l, &t, &r, &b))
            continue;
        const std::string colour = class_colour(d.det_class);
        svg += "<rect x=\"" + number(px(l)) + "\" y=\"" + number(py(t)) + "\" width=\"" + number(px(r) - px(l)) +
               "\" height=\"" + number(py(b) - py(t)) + "\" fill=\"none\" stroke=\"" + colour +
               "\" stroke-width=\"2\"/>\n";
        std::string label = d.name;
        // A negative id means the detection has none to show.
        if (d.id >= 0)
            label += " #" + std::to_string(d.id);
        svg += "<text x=\"" + number(std::max(px(l), x) + 3) + "\" y=\"" + number(std::max(py(t), fy) + 11) +
               "\" class=\"label\" fill=\"" + colour + "\">" + escaped(label) + "</text>\n";
    }
    svg += "</g>\n";
    // Drawn after the group and outside its clip path, so boxes cannot cover the border and its
    // outer half is not cut away.
    svg += "<rect x=\"" + number(x) + "\" y=\"" + number(fy) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"/>\n";
}

// One lane per class, so that classes with the same counts do not hide each
// other: the count per frame as a step line, scaled to the lane's own peak.
double timeline_height(std::size_t lanes) {
    // The 24 is the caption's space and must match the offset at which end() starts the first
    // lane. Frames without a single detection have no lanes but still get the height of one.
    return 24 + Layout::kLaneHeight * static_cast<double>(std::max<std::size_t>(lanes, 1));
}

// The list of events under the sheet: a caption, a line per event and one
// for what is left out.
constexpr double kEventLine = 13;
constexpr std::size_t kEventBytes = 200;  // of a line shown
double events_height(const SheetOptions &options) {
    if (!options.list_events)
        return 0;
    // Must agree with the lines end() writes: "none" takes a line when the list is empty, and the
    // note on left-out events takes one more. Three events with others left out make 4 lines, so
    // 24 + 4 * 13 = 76 pixels.
    const std::size_t lines = std::max<std::size_t>(options.events.size(), 1) + (options.more_events != 0);
    return 24 + kEventLine * static_cast<double>(lines);
}

std::string shown_name(int32_t id, const std::string &name) {
    return name.empty() ? "class " + std::to_string(id) : name;
}

// Characters, for the legend's spacing.
std::size_t characters(const std::string &text) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts once.
    for (unsigned char c : text)
        n += (c & 0xc0) != 0x80;
    return n;
}

}  // namespace

std::string class_colour(int32_t det_class) {
    // Negative classes share one colour and are not passed to the lookup.
    if (det_class < 0)
        return kNoClass;
    return common::class_colour(det_class).rgb;
}

// The first pass: it must see the same frames that Sheet::add() will get later, as the layout
// rests on these counts.
void Tally::add(const capture::Frame &frame) {
    frames_++;
    for (const auto &d : frame.detections) {
        auto it = classes_.find(d.det_class);
        if (it == classes_.end()) {
            // Bounds the map however many different ids a capture holds. Classes already in it go
            // on being counted; for the rest only the number of detections is kept, not of
            // classes. The name stored is the one from the class's first detection.
            if (classes_.size() >= kTrackedClasses) {
                untracked_++;
                continue;
            }
            it = classes_.emplace(d.det_class, Class{d.det_class, std::string(text::cut(d.name, kNameBytes)), 0}).first;
        }
        it->second.detections++;
    }
}

// Chooses by count but returns in id order, so legend and lanes stay in a steady order. With
// counts 10 for class 5, and 7 each for classes 2 and 9, n = 2 keeps 5 and 2 (the lower id wins
// the tie) and returns 2, 5.
std::vector<Tally::Class> Tally::most_frequent(std::size_t n) const {
    std::vector<Class> all;
    all.reserve(classes_.size());
    for (const auto &[id, c] : classes_)
        all.push_back(c);
    const auto more_frequent = [](const Class &a, const Class &b) {
        return a.detections != b.detections ? a.detections > b.detections : a.id < b.id;
    };
    // nth_element puts the n best in front without sorting the rest. The tie on id makes the
    // choice independent of the order in the map.
    if (all.size() > n) {
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), more_frequent);
        all.resize(n);
    }
    std::sort(all.begin(), all.end(), [](const Class &a, const Class &b) { return a.id < b.id; });
    return all;
}

Sheet::Sheet(const SheetOptions &options, const Tally &tally)
    : options_(options), frames_(tally.frames()), distinct_(tally.classes()) {
    // Counted, not stepped through: a step near 2^64 must not wrap.
    const uint64_t last = std::min(options_.last, frames_);
    // Frame numbers count from 1, and every must be at least 1. For first 2, last 10 and every 3
    // this is 8 / 3 + 1 = 3 panels, frames 2, 5 and 8. add() picks frames by the same rule, so
    // both must change together.
    panels_ = options_.first > last ? 0 : (last - options_.first) / options_.every + 1;

    legend_ = tally.most_frequent(kLegendClasses);
    // With more classes than lanes, one lane is given up to hold all the others together.
    const std::vector<Tally::Class> laned = tally.most_frequent(distinct_ > kLanes ? kLanes - 1 : kLanes);
    for (const auto &c : laned) {
        lane_of_[c.id] = lanes_.size();
        lanes_.push_back({c.id, c.name, {}});
    }
    // This lane must stay last: add() reaches it through counts_.back() and end() knows it by its
    // position. "more than" is written when the tally did not track every class, as the number is
    // then only a lower bound.
    if (distinct_ > laned.size()) {
        other_lane_ = true;
        lanes_.push_back({-1,
                          "other (" + std::string(tally.all_tracked() ? "" : "more than ") +
                              std::to_string(distinct_ - laned.size()) + " classes)",
                          {}});
    }
    // Rounded up, so the timeline has at most kTimelinePoints steps however long the capture is.
    // If that limit were 1000, 2500 frames would give 3 frames per step and 834 steps. An empty
    // capture gets 1 here, to divide by, and no steps.
    per_step_ = std::max<uint64_t>(1, (frames_ + kTimelinePoints - 1) / kTimelinePoints);
    const uint64_t steps = (frames_ + per_step_ - 1) / per_step_;
    for (Lane &lane : lanes_)
        lane.peaks.assign(steps, 0);
    counts_.assign(lanes_.size(), 0);

    // Fewer panels than kColumns make a narrower sheet; no panels still leave one column of width.
    columns_ = static_cast<int>(std::clamp<uint64_t>(panels_, 1, Layout::kColumns));
    const double cell_w = Layout::kPanelWidth + Layout::kGap;
    const double cell_h = Layout::kCaption + Layout::kPanelHeight + Layout::kGap;
    // Each cell carries a gap, but the last column needs none, so one is taken off.
    width_ = 2 * Layout::kMargin + columns_ * cell_w - Layout::kGap;
    // The legend in rows as wide as the sheet, then what it leaves out.
    for (const auto &c : legend_)
        legend_text_.push_back(shown_name(c.id, c.name));
    if (distinct_ > legend_.size())
        legend_text_.push_back("and " + std::string(tally.all_tracked() ? "" : "more than ") +
                               std::to_string(distinct_ - legend_.size()) + " less frequent classes");
    double lx = Layout::kMargin, ly = Layout::kMargin + 36;
    for (const auto &text : legend_text_) {
        // An estimate of 7 pixels a character, as no font is measured, with at most 24 characters
        // reserved.
        const double chars = 7.0 * static_cast<double>(std::min<std::size_t>(characters(text), 24));
        // An entry that would pass the right margin starts a new row, unless it is already first
        // in its row; without that test, one too wide for any row would leave an empty row before
        // it. The 14 is the room for the colour square.
        if (lx > Layout::kMargin && lx + 14 + chars > width_ - Layout::kMargin) {
            lx = Layout::kMargin;
            ly += Layout::kLegendRow;
        }
        legend_x_.push_back(lx);
        legend_y_.push_back(ly);
        lx += 24 + chars;
    }
    // ly is now the baseline of the last legend row. With one row this is kMargin + kHeader, and
    // each further row pushes the panels down by kLegendRow.
    panels_top_ = ly - 36 + Layout::kHeader;
    const uint64_t rows = (panels_ + columns_ - 1) / columns_;
    const double timeline = frames_ == 0 ? 0 : timeline_height(lanes_.size());
    const double below = timeline + events_height(options_) + Layout::kMargin;
    // At least one row is reserved, which is where begin() writes "no frames".
    timeline_top_ = panels_top_ + static_cast<double>(std::max<uint64_t>(rows, 1)) * cell_h;
    height_ = timeline_top_ + below;
    events_top_ = timeline_top_ + timeline;
    // Fewer than kColumns panels are one row, which always fits.
    const double room = Layout::kMaxPixels - panels_top_ - below;
    // The whole rows that fit in the remaining height, times the columns: room for 3.4 rows counts
    // as 3. A negative room is raised to 0 before the cast, which is undefined for negative
    // values, and one row is always granted. add() does not check this limit.
    max_panels_ = std::max<uint64_t>(1, static_cast<uint64_t>(std::max(0.0, std::floor(room / cell_h)))) *
                  static_cast<uint64_t>(columns_);
}

// Writes all that stands above the panels. It can give the final height at once because the
// constructor has already worked it out.
void Sheet::begin(std::string &svg) const {
    // An XML declaration may stand only at the very start of a document, so it is left out when
    // the SVG goes inside an HTML page.
    if (!options_.inline_in_html)
        svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(width_) + "\" height=\"" +
           number(height_) + "\" viewBox=\"0 0 " + number(width_) + " " + number(height_) + "\">\n";
    svg += std::string("<style type=\"text/css\">text{font-family:sans-serif}.title,.caption{fill:") + kInk +
           "}.title{font-size:16px;font-weight:bold}.caption{font-size:12px}.label{font-size:10px}" +
           (options_.list_events ? std::string(".event{font-size:10px;font-family:monospace;fill:") + kInk + "}" : "") +
           "</style>\n";
    svg += std::string("<rect x=\"0\" y=\"0\" width=\"") + number(width_) + "\" height=\"" + number(height_) +
           "\" fill=\"" + kPage + "\"/>\n";
    svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(Layout::kMargin + 14) + "\" class=\"title\">" +
           escaped(options_.title) + ": " + std::to_string(frames_) + " frames, " + std::to_string(panels_) +
           " shown</text>\n";
    // The legend: the most frequent classes of the capture in their colours.
    for (std::size_t i = 0; i < legend_text_.size(); i++) {
        const double lx = legend_x_[i], ly = legend_y_[i];
        double text_x = lx + 14;
        // The texts run parallel to legend_, except for a possible last one about the classes left
        // out. That one has no colour, so it gets no square and starts at the left of its place.
        if (i < legend_.size())
            svg += "<rect x=\"" + number(lx) + "\" y=\"" + number(ly - 9) +
                   "\" width=\"10\" height=\"10\" fill=\"" + class_colour(legend_[i].id) + "\"/>\n";
        else
            text_x = lx;
        svg += "<text x=\"" + number(text_x) + "\" y=\"" + number(ly) + "\" class=\"caption\">" +
               escaped(legend_text_[i]) + "</text>\n";
    }
    if (panels_ == 0)
        svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(panels_top_ + 20) +
               "\" class=\"caption\">no frames</text>\n";
}

// Takes every frame in capture order, not just those to be shown: the position comes from seen_,
// and the timeline needs the counts of all of them.
void Sheet::add(std::string &svg, const capture::Frame &frame) {
    const uint64_t index = seen_++;
    // A frame beyond those tallied has no place in the layout, and its step could lie past the end
    // of peaks.
    if (index >= frames_)
        return;
    const uint64_t n = index + 1;
    if (n >= options_.first && n <= options_.last && (n - options_.first) % options_.every == 0) {
        // The panel's place in the grid, filled row by row. With first 2 and every 3, frame 8 is p
        // = 2; on two columns that is the first column of the second row.
        const uint64_t p = (n - options_.first) / options_.every;
        const double cell_w = Layout::kPanelWidth + Layout::kGap;
        const double cell_h = Layout::kCaption + Layout::kPanelHeight + Layout::kGap;
        const double x = Layout::kMargin + static_cast<double>(p % columns_) * cell_w;
        const double y = panels_top_ + static_cast<double>(p / columns_) * cell_h;
        panel(svg, frame, index, x, y, options_.zones);
    }
    // counts_ is reused from frame to frame to save allocations, so the last frame's counts must
    // go first.
    std::fill(counts_.begin(), counts_.end(), 0);
    for (const auto &d : frame.detections) {
        const auto it = lane_of_.find(d.det_class);
        if (it != lane_of_.end())
            counts_[it->second]++;
        else if (other_lane_)
            counts_.back()++;
    }
    // A step keeps the highest count of its frames, not a sum or mean, so a burst in a single
    // frame still shows in a long capture.
    const uint64_t step = index / per_step_;
    for (std::size_t l = 0; l < lanes_.size(); l++)
        lanes_[l].peaks[step] = std::max(lanes_[l].peaks[step], counts_[l]);
}

void Sheet::end(std::string &svg) const {
    // Without frames the constructor reserved no height for the timeline, and the division by
    // frames_ below would be by zero.
    if (frames_ != 0) {
        const double x = Layout::kMargin, y = timeline_top_, width = width_ - 2 * Layout::kMargin;
        svg += "<text x=\"" + number(x) + "\" y=\"" + number(y + 12) +
               "\" class=\"caption\">objects per frame and class, frames 1-" + std::to_string(frames_) + "</text>\n";
        const double left = x + Layout::kLaneLabel, lane_w = width - Layout::kLaneLabel;
        const double step = lane_w / static_cast<double>(frames_);
        double top = y + 24;
        for (std::size_t l = 0; l < lanes_.size(); l++) {
            const Lane &lane = lanes_[l];
            // Told by position and not by the lane's id of -1, since a detection's own class may
            // be negative too.
            const bool other = other_lane_ && l + 1 == lanes_.size();
            const std::string colour = other ? kOther : class_colour(lane.id);
            // At least 1, because a lane's peak is a divisor below.
            const unsigned peak = std::max(1u, *std::max_element(lane.peaks.begin(), lane.peaks.end()));
            const double h = Layout::kLaneHeight - 6;
            const std::string name = other ? lane.name : shown_name(lane.id, lane.name);
            svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + h / 2 + 4) + "\" class=\"label\" fill=\"" +
                   colour + "\">" + escaped(name) + " (max " + std::to_string(peak) + ")</text>\n";
            svg += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" + number(lane_w) +
                   "\" height=\"" + number(h) + "\" fill=\"none\" stroke=\"#cccccc\" stroke-width=\"1\"/>\n";
            std::string points;
            for (std::size_t i = 0; i < lane.peaks.size(); i++) {
                // The lane's peak touches its top and 0 lies on its bottom. With h = 20 and a peak
                // of 4, a count of 2 is drawn 10 pixels below the top.
                const double py = top + h - h * lane.peaks[i] / peak;
                // Two points at the same height for each step draw it flat, and the polyline joins
                // neighbours with an upright. The last step may be shorter: 10 frames at 3 per
                // step end with one from 9 to 10.
                const uint64_t from = i * per_step_, to = std::min<uint64_t>(from + per_step_, frames_);
                points += number(left + step * static_cast<double>(from)) + "," + number(py) + " " +
                          number(left + step * static_cast<double>(to)) + "," + number(py) + " ";
            }
            svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour +
                   "\" stroke-width=\"1.5\"/>\n";
            top += Layout::kLaneHeight;
        }
    }
    if (options_.list_events) {
        double y = events_top_ + 12;
        svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(y) + "\" class=\"caption\">events (" +
               std::to_string(options_.events.size() + options_.more_events) + ")</text>\n";
        y += 6;
        // Moves down first and then writes, so y is always the last baseline used. The text is cut
        // before it is escaped; the other way round, the cut could split an entity such as &amp;.
        auto line = [&](const std::string &text) {
            y += kEventLine;
            svg += "<text x=\"" + number(Layout::kMargin) + "\" y=\"" + number(y) + "\" class=\"event\">" +
                   escaped(std::string(text::cut(text, kEventBytes))) + "</text>\n";
        };
        for (const std::string &text : options_.events)
            line(text);
        if (options_.events.empty())
            line("none");
        if (options_.more_events != 0)
            line("... and " + std::to_string(options_.more_events) + " more");
    }
    svg += "</svg>\n";
}

// Gives plain, unescaped text. Sheet::end() escapes the lines it lists, so doing it here too would
// show the entities themselves.
std::string event_line(const events::Event &e) {
    std::string line = "t " + std::to_string(e.timestamp) + "  " + std::string(events::type_name(e.type)) + "  ";
    auto object = [&e] { return e.name + (e.id >= 0 ? " #" + std::to_string(e.id) : std::string()); };
    auto names = [](const std::vector<std::string> &list) {
        std::string joined;
        for (const auto &name : list)
            joined += (joined.empty() ? "" : ", ") + name;
        return joined;
    };
    switch (e.type) {
    case events::EventType::kNew:
    case events::EventType::kUpdate:
        line += object();
        if (!e.zones.empty())
            line += "  in " + names(e.zones);
        break;
    case events::EventType::kEnd: {
        char seconds[48];
        // Times are in microseconds: a start of 1000000 and an end of 3500000 read "2.5 s".
        // Without an end time the event's own timestamp stands in.
        snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(e.end.value_or(e.timestamp) - e.start) / 1e6);
        line += object() + "  " + std::string(events::reason_name(e.reason)) + " after " + seconds;
        if (!e.entered_zones.empty())
            line += ", entered " + names(e.entered_zones);
        break;
    }
    case events::EventType::kZone: {
        // Each count brings its own leading space, and a comma goes before all but the first, as
        // in "yard: person 2, car 1". Without counts the line reads "yard: empty".
        line += e.zone + ":";
        bool any = false;
        for (const auto &count : e.counts) {
            line += std::string(any ? "," : "") + " " + count.name + " " + std::to_string(count.count);
            any = true;
        }
        if (!any)
            line += " empty";
        break;
    }
    case events::EventType::kCross:
        // Both totals are printed as the event carries them; nothing is added up here.
        line += e.line + " " + std::string(events::direction_name(e.direction)) + "  " + object() + "  (in " +
                std::to_string(e.in) + ", out " + std::to_string(e.out) + ")";
        break;
    }
    return line;
}

}  // namespace pexor::render
