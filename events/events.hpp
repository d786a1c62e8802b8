// The events engine: from frames to what happened in them. Objects that
// come and go (new, update, end), zones with their occupancy, directed lines
// and their crossings. One engine for every program and the Python binding:
// a program feeds it the frames it has, and writes, publishes or draws the
// events it gives back.
//
// No bus and no clock of its own: time is only the frames' timestamps
// (microseconds), so the same frames and the same configuration always give
// the same events, byte for byte.
//
//   pexor::events::Config config;
//   pexor::events::ConfigError error;
//   if (!pexor::events::read_config(path, &config, &error)) ... describe(error)
//   pexor::events::Engine engine(std::move(config));
//   for each frame:   for (const Event &e : engine.feed(frame)) append_json(out, e);
//   at the end:       for (const Event &e : engine.finish()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.hpp"

namespace pexor::events {

// ---------------------------------------------------------------------------
// The configuration: one JSON file (times in seconds, coordinates as the
// boxes': -1 to 1, y upwards).

struct Point {
    double x = 0, y = 0;
};

struct ClassObjectRule {
    std::string name;  // the class's name as the service's table gives it
    uint32_t min_score = 0;
};

struct ObjectRules {
    uint32_t min_frames = 2;
    uint32_t min_score = 0;
    double end_after = 2.0;     // seconds of frame time unseen
    double update_every = 5.0;  // seconds of frame time
    std::size_t max_objects = 1024;
    std::vector<ClassObjectRule> classes;  // per-class min_score, sorted by name
};

// Which point of a box is tested against zones and lines.
enum class TestPoint {
    kBottom,  // the centre of the lower edge: ((left + right) / 2, bottom)
    kCentre,  // ((left + right) / 2, (top + bottom) / 2)
};

struct Zone {
    std::string name;
    std::vector<Point> points;         // at least 3, a simple polygon
    std::vector<std::string> classes;  // empty: every class
    uint32_t inertia = 3;              // frames inside to be in, outside to be out
    std::optional<double> loitering;   // seconds
    TestPoint point = TestPoint::kBottom;
};

struct Line {
    std::string name;
    Point from, to;
    std::vector<std::string> classes;  // empty: every class
    TestPoint point = TestPoint::kBottom;
};

struct Config {
    ObjectRules objects;
    std::vector<Zone> zones;
    std::vector<Line> lines;
};

struct ConfigError {
    std::string path;
    std::size_t line = 0, column = 0;  // 1-based; 0: the file as a whole
    std::string reason;
};

// "PATH:LINE:COLUMN: REASON" (or "PATH: REASON" for the file as a whole).
std::string describe(const ConfigError &error);

// The largest configuration file read.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Reads the file at `path` (a regular file of at most kMaxConfigBytes).
bool read_config(const std::string &path, Config *config, ConfigError *error);
// The same from text in memory; `path` is only for the messages.
bool parse_config(std::string_view text, const std::string &path, Config *config, ConfigError *error);

// ---------------------------------------------------------------------------
// Events.

enum class EventType { kNew, kUpdate, kEnd, kZone, kCross };
enum class EndReason { kNone, kGone, kClassChanged, kStreamEnded, kEvicted };
enum class Direction { kIn, kOut };

struct Box {
    float left = 0, top = 0, right = 0, bottom = 0;
};

struct ClassCount {
    std::string name;
    uint64_t count = 0;
};

struct Event {
    EventType type = EventType::kNew;
    uint64_t timestamp = 0;  // the frame's

    // Object events (new, update, end) and cross.
    uint64_t start = 0;                  // the object's first frame
    std::optional<uint64_t> end;         // end events only
    int32_t id = -1;
    int32_t det_class = -1;
    std::string name;                    // the class's name
    uint32_t score = 0, top_score = 0;
    Box box;                             // the last seen
    Box first_box;                       // end events
    std::vector<std::string> zones;          // in now
    std::vector<std::string> entered_zones;  // ever entered
    std::vector<std::string> loitering;      // zones it has stayed in longer than their loitering
    EndReason reason = EndReason::kNone;     // end events

    // zone: the zone and the objects in it now, by class name (sorted).
    // cross: the line and the line's counts so far for the class.
    std::string zone;
    std::vector<ClassCount> counts;
    std::string line;
    Direction direction = Direction::kIn;
    uint64_t in = 0, out = 0;
};

// "START-ID": the object event's stable id.
std::string event_id(const Event &event);

// Appends the event's JSON line, newline included (the capture format's
// number rules: exact floats, NaN as the string).
void append_json(std::string &out, const Event &event);

std::string_view type_name(EventType type);        // "new", "update", ...
std::string_view reason_name(EndReason reason);    // "gone", ..., "" for kNone
std::string_view direction_name(Direction direction);  // "in", "out"

// ---------------------------------------------------------------------------
// The engine.

// A line's counts for one class.
struct LineCount {
    std::string name;  // the class's
    uint64_t in = 0, out = 0;
};

class Engine {
public:
    explicit Engine(Config config);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // The events of one frame, in order; valid until the next call. A frame
    // older than the one before counts as at the time of that one.
    std::span<const Event> feed(const capture::Frame &frame);
    // The stream or the capture ended: every live object ends at the last
    // frame's time (stream-ended) and the zones empty. The engine may be fed
    // again (a new subscription); line counts are kept.
    std::span<const Event> finish();

    const Config &config() const;
    // Objects in the zone now, by class name (sorted), and in all.
    std::span<const ClassCount> occupancy(std::size_t zone) const;
    uint64_t occupancy_total(std::size_t zone) const;
    // A line's counts so far, by class name (sorted).
    std::span<const LineCount> crossings(std::size_t line) const;
    std::size_t live_objects() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pexor::events
