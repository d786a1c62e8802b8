// The contact sheet of a capture: one panel per chosen frame, then a
// timeline of the count per class over the whole capture, as SVG 1.1.
//
// It is drawn from two passes over the capture, so that nothing grows with
// the number of frames but the panels asked for, which go straight out:
//
//   Tally tally;                       // first pass: every frame
//   tally.add(frame) ...
//   Sheet sheet(options, tally);
//   sheet.begin(out);                  // second pass: the same frames
//   sheet.add(out, frame) ...
//   sheet.end(out);
//
// The per-class part is bounded whatever the capture holds: the timeline
// has a lane for each of the kLanes most frequent classes and one "other"
// lane for the rest, the legend names the kLegendClasses most frequent, at
// most kTimelinePoints steps are drawn per lane (a step then shows the
// highest count of the frames it covers), and classes seen after
// kTrackedClasses distinct ones are counted as "other" only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/capture.hpp"
#include "events.hpp"

namespace pexor::render {

struct SheetOptions {
    std::string title;            // shown at the top, usually the capture's file name
    bool inline_in_html = false;  // leave out the XML declaration
    // The frames that get a panel: from `first` to `last` (1-based,
    // inclusive), every `every`-th.
    uint64_t first = 1, last = UINT64_MAX, every = 1;
    // Drawn on every panel when set: each zone's outline and name, each
    // line with its in side marked. Must outlive the sheet.
    const events::Config *zones = nullptr;
    // Listed under the sheet when `list_events`: the lines of the capture's
    // first events (event_line()), and how many more there were.
    bool list_events = false;
    std::vector<std::string> events;
    uint64_t more_events = 0;
};

// The events a sheet lists at most.
constexpr std::size_t kEventLines = 100;
// Zones' and lines' ink, apart from every class's colour.
inline constexpr const char *kZoneInk = "#c8a000";
inline constexpr const char *kLineInk = "#d00000";

// An event as one line of the sheet's list: its timestamp, its type, and
// what it is about (not escaped: the sheet escapes it).
std::string event_line(const events::Event &event);

// Geometry, fixed so that a reader (or a test) can find a box on the sheet.
struct Layout {
    static constexpr double kMargin = 16;
    static constexpr double kHeader = 56;      // title and the legend's first row
    static constexpr double kLegendRow = 16;   // each further row of the legend
    static constexpr double kPanelWidth = 320;  // the frame area of one panel
    static constexpr double kPanelHeight = 180;
    static constexpr double kCaption = 18;      // above each frame area
    static constexpr double kGap = 16;
    static constexpr int kColumns = 4;
    static constexpr double kLaneHeight = 28;   // per class in the timeline
    static constexpr double kLaneLabel = 130;
    // The tallest (and widest) image rsvg-convert draws: a sheet stays
    // within it (Sheet::max_panels()).
    static constexpr double kMaxPixels = 32767;
};

constexpr std::size_t kLanes = 16;
constexpr std::size_t kLegendClasses = 64;
constexpr std::size_t kTimelinePoints = 2000;
constexpr std::size_t kTrackedClasses = 4096;
constexpr std::size_t kNameBytes = 256;  // of a class name kept for the sheet

// Text and attribute values: the five XML specials escaped, characters that
// XML 1.0 does not allow made visible: control characters as '?', bytes
// that are not UTF-8 and U+FFFE and U+FFFF as U+FFFD.
std::string escaped(const std::string &s);

// The colour of a class as "#rrggbb"; one per class id, grey for none.
std::string class_colour(int32_t det_class);

// What the first pass keeps: the number of frames and a count per class.
class Tally {
public:
    void add(const capture::Frame &frame);
    uint64_t frames() const { return frames_; }

    struct Class {
        int32_t id = 0;
        std::string name;  // the first one seen, cut to kNameBytes
        uint64_t detections = 0;
    };
    // The `n` most frequent classes (ties: the lower id), in id order.
    std::vector<Class> most_frequent(std::size_t n) const;
    std::size_t classes() const { return classes_.size() + (untracked_ ? 1 : 0); }
    // False when some classes were counted as "other" only.
    bool all_tracked() const { return untracked_ == 0; }

private:
    uint64_t frames_ = 0;
    std::unordered_map<int32_t, Class> classes_;
    uint64_t untracked_ = 0;  // detections of classes beyond kTrackedClasses
};

class Sheet {
public:
    Sheet(const SheetOptions &options, const Tally &tally);

    // The panels the options choose from the tally's frames.
    uint64_t panels() const { return panels_; }
    // The most panels a sheet of this legend and timeline holds within
    // Layout::kMaxPixels; a sheet of more is drawn all the same.
    uint64_t max_panels() const { return max_panels_; }

    // Each appends to `out`, which the caller empties as it writes it out.
    void begin(std::string &out) const;
    void add(std::string &out, const capture::Frame &frame);  // every frame, in the first pass's order
    void end(std::string &out) const;

private:
    struct Lane {
        int32_t id;
        std::string name;
        std::vector<unsigned> peaks;  // the highest count per step
    };

    SheetOptions options_;
    uint64_t frames_;
    uint64_t panels_;
    uint64_t max_panels_ = 0;
    std::size_t distinct_;
    std::vector<Tally::Class> legend_;
    std::vector<std::string> legend_text_;  // legend_'s names, then what is left out
    std::vector<Lane> lanes_;  // the last one "other" when there are more classes than lanes
    std::unordered_map<int32_t, std::size_t> lane_of_;
    bool other_lane_ = false;
    uint64_t per_step_ = 1;  // frames per step of the timeline
    int columns_;
    double width_, height_, panels_top_, timeline_top_, events_top_;
    std::vector<double> legend_x_, legend_y_;
    uint64_t seen_ = 0;  // frames given to add()
    std::vector<unsigned> counts_;  // of the frame in add(), per lane
};

}  // namespace pexor::render
