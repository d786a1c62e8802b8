// The engine: tracks by the service's object id, zones and lines on each
// sighting, and the frame's events in a fixed order:
//
//   1. ends of objects gone (unseen longer than end_after), oldest first
//      (by start, then id);
//   2. per detection, in the frame's order: the end of the object whose id
//      changed class, or the one evicted for room, then the detection's own
//      new or update;
//   3. zone events, in the configuration's order of zones;
//   4. cross events, by line in the configuration's order, then in the
//      frame's order of detections.
//
// Storage is kept from frame to frame (tracks, events, scratch counts), so
// that a frame of objects already known allocates nothing. Tracks stay in
// their slots and are chained from the least recently seen to the most, so
// that the ends of objects gone and the choice of one to evict look only at
// the front of the chain, whatever max_objects is.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "events.hpp"
#include "geometry.hpp"
#include "text.hpp"

namespace pexor::events {

namespace {

uint64_t microseconds(double seconds) {
    if (!(seconds > 0))
        return 0;
    const double us = std::round(seconds * 1e6);
    return us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us);
}

using geometry::cross;
using geometry::segments_meet;
using geometry::sign;
using geometry::within;
using P = Point;

// A box's two tested points, worked out once per sighting.
struct Tested {
    P bottom, centre;
    explicit Tested(const Box &b) {
        const double x = (static_cast<double>(b.left) + b.right) / 2;
        bottom = {x, b.bottom};
        centre = {x, (static_cast<double>(b.top) + b.bottom) / 2};
    }
    P of(TestPoint which) const { return which == TestPoint::kBottom ? bottom : centre; }
};

bool allows(const std::vector<std::string> &classes, const std::string &name) {
    return classes.empty() || std::find(classes.begin(), classes.end(), name) != classes.end();
}

struct ZoneShape {
    std::vector<P> points;
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    uint64_t loitering_us = 0;  // 0: none

    // Points on an edge (corners included) are inside; elsewhere the
    // crossing rule decides: edges that cross the ray from p to the right,
    // each counted upwards from its lower end, not at its upper one.
    bool contains(P p) const {
        if (!(p.x >= min_x && p.x <= max_x && p.y >= min_y && p.y <= max_y))
            return false;
        bool inside = false;
        const std::size_t n = points.size();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const P a = points[j], b = points[i];
            if (p.y < std::min(a.y, b.y) || p.y > std::max(a.y, b.y))
                continue;
            const double side = cross(a, b, p);
            if (side == 0 && within(a, b, p))
                return true;
            if ((a.y <= p.y && p.y < b.y && side > 0) || (b.y <= p.y && p.y < a.y && side < 0))
                inside = !inside;
        }
        return inside;
    }
};

struct ZoneTrack {
    bool counts = false;  // the zone counts the track's class
    bool in = false;
    uint32_t run = 0;  // consecutive sightings on the other side
    bool entered = false;
    bool loitering = false;
    uint64_t in_since = 0;
};

struct LineTrack {
    bool counts = false;  // the line counts the track's class
    int side = 0;  // the last strict side: 1 left, -1 right, 0 none yet
    bool has_point = false;
    P last{0, 0};
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The most class names a line keeps counts for: far beyond any service's
// table, and a bound on what a capture of made-up names can make it hold.
constexpr std::size_t kMaxLineClasses = 1024;

// Whether `name` is already as the JSON lines write it (well-formed UTF-8).
bool written_as_is(const std::string &name) {
    for (std::size_t i = 0; i < name.size();) {
        if (static_cast<unsigned char>(name[i]) < 0x80) {
            i++;
            continue;
        }
        const std::size_t n = text::utf8_sequence(std::string_view(name).substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// `name` as the JSON lines write it: each ill-formed part one U+FFFD, so
// that names which print the same are the same name.
void write_as_written(const std::string &name, std::string *out) {
    out->clear();
    const std::string_view all(name);
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t n = static_cast<unsigned char>(all[i]) < 0x80 ? 1 : text::utf8_sequence(all.substr(i));
        if (n != 0) {
            out->append(all.substr(i, n));
            i += n;
        } else {
            out->append("\xEF\xBF\xBD");
            i += text::utf8_ill_formed(all.substr(i));
        }
    }
}

// A detection without an id (or with one already seen in its frame), with
// its class name as written.
struct Idless {
    const capture::Detection *detection;
    const std::string *name;
};

struct Track {
    std::size_t prev = kNone, next = kNone;  // the chain by last sighting
    int32_t id = -1;
    int32_t det_class = -1;
    std::string name;
    uint64_t start = 0, last_seen = 0, last_event = 0;
    uint64_t seen_frame = 0;  // the engine's frame count at the last sighting
    uint32_t sightings = 0;
    bool started = false;
    uint32_t score = 0, top_score = 0;
    Box box, first_box;
    std::vector<ZoneTrack> zones;
    std::vector<LineTrack> lines;
};

struct Crossing {
    std::size_t line = 0, order = 0;
    Direction direction = Direction::kIn;
    int32_t id = -1, det_class = -1;
    uint64_t start = 0;
    std::string name;
};

// A sorted small map of class name to count, kept in place.
struct Counts {
    std::vector<ClassCount> items;
    std::size_t size = 0;

    void clear() { size = 0; }
    void add(const std::string &name) {
        for (std::size_t i = 0; i < size; i++) {
            if (items[i].name == name) {
                items[i].count++;
                return;
            }
        }
        if (size == items.size())
            items.emplace_back();
        items[size].name = name;
        items[size].count = 1;
        size++;
    }
    void sort() {
        std::sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(size),
                  [](const ClassCount &a, const ClassCount &b) { return a.name < b.name; });
    }
    bool same(const Counts &other) const {
        if (size != other.size)
            return false;
        for (std::size_t i = 0; i < size; i++)
            if (items[i].name != other.items[i].name || items[i].count != other.items[i].count)
                return false;
        return true;
    }
};

}  // namespace

struct Engine::State {
    Config config;
    uint64_t end_after = 0, update_every = 0;
    uint32_t min_frames = 1;
    std::size_t max_objects = 1;
    std::vector<ZoneShape> shapes;
    std::vector<uint32_t> inertia;

    bool has_time = false;
    uint64_t now = 0;
    uint64_t frame_count = 0;

    std::vector<Track> tracks;  // slots, live or free
    std::vector<std::size_t> free_slots;
    std::size_t first = kNone, last = kNone;  // least and most recently seen
    std::size_t live = 0;
    std::vector<bool> zone_dirty;  // the zone's occupancy may have changed
    bool had_idless = false;       // the last frame counted some in zones
    std::unordered_map<int32_t, std::size_t> by_id;

    std::vector<Event> events;
    std::size_t event_count = 0;

    std::vector<Crossing> crossings;
    std::size_t crossing_count = 0;
    std::vector<std::size_t> ending;  // scratch: tracks to end

    std::vector<Counts> occupancy;  // per zone, without zeros
    std::vector<uint64_t> occupancy_total;
    Counts next;  // scratch
    std::vector<std::vector<LineCount>> line_counts;
    std::vector<Idless> idless;  // this frame's, score passed
    std::vector<std::string> rewritten;  // scratch: this frame's names that were not UTF-8

    explicit State(Config c) : config(std::move(c)) {
        ObjectRules &o = config.objects;
        std::sort(o.classes.begin(), o.classes.end(),
                  [](const ClassObjectRule &a, const ClassObjectRule &b) { return a.name < b.name; });
        end_after = microseconds(o.end_after);
        update_every = microseconds(o.update_every);
        min_frames = std::max<uint32_t>(1, o.min_frames);
        max_objects = std::max<std::size_t>(1, o.max_objects);
        for (const Zone &z : config.zones) {
            ZoneShape s;
            for (const Point &p : z.points)
                s.points.push_back(p);
            if (!s.points.empty()) {
                s.min_x = s.max_x = s.points[0].x;
                s.min_y = s.max_y = s.points[0].y;
            }
            for (const P &p : s.points) {
                s.min_x = std::min(s.min_x, p.x);
                s.max_x = std::max(s.max_x, p.x);
                s.min_y = std::min(s.min_y, p.y);
                s.max_y = std::max(s.max_y, p.y);
            }
            if (z.loitering)
                s.loitering_us = std::max<uint64_t>(1, microseconds(*z.loitering));
            shapes.push_back(std::move(s));
            inertia.push_back(std::max<uint32_t>(1, z.inertia));
        }
        occupancy.resize(config.zones.size());
        zone_dirty.assign(config.zones.size(), false);
        occupancy_total.resize(config.zones.size());
        line_counts.resize(config.lines.size());
        by_id.reserve(std::min<std::size_t>(max_objects, 4096));
    }

    uint32_t min_score(const std::string &name) const {
        const auto &rules = config.objects.classes;
        const auto at = std::lower_bound(rules.begin(), rules.end(), name,
                                         [](const ClassObjectRule &r, const std::string &n) { return r.name < n; });
        return at != rules.end() && at->name == name ? at->min_score : config.objects.min_score;
    }

    Event &add_event(EventType type) {
        if (event_count == events.size()) {
            Event &fresh = events.emplace_back();
            // Room for every zone's name, so that a pooled event never grows.
            fresh.zones.reserve(config.zones.size());
            fresh.entered_zones.reserve(config.zones.size());
            fresh.loitering.reserve(config.zones.size());
        }
        Event &e = events[event_count++];
        e.type = type;
        e.timestamp = now;
        e.start = 0;
        e.end.reset();
        e.id = -1;
        e.det_class = -1;
        e.name.clear();
        e.score = e.top_score = 0;
        e.box = e.first_box = Box{};
        e.zones.clear();
        e.entered_zones.clear();
        e.loitering.clear();
        e.reason = EndReason::kNone;
        e.zone.clear();
        e.counts.clear();
        e.line.clear();
        e.direction = Direction::kIn;
        e.in = e.out = 0;
        return e;
    }

    static void set_names(std::vector<std::string> &out, std::size_t count) {
        // Assigning into existing strings keeps their storage.
        out.resize(count);
    }

    void object_event(EventType type, const Track &t) {
        Event &e = add_event(type);
        e.start = t.start;
        e.id = t.id;
        e.det_class = t.det_class;
        e.name = t.name;
        e.score = t.score;
        e.top_score = t.top_score;
        e.box = t.box;
        std::size_t in = 0, entered = 0, loitering = 0;
        for (std::size_t z = 0; z < t.zones.size(); z++) {
            in += t.zones[z].in;
            entered += t.zones[z].entered;
            loitering += t.zones[z].loitering;
        }
        set_names(e.zones, in);
        set_names(e.entered_zones, entered);
        set_names(e.loitering, loitering);
        in = entered = loitering = 0;
        for (std::size_t z = 0; z < t.zones.size(); z++) {
            const std::string &name = config.zones[z].name;
            if (t.zones[z].in)
                e.zones[in++] = name;
            if (t.zones[z].entered)
                e.entered_zones[entered++] = name;
            if (t.zones[z].loitering)
                e.loitering[loitering++] = name;
        }
    }

    void end_event(const Track &t, EndReason reason, uint64_t end) {
        object_event(EventType::kEnd, t);
        Event &e = events[event_count - 1];
        e.end = end;
        e.first_box = t.first_box;
        e.reason = reason;
    }

    void unlink(std::size_t i) {
        Track &t = tracks[i];
        (t.prev == kNone ? first : tracks[t.prev].next) = t.next;
        (t.next == kNone ? last : tracks[t.next].prev) = t.prev;
        t.prev = t.next = kNone;
    }

    void link_last(std::size_t i) {
        Track &t = tracks[i];
        t.prev = last;
        t.next = kNone;
        (last == kNone ? first : tracks[last].next) = i;
        last = i;
    }

    // The zones an object is in change their occupancy when it starts or
    // ends.
    void dirty_zones_of(const Track &t) {
        if (!t.started)
            return;
        for (std::size_t z = 0; z < t.zones.size(); z++)
            if (t.zones[z].in)
                zone_dirty[z] = true;
    }

    void remove(std::size_t i) {
        dirty_zones_of(tracks[i]);
        by_id.erase(tracks[i].id);
        unlink(i);
        free_slots.push_back(i);
        live--;
    }

    static bool older(const Track &a, const Track &b) { return a.start != b.start ? a.start < b.start : a.id < b.id; }

    // Ends (or drops, for candidates) the tracks in `ending`, oldest first.
    void end_all(EndReason reason, bool at_last_seen) {
        std::sort(ending.begin(), ending.end(), [&](std::size_t a, std::size_t b) { return older(tracks[a], tracks[b]); });
        for (std::size_t i : ending)
            if (tracks[i].started)
                end_event(tracks[i], reason, at_last_seen ? tracks[i].last_seen : now);
        for (std::size_t i : ending)
            remove(i);
        ending.clear();
    }

    bool sighted_now(std::size_t i) const { return tracks[i].seen_frame == frame_count; }

    // The least recently seen, the oldest of those seen at that time; never
    // one seen in this frame (its id would start again in the same frame).
    // False when every live track was.
    bool evict_one() {
        if (sighted_now(first))
            return false;
        std::size_t victim = first;
        for (std::size_t i = tracks[first].next;
             i != kNone && !sighted_now(i) && tracks[i].last_seen == tracks[first].last_seen; i = tracks[i].next)
            if (older(tracks[i], tracks[victim]))
                victim = i;
        if (tracks[victim].started)
            end_event(tracks[victim], EndReason::kEvicted, now);
        remove(victim);
        return true;
    }

    // kNone when there is no room: every track was seen in this frame.
    std::size_t new_track(const capture::Detection &d, const std::string &name) {
        if (live >= max_objects && !evict_one())
            return kNone;
        std::size_t i = 0;
        if (free_slots.empty()) {
            i = tracks.size();
            tracks.emplace_back();
        } else {
            i = free_slots.back();
            free_slots.pop_back();
        }
        Track &t = tracks[i];
        t.id = d.id;
        t.det_class = d.det_class;
        t.name = name;
        t.start = t.last_seen = t.last_event = now;
        t.seen_frame = 0;
        t.sightings = 0;
        t.started = false;
        t.score = t.top_score = 0;
        t.first_box = Box{d.left, d.top, d.right, d.bottom};
        t.zones.assign(config.zones.size(), ZoneTrack{});
        for (std::size_t z = 0; z < t.zones.size(); z++)
            t.zones[z].counts = allows(config.zones[z].classes, t.name);
        t.lines.assign(config.lines.size(), LineTrack{});
        for (std::size_t l = 0; l < t.lines.size(); l++)
            t.lines[l].counts = allows(config.lines[l].classes, t.name);
        by_id[d.id] = i;
        link_last(i);
        live++;
        return i;
    }

    void add_crossing(std::size_t line, std::size_t order, Direction direction, const Track &t) {
        if (crossing_count == crossings.size())
            crossings.emplace_back();
        Crossing &c = crossings[crossing_count++];
        c.line = line;
        c.order = order;
        c.direction = direction;
        c.id = t.id;
        c.det_class = t.det_class;
        c.start = t.start;
        c.name = t.name;
    }

    // One sighting of track `i` by the detection at `order` in the frame.
    void sight(std::size_t i, const capture::Detection &d, std::size_t order) {
        unlink(i);
        link_last(i);
        Track &t = tracks[i];
        t.last_seen = now;
        t.seen_frame = frame_count;
        t.box = Box{d.left, d.top, d.right, d.bottom};
        t.score = d.score;
        const bool rose = t.started && d.score > t.top_score;
        t.top_score = std::max(t.top_score, d.score);
        t.sightings++;
        const bool starts = !t.started && t.sightings >= min_frames;
        const bool started = t.started || starts;

        const Tested tested(t.box);
        bool zones_changed = false, loiters = false;
        for (std::size_t z = 0; z < shapes.size(); z++) {
            ZoneTrack &zt = t.zones[z];
            if (!zt.counts)
                continue;
            const bool inside = shapes[z].contains(tested.of(config.zones[z].point));
            if (inside != zt.in) {
                if (++zt.run >= inertia[z]) {
                    zt.in = inside;
                    zt.run = 0;
                    zones_changed = true;
                    zone_dirty[z] = zone_dirty[z] || t.started;
                    if (inside) {
                        zt.entered = true;
                        zt.in_since = now;
                    } else {
                        zt.loitering = false;
                    }
                }
            } else {
                zt.run = 0;
            }
            if (zt.in && shapes[z].loitering_us != 0 && !zt.loitering && now - zt.in_since > shapes[z].loitering_us) {
                zt.loitering = true;
                loiters = true;
            }
        }

        bool crossed = false;
        for (std::size_t l = 0; l < config.lines.size(); l++) {
            const Line &line = config.lines[l];
            LineTrack &lt = t.lines[l];
            if (!lt.counts)
                continue;
            const P p = tested.of(line.point);
            const P from = line.from, to = line.to;
            const int side = sign(cross(from, to, p));
            if (side != 0) {
                if (started && lt.side != 0 && side != lt.side && lt.has_point && segments_meet(lt.last, p, from, to)) {
                    add_crossing(l, order, side > 0 ? Direction::kIn : Direction::kOut, t);
                    crossed = true;
                }
                lt.side = side;
            }
            lt.last = p;
            lt.has_point = true;
        }

        if (starts) {
            t.started = true;
            dirty_zones_of(t);
            t.last_event = now;
            object_event(EventType::kNew, t);
        } else if (t.started &&
                   (zones_changed || crossed || rose || loiters || now - t.last_event >= update_every)) {
            t.last_event = now;
            object_event(EventType::kUpdate, t);
        }
    }

    void zone_events() {
        // Detections without an id count for their frame only: a zone they
        // were in last frame may have lost them.
        const bool all = had_idless || !idless.empty();
        had_idless = !idless.empty();
        for (std::size_t z = 0; z < shapes.size(); z++) {
            if (!all && !zone_dirty[z])
                continue;
            zone_dirty[z] = false;
            const Zone &zone = config.zones[z];
            next.clear();
            for (std::size_t i = first; i != kNone; i = tracks[i].next)
                if (tracks[i].started && tracks[i].zones[z].in)
                    next.add(tracks[i].name);
            for (const Idless &o : idless) {
                if (!allows(zone.classes, *o.name))
                    continue;
                const capture::Detection *d = o.detection;
                const Box b{d->left, d->top, d->right, d->bottom};
                if (shapes[z].contains(Tested(b).of(zone.point)))
                    next.add(*o.name);
            }
            next.sort();
            Counts &current = occupancy[z];
            if (next.same(current))
                continue;
            Event &e = add_event(EventType::kZone);
            e.zone = zone.name;
            // Every class in it now, and each that has just left it at 0.
            std::size_t a = 0, b = 0;
            while (a < next.size || b < current.size) {
                const bool take_next = b == current.size || (a < next.size && next.items[a].name <= current.items[b].name);
                if (take_next) {
                    const bool both = b < current.size && next.items[a].name == current.items[b].name;
                    e.counts.push_back(next.items[a]);
                    a++;
                    b += both;
                } else {
                    e.counts.push_back(ClassCount{current.items[b].name, 0});
                    b++;
                }
            }
            std::swap(current, next);
            uint64_t total = 0;
            for (std::size_t i = 0; i < current.size; i++)
                total += current.items[i].count;
            occupancy_total[z] = total;
        }
    }

    void cross_events() {
        std::sort(crossings.begin(), crossings.begin() + static_cast<std::ptrdiff_t>(crossing_count),
                  [](const Crossing &a, const Crossing &b) { return a.line != b.line ? a.line < b.line : a.order < b.order; });
        for (std::size_t k = 0; k < crossing_count; k++) {
            const Crossing &c = crossings[k];
            std::vector<LineCount> &counts = line_counts[c.line];
            auto at = std::lower_bound(counts.begin(), counts.end(), c.name,
                                       [](const LineCount &lc, const std::string &n) { return lc.name < n; });
            if (at == counts.end() || at->name != c.name) {
                // A name beyond the line's bound is not counted there.
                if (counts.size() >= kMaxLineClasses)
                    continue;
                at = counts.insert(at, LineCount{c.name, 0, 0});
            }
            (c.direction == Direction::kIn ? at->in : at->out)++;
            Event &e = add_event(EventType::kCross);
            e.line = config.lines[c.line].name;
            e.direction = c.direction;
            e.start = c.start;
            e.id = c.id;
            e.det_class = c.det_class;
            e.name = c.name;
            e.in = at->in;
            e.out = at->out;
        }
        crossing_count = 0;
    }

    void feed(const capture::Frame &frame) {
        event_count = 0;
        if (!has_time || frame.timestamp > now)
            now = frame.timestamp;
        has_time = true;
        frame_count++;

        for (std::size_t i = first; i != kNone && now - tracks[i].last_seen > end_after; i = tracks[i].next)
            ending.push_back(i);
        end_all(EndReason::kGone, true);

        idless.clear();
        // Sized before any name is taken from it: no string moves this frame.
        if (rewritten.size() < frame.detections.size())
            rewritten.resize(frame.detections.size());
        std::size_t rewritten_count = 0;
        for (std::size_t order = 0; order < frame.detections.size(); order++) {
            const capture::Detection &d = frame.detections[order];
            const auto at = d.id < 0 ? by_id.end() : by_id.find(d.id);
            // A track's name is already as written: the same bytes need no
            // look.
            const bool same_name = at != by_id.end() && tracks[at->second].name == d.name;
            const std::string *name = &d.name;
            if (!same_name && !written_as_is(d.name)) {
                write_as_written(d.name, &rewritten[rewritten_count]);
                name = &rewritten[rewritten_count++];
            }
            if (d.score < min_score(*name))
                continue;
            if (d.id < 0 || (at != by_id.end() && sighted_now(at->second))) {
                idless.push_back({&d, name});
                continue;
            }
            std::size_t i = 0;
            if (at == by_id.end()) {
                i = new_track(d, *name);
            } else if (!same_name && tracks[at->second].name != *name) {
                ending.push_back(at->second);
                end_all(EndReason::kClassChanged, false);
                i = new_track(d, *name);
            } else {
                i = at->second;
            }
            if (i == kNone) {
                idless.push_back({&d, name});
                continue;
            }
            sight(i, d, order);
        }

        zone_events();
        cross_events();
    }

    void finish() {
        event_count = 0;
        if (!has_time)
            return;
        for (std::size_t i = first; i != kNone; i = tracks[i].next)
            ending.push_back(i);
        end_all(EndReason::kStreamEnded, false);
        idless.clear();
        zone_events();
        // A new stream starts its own time.
        has_time = false;
        now = 0;
    }
};

Engine::Engine(Config config) : state_(std::make_unique<State>(std::move(config))) {}
Engine::~Engine() = default;

std::span<const Event> Engine::feed(const capture::Frame &frame) {
    state_->feed(frame);
    return {state_->events.data(), state_->event_count};
}

std::span<const Event> Engine::finish() {
    state_->finish();
    return {state_->events.data(), state_->event_count};
}

const Config &Engine::config() const { return state_->config; }

std::span<const ClassCount> Engine::occupancy(std::size_t zone) const {
    const Counts &c = state_->occupancy.at(zone);
    return {c.items.data(), c.size};
}

uint64_t Engine::occupancy_total(std::size_t zone) const { return state_->occupancy_total.at(zone); }

std::span<const LineCount> Engine::crossings(std::size_t line) const { return state_->line_counts.at(line); }

std::size_t Engine::live_objects() const { return state_->live; }

}  // namespace pexor::events
