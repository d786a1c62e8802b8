// The configuration's reader: the file, bounded and of the right kind; its
// JSON, read with line and column; every value checked where it stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "events.hpp"
#include "geometry.hpp"
#include "json_reader.hpp"

namespace pexor::events {

namespace {

using json::Member;
using json::Value;
using Kind = json::Value::Kind;

// Bounds of what a configuration may ask for: far beyond any real scene,
// near enough that nothing the engine keeps per object, zone or point can
// grow without limit.
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxClassNameBytes = 255;
// With up to 10 zones and lines together this bound is the one that bites; from 11 on
// kMaxObjectPlaces is tighter, since 10000000 / 11 allows only 909090 objects.
constexpr std::size_t kMaxObjects = 1000000;
constexpr uint32_t kMaxFrames = 10000;  // min_frames and inertia
constexpr double kMaxSeconds = 1000000;
// Applied to the absolute value, so x and y may each run from -1000 to 1000, both ends included.
constexpr double kMaxCoordinate = 1000;
// Also bounds the work of not_simple(), which compares points and edges pair by pair: 256 points
// make 32640 pairs of points.
constexpr std::size_t kMaxPoints = 256;
constexpr std::size_t kMaxZones = 1000, kMaxLines = 1000, kMaxClasses = 1000;
// Each live object keeps a state per zone and per line: their product is
// what the engine may hold at most.
constexpr std::size_t kMaxObjectPlaces = 10000000;

using json::quoted;

// Checks one JSON value at a time and writes it to the caller's variable only once it has passed;
// class_list() alone fills its output as it goes. The first failure stores its place and reason in
// the ConfigError and returns false, which callers hand straight up, so the error describes the
// first fault met.
class Checker {
public:
    // Keeps a reference to `path` and the bare `error` pointer, so both must outlive the Checker.
    Checker(const std::string &path, ConfigError *error) : path_(path), error_(error) {}

    // Returns false in every case, so that a check can end with `return fail(...)`.
    bool fail(const json::Where &where, std::string reason) {
        error_->path = path_;
        error_->line = where.line;
        error_->column = where.column;
        error_->reason = std::move(reason);
        return false;
    }

    // Comes first in the checks below: they read `number`, `text` or `items` only after the kind
    // is known to match.
    bool kind(const Value &value, Kind kind, std::string_view what) {
        if (value.kind == kind)
            return true;
        return fail(value.where, std::string(what) + " must be " + std::string(json::kind_name(kind)) + ", not " +
                                     std::string(json::kind_name(value.kind)));
    }

    // Every key of `object` is one of `keys`.
    bool keys(const Value &object, std::string_view what, std::initializer_list<std::string_view> keys) {
        // Stops at the first unknown key and places the error at that key. Callers run this before
        // their own loop, which is why their if-chains need no final else.
        for (const Member &m : object.members) {
            if (std::find(keys.begin(), keys.end(), m.key) != keys.end())
                continue;
            std::string known;
            for (std::string_view k : keys)
                known += (known.empty() ? "" : ", ") + std::string(k);
            return fail(m.where, "unknown key " + quoted(m.key) + " in " + std::string(what) + " (known: " + known + ")");
        }
        return true;
    }

    bool whole(const Value &value, std::string_view what, double low, double high, double *out) {
        if (!kind(value, Kind::kNumber, what))
            return false;
        // The first test refuses fractions such as 2.5, and NaN too, because NaN differs from
        // itself. An infinity passes it and is caught by the range. Both bounds are included.
        if (value.number != std::floor(value.number) || value.number < low || value.number > high)
            return fail(value.where, std::string(what) + " must be a whole number from " + number(low) + " to " +
                                         number(high));
        *out = value.number;
        return true;
    }

    // Goes through whole(), whose double holds every uint32_t exactly; with the value already
    // between `low` and `high`, the cast loses nothing.
    bool count(const Value &value, std::string_view what, uint32_t low, uint32_t high, uint32_t *out) {
        double n = 0;
        if (!whole(value, what, low, high, &n))
            return false;
        *out = static_cast<uint32_t>(n);
        return true;
    }

    // Takes fractions, unlike whole(). 0.25 passes; 0 fails the first test; 0.0000005 passes that
    // one but gives 0.5 in microseconds and fails the second.
    bool seconds(const Value &value, std::string_view what, double *out) {
        if (!kind(value, Kind::kNumber, what))
            return false;
        // Written as !(x > 0) rather than x <= 0, so that a NaN fails as well.
        if (!(value.number > 0) || value.number > kMaxSeconds)
            return fail(value.where, std::string(what) + " must be more than 0 and at most " + number(kMaxSeconds) +
                                         " seconds");
        // Below a microsecond the engine cannot tell it from 0.
        if (value.number * 1e6 < 1)
            return fail(value.where, std::string(what) + " must be at least a microsecond (0.000001)");
        *out = value.number;
        return true;
    }

    // Reads exactly [x, y]. A fault of the pair is placed at the array, a fault of one coordinate
    // at that coordinate.
    bool point(const Value &value, std::string_view what, Point *out) {
        if (!kind(value, Kind::kArray, what))
            return false;
        if (value.items.size() != 2)
            return fail(value.where, std::string(what) + " must be two numbers, [x, y]");
        double xy[2] = {0, 0};
        for (int i = 0; i < 2; i++) {
            const Value &c = value.items[static_cast<std::size_t>(i)];
            if (!kind(c, Kind::kNumber, "a coordinate"))
                return false;
            // The negated comparison refuses NaN along with values out of range. The range is
            // tested on the number as written, before it is rounded to float.
            if (!(std::fabs(c.number) <= kMaxCoordinate))
                return fail(c.where, "a coordinate must be from -" + number(kMaxCoordinate) + " to " +
                                         number(kMaxCoordinate));
            // As a box's coordinates are: a point written as a box's
            // edge stands where that edge does.
            xy[i] = static_cast<float>(c.number);
        }
        *out = Point{xy[0], xy[1]};
        return true;
    }

    // A zone's or a line's name: one level of a topic, a label's value, a
    // part of a discovery id, as it stands.
    bool name(const Value &value, std::string_view what, std::string *out) {
        if (!kind(value, Kind::kString, what))
            return false;
        const std::string &s = value.text;
        // Explicit ASCII ranges keep the result independent of the locale. A '/', a space or any
        // byte of a non-ASCII character fails.
        const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        // An empty name has to be refused by itself, since all_of() is true for an empty string.
        if (s.empty() || s.size() > kMaxNameBytes || !plain)
            return fail(value.where, std::string(what) + " " + quoted(s) + " must be 1 to " +
                                         std::to_string(kMaxNameBytes) +
                                         " of the characters A-Z, a-z, 0-9, '_' and '-'");
        *out = s;
        return true;
    }

    // Bounds only the length, in bytes: spaces and non-ASCII characters are accepted here, unlike
    // in name().
    bool class_name(const Value &value, std::string *out) {
        if (!kind(value, Kind::kString, "a class name"))
            return false;
        if (value.text.empty() || value.text.size() > kMaxClassNameBytes)
            return fail(value.where, "a class name must be 1 to " + std::to_string(kMaxClassNameBytes) + " bytes");
        *out = value.text;
        return true;
    }

    // Appends to `out`, which the callers pass in empty, and looks for duplicates among the names
    // already there. An empty array is accepted and leaves the list empty.
    bool class_list(const Value &value, std::vector<std::string> *out) {
        if (!kind(value, Kind::kArray, "\"classes\""))
            return false;
        if (value.items.size() > kMaxClasses)
            return fail(value.where, "more than " + std::to_string(kMaxClasses) + " classes");
        for (const Value &item : value.items) {
            std::string n;
            if (!class_name(item, &n))
                return false;
            // Compared byte for byte, so "Car" and "car" count as two classes. The error points at
            // the second occurrence.
            if (std::find(out->begin(), out->end(), n) != out->end())
                return fail(item.where, "the class " + quoted(n) + " is listed twice");
            out->push_back(std::move(n));
        }
        return true;
    }

    // Matches the two words exactly, case included. Where the key is not given this is never
    // called, and the default of TestPoint's owner stands.
    bool test_point(const Value &value, TestPoint *out) {
        if (!kind(value, Kind::kString, "\"point\""))
            return false;
        if (value.text == "bottom")
            *out = TestPoint::kBottom;
        else if (value.text == "centre")
            *out = TestPoint::kCentre;
        else
            return fail(value.where, "\"point\" must be \"bottom\" or \"centre\", not " + quoted(value.text));
        return true;
    }

    // Formats a bound for a message. Fixed notation prints 1000000 in full, never as 1e+06.
    // to_chars() writes no terminating zero, so the string is built from the end pointer it
    // returns.
    static std::string number(double value) {
        char buffer[32];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        return std::string(buffer, r.ptr);
    }

private:
    const std::string &path_;
    ConfigError *error_;
};

using geometry::cross;
using geometry::segments_meet;

// Why the polygon is not simple, or empty when it is.
std::string not_simple(const std::vector<Point> &p) {
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; i++)
        for (std::size_t j = i + 1; j < n; j++)
            if (p[i].x == p[j].x && p[i].y == p[j].y)
                return "points " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " are the same";
    // Sums to twice the signed area: (0,0), (1,0), (1,1) gives 0 + 1 + 0 = 1 for an area of 0.5.
    // The sign only tells the winding, so both directions are accepted.
    double area = 0;
    for (std::size_t i = 0; i < n; i++) {
        const Point a = p[i], b = p[(i + 1) % n];
        area += a.x * b.y - b.x * a.y;
    }
    // A crossed shape whose halves cancel is reported here and not as crossing edges: (0,0),
    // (1,1), (1,0), (0,1) sums to 0 - 1 + 1 + 0 = 0.
    if (area == 0)
        return "the polygon has no area";
    for (std::size_t i = 0; i < n; i++) {
        // Edge a-b and the next edge b-c. With a = (0,0) and b = (4,0), c = (1,0) gives 4 * -3 =
        // -12 and is an overlap; c = (6,0) gives 4 * 2 = 8, so a point in the middle of a straight
        // side is allowed.
        const Point a = p[i], b = p[(i + 1) % n], c = p[(i + 2) % n];
        // Adjacent edges share a corner; they may only meet there, so one
        // that turns straight back over the other crosses it.
        if (cross(a, b, c) == 0 && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) < 0)
            return "edges " + std::to_string(i + 1) + " and " + std::to_string((i + 1) % n + 1) + " overlap";
        // Starting at i + 2 leaves out the neighbouring edge and visits each pair once. Four
        // points give the pairs 1-3 and 2-4; a triangle has none.
        for (std::size_t j = i + 2; j < n; j++) {
            if (i == 0 && j == n - 1)
                continue;  // adjacent through the closing edge
            if (segments_meet(a, b, p[j], p[(j + 1) % n]))
                return "edges " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " cross";
        }
    }
    return {};
}

// Reads the members in the order they stand in the file, so anything that depends on two keys,
// such as a class inheriting min_score, waits until the loop is over. A key not given leaves the
// default in `rules`.
bool read_objects(Checker &c, const Value &v, ObjectRules *rules) {
    if (!c.kind(v, Kind::kObject, "\"objects\"") ||
        !c.keys(v, "\"objects\"", {"min_frames", "min_score", "end_after", "update_every", "max_objects", "classes"}))
        return false;
    // Runs parallel to rules->classes: both get one entry per class in the same step, and index i
    // means the same class in both until the sort.
    std::vector<bool> own_score;  // per class rule: whether it set its min_score
    for (const Member &m : v.members) {
        bool ok = true;
        if (m.key == "min_frames") {
            ok = c.count(m.value, "\"min_frames\"", 1, kMaxFrames, &rules->min_frames);
        } else if (m.key == "min_score") {
            ok = c.count(m.value, "\"min_score\"", 0, UINT32_MAX, &rules->min_score);
        } else if (m.key == "end_after") {
            ok = c.seconds(m.value, "\"end_after\"", &rules->end_after);
        } else if (m.key == "update_every") {
            ok = c.seconds(m.value, "\"update_every\"", &rules->update_every);
        } else if (m.key == "max_objects") {
            // max_objects is a std::size_t, which count() cannot fill, so the value passes through
            // a double. After a failure n is still 0 and is stored, but `ok` ends the read just
            // below.
            double n = 0;
            ok = c.whole(m.value, "\"max_objects\"", 1, kMaxObjects, &n);
            rules->max_objects = static_cast<std::size_t>(n);
        } else if (m.key == "classes") {
            if (!c.kind(m.value, Kind::kObject, "\"classes\" of \"objects\""))
                return false;
            if (m.value.members.size() > kMaxClasses)
                return c.fail(m.value.where, "more than " + std::to_string(kMaxClasses) + " classes");
            for (const Member &cm : m.value.members) {
                // The class name is a key here, not a value. It is wrapped in a string Value with
                // the key's place, so that class_name() can check it and point an error at it.
                ClassObjectRule rule;
                Value key;
                key.kind = Kind::kString;
                key.where = cm.where;
                key.text = cm.key;
                if (!c.class_name(key, &rule.name) || !c.kind(cm.value, Kind::kObject, "a class's rule") ||
                    !c.keys(cm.value, "a class's rule", {"min_score"}))
                    return false;
                // keys() has let through nothing but "min_score", so a member needs no further
                // look at its key.
                for (const Member &rm : cm.value.members)
                    if (!c.count(rm.value, "\"min_score\"", 0, UINT32_MAX, &rule.min_score))
                        return false;
                // True for {"min_score": 0} and false for {}: a written 0 is kept and not replaced
                // by the general score.
                own_score.push_back(!cm.value.members.empty());
                rules->classes.push_back(std::move(rule));
            }
        }
        if (!ok)
            return false;
    }
    // A class without a min_score of its own takes the general one, whichever
    // key came first.
    for (std::size_t i = 0; i < rules->classes.size(); i++)
        if (!own_score[i])
            rules->classes[i].min_score = rules->min_score;
    // Has to follow the loop above: sorting moves the rules but not own_score, and the indexes
    // would no longer match.
    std::sort(rules->classes.begin(), rules->classes.end(),
              [](const ClassObjectRule &a, const ClassObjectRule &b) { return a.name < b.name; });
    return true;
}

bool read_zone(Checker &c, const Value &v, Zone *zone) {
    if (!c.kind(v, Kind::kObject, "a zone") ||
        !c.keys(v, "a zone", {"name", "points", "classes", "inertia", "loitering", "point"}))
        return false;
    // Presence is noted in flags because the keys may come in any order; what is missing is known
    // only after the loop, and is then reported at the zone as a whole.
    bool named = false, pointed = false;
    for (const Member &m : v.members) {
        bool ok = true;
        if (m.key == "name") {
            ok = c.name(m.value, "a zone's name", &zone->name);
            named = true;
        } else if (m.key == "points") {
            if (!c.kind(m.value, Kind::kArray, "\"points\""))
                return false;
            if (m.value.items.size() < 3)
                return c.fail(m.value.where, "a zone needs at least 3 points, not " +
                                                 std::to_string(m.value.items.size()));
            if (m.value.items.size() > kMaxPoints)
                return c.fail(m.value.where, "a zone has at most " + std::to_string(kMaxPoints) + " points");
            for (const Value &item : m.value.items) {
                Point p;
                if (!c.point(item, "a point", &p))
                    return false;
                zone->points.push_back(p);
            }
            // Works on the points as point() rounded them to float, so two points that differ in
            // the text but round to the same float are refused as the same.
            const std::string why = not_simple(zone->points);
            if (!why.empty())
                return c.fail(m.value.where, "the zone is not a simple polygon: " + why);
            pointed = true;
        } else if (m.key == "classes") {
            ok = c.class_list(m.value, &zone->classes);
        } else if (m.key == "inertia") {
            ok = c.count(m.value, "\"inertia\"", 1, kMaxFrames, &zone->inertia);
        } else if (m.key == "loitering") {
            double s = 0;
            ok = c.seconds(m.value, "\"loitering\"", &s);
            zone->loitering = s;
        } else if (m.key == "point") {
            ok = c.test_point(m.value, &zone->point);
        }
        if (!ok)
            return false;
    }
    if (!named)
        return c.fail(v.where, "a zone needs a \"name\"");
    if (!pointed)
        return c.fail(v.where, "a zone needs its \"points\"");
    return true;
}

bool read_line(Checker &c, const Value &v, Line *line) {
    if (!c.kind(v, Kind::kObject, "a line") || !c.keys(v, "a line", {"name", "from", "to", "classes", "point"}))
        return false;
    bool named = false, from = false, to = false;
    for (const Member &m : v.members) {
        bool ok = true;
        if (m.key == "name") {
            ok = c.name(m.value, "a line's name", &line->name);
            named = true;
        } else if (m.key == "from") {
            ok = c.point(m.value, "\"from\"", &line->from);
            from = true;
        } else if (m.key == "to") {
            ok = c.point(m.value, "\"to\"", &line->to);
            to = true;
        } else if (m.key == "classes") {
            ok = c.class_list(m.value, &line->classes);
        } else if (m.key == "point") {
            ok = c.test_point(m.value, &line->point);
        }
        if (!ok)
            return false;
    }
    if (!named)
        return c.fail(v.where, "a line needs a \"name\"");
    if (!from || !to)
        return c.fail(v.where, "a line needs \"from\" and \"to\"");
    // Compares the ends after rounding to float: x values of 0.5 and 0.500000001 are equal here.
    // The message can use the name because its presence was checked first.
    if (line->from.x == line->to.x && line->from.y == line->to.y)
        return c.fail(v.where, "the line " + quoted(line->name) + " has no length (\"from\" is \"to\")");
    return true;
}

// Zones and lines share one namespace: each is named alone wherever its
// counts are published.
bool unique_name(Checker &c, const Value &v, const std::string &name, std::vector<std::string> *names) {
    // Must run after read_zone() or read_line() has accepted `v`: that guarantees a "name" member,
    // without which the search below would find nothing to dereference.
    if (std::find(names->begin(), names->end(), name) != names->end()) {
        const auto at = std::find_if(v.members.begin(), v.members.end(), [](const Member &m) { return m.key == "name"; });
        return c.fail(at->value.where, "the name " + quoted(name) + " is taken by another zone or line");
    }
    names->push_back(name);
    return true;
}

}  // namespace

std::string describe(const ConfigError &error) {
    if (error.line == 0)
        return error.path + ": " + error.reason;
    return error.path + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.reason;
}

// Builds everything in a local Config and moves it out at the very end, so after a failure *config
// is as the caller left it. Size comes first, then syntax, then the values, then the bound that
// needs all sections.
bool parse_config(std::string_view text, const std::string &path, Config *config, ConfigError *error) {
    Checker c(path, error);
    if (text.size() > kMaxConfigBytes) {
        *error = ConfigError{path, 0, 0, "larger than " + std::to_string(kMaxConfigBytes) + " bytes"};
        return false;
    }
    Value root;
    json::Fault fault;
    if (!json::parse(text, &root, &fault))
        return c.fail(fault.where, fault.reason);
    Config result;
    if (!c.kind(root, Kind::kObject, "the configuration") || !c.keys(root, "the configuration", {"objects", "zones", "lines"}))
        return false;
    // Filled by zones and lines alike, in file order; the later of two equal names is the one
    // reported.
    std::vector<std::string> names;
    for (const Member &m : root.members) {
        if (m.key == "objects") {
            if (!read_objects(c, m.value, &result.objects))
                return false;
        } else if (m.key == "zones") {
            if (!c.kind(m.value, Kind::kArray, "\"zones\""))
                return false;
            if (m.value.items.size() > kMaxZones)
                return c.fail(m.value.where, "more than " + std::to_string(kMaxZones) + " zones");
            for (const Value &item : m.value.items) {
                Zone zone;
                // Left to right: unique_name() runs only for a zone that was read in full.
                if (!read_zone(c, item, &zone) || !unique_name(c, item, zone.name, &names))
                    return false;
                result.zones.push_back(std::move(zone));
            }
        } else if (m.key == "lines") {
            if (!c.kind(m.value, Kind::kArray, "\"lines\""))
                return false;
            if (m.value.items.size() > kMaxLines)
                return c.fail(m.value.where, "more than " + std::to_string(kMaxLines) + " lines");
            for (const Value &item : m.value.items) {
                Line line;
                if (!read_line(c, item, &line) || !unique_name(c, item, line.name, &names))
                    return false;
                result.lines.push_back(std::move(line));
            }
        }
    }
    const std::size_t places = result.zones.size() + result.lines.size();
    // Dividing gives the exact limit: with 30 places, 10000000 / 30 is 333333, which makes 9999990
    // in all, while 333334 would make 10000020. The test for 0 guards the division when there are
    // neither zones nor lines. It stands after the loop because "objects" may come before or after
    // the others.
    if (places != 0 && result.objects.max_objects > kMaxObjectPlaces / places) {
        // Keeps its default when the file gives no "max_objects" and the default number of objects
        // is what exceeds the product.
        json::Where where;
        for (const Member &m : root.members)
            if (m.key == "objects")
                for (const Member &o : m.value.members)
                    if (o.key == "max_objects")
                        where = o.value.where;
        return c.fail(where, "\"max_objects\" times the zones and lines (" +
                                 std::to_string(result.objects.max_objects) + " x " + std::to_string(places) +
                                 ") must be at most " + std::to_string(kMaxObjectPlaces));
    }
    *config = std::move(result);
    return true;
}

bool read_config(const std::string &path, Config *config, ConfigError *error) {
    // For faults of the file as a whole: line and column 0, which describe() leaves out.
    const auto whole_file = [&](std::string reason) {
        *error = ConfigError{path, 0, 0, std::move(reason)};
        return false;
    };
    // Not blocking: a FIFO without a writer would hold open() up.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return whole_file(strerror(errno));
    struct stat st {};
    // `st` starts zeroed, so a mode of 0 in the message below means that fstat() itself failed and
    // errno holds the reason.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before close(), which may overwrite errno; the read loop does the same.
        const int e = errno;
        close(fd);
        return whole_file(S_ISDIR(st.st_mode) ? strerror(EISDIR) : st.st_mode ? "not a regular file" : strerror(e));
    }
    const std::string too_large = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    // Refuses by the reported size before the buffer is allocated or anything is read.
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
        close(fd);
        return whole_file(too_large);
    }
    // Read one byte more than the bound: a file that grew since fstat is
    // refused too.
    std::string text(kMaxConfigBytes + 1, '\0');
    std::size_t got = 0;
    // read() may return less than asked, so it is repeated until the end of the file or a full
    // buffer; a call interrupted by a signal is tried again.
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            close(fd);
            return whole_file(strerror(e));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    // Only a completely filled buffer, the bound plus one byte, gets here; a file of exactly
    // kMaxConfigBytes passes.
    if (got > kMaxConfigBytes)
        return whole_file(too_large);
    // Drops the unused zero bytes, which the parser would otherwise be given as part of the text.
    text.resize(got);
    return parse_config(text, path, config, error);
}

}  // namespace pexor::events
