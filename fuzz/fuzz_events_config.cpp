// Fuzz target: the events engine's configuration reader, and the engine on
// what it takes. The input is the configuration's text.
//
// - A refusal has a reason, one line, a line and column inside the text,
//   and leaves the configuration as it was.
// - What is taken holds what the reader promises (names, points, bounds).
// - The engine on it, over frames made from the input's bytes, keeps at
//   most max_objects, a zone's total the sum of its counts and every zone
//   empty after the end, writes only JSON lines, and gives the same bytes
//   when run again.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "events.hpp"

namespace {

using namespace pexor::events;

// Aborting turns a broken promise into a crash, which is how the fuzzer notices it and keeps the
// input; returning would count as a pass.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_events_config: %s\n", what);
    abort();
}

// The ranges are spelled out so that the answer depends on neither the locale nor the sign of
// char. An empty name fails; 64 characters is the longest that passes.
bool good_name(const std::string &name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void check_refusal(std::string_view text, const Config &config, const ConfigError &error) {
    if (error.reason.empty() || error.path != "fuzz.json")
        fail("a refusal without a reason or the path");
    if (describe(error).find('\n') != std::string::npos)
        fail("a message of more than one line");
    // The last line needs no newline, so even an empty text has one line.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (error.line == 0 ? error.column != 0 : (error.line > lines || error.column == 0 || error.column > text.size() + 1))
        fail("a place outside the text");
    // 77 is the mark set before parsing in LLVMFuzzerTestOneInput; the two numbers must change
    // together.
    if (config.objects.min_frames != 77 || !config.zones.empty())
        fail("a refusal changed the configuration");
}

void check_taken(const Config &config) {
    const ObjectRules &o = config.objects;
    // The negated comparisons also catch NaN, which "<= 0" would let through.
    if (o.min_frames < 1 || o.max_objects < 1 || o.max_objects > 1000000 || !(o.end_after > 0) || !(o.update_every > 0))
        fail("object rules out of bounds");
    // Zones and lines go into one list, so a zone and a line may not share a name either.
    std::vector<std::string> names;
    for (const Zone &z : config.zones) {
        if (!good_name(z.name) || z.points.size() < 3 || z.inertia < 1)
            fail("a zone the reader should have refused");
        for (const Point &p : z.points)
            if (!std::isfinite(p.x) || !std::isfinite(p.y))
                fail("a coordinate that is not finite");
        names.push_back(z.name);
    }
    for (const Line &l : config.lines) {
        if (!good_name(l.name) || (l.from.x == l.to.x && l.from.y == l.to.y))
            fail("a line the reader should have refused");
        names.push_back(l.name);
    }
    // adjacent_find compares neighbours only, so equal names must first be sorted together.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        fail("two zones or lines of one name");
}

// Everything here derives from the two arguments, and each call builds its own engine, so two
// calls can be compared byte for byte. Adding, removing or reordering a draw from next() changes
// the frames that every saved input produces.
std::string run(const Config &config, std::string_view seed) {
    // Few enough frames that a large configuration stays quick.
    Config small = config;
    small.objects.max_objects = std::min<std::size_t>(small.objects.max_objects, 64);
    Engine engine(std::move(small));
    uint32_t state = 2166136261u;
    for (char c : seed)
        state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    // The low eight bits are dropped because they repeat quickly in such a generator: the lowest
    // one merely alternates.
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    static const char *const kNames[] = {"person", "car", "dog", "None"};
    std::string out;
    pexor::capture::Frame frame;
    for (int f = 0; f < 64; f++) {
        // About one frame in eight steps back in time. Frame 10 is normally at 3500000, but set
        // back it lands on 2900000, before frame 8's usual 3000000. Frame 0 set back is still
        // 400000, so the unsigned value never wraps.
        frame.timestamp = 1000000 + static_cast<uint64_t>(f) * 250000 - (next() % 8 == 0 ? 600000 : 0);
        frame.detections.clear();
        const uint32_t n = next() % 6;
        for (uint32_t i = 0; i < n; i++) {
            pexor::capture::Detection d;
            // Ids run from -1 to 10, few enough to recur across frames and to appear twice within
            // one.
            d.id = static_cast<int32_t>(next() % 12) - 1;
            d.det_class = static_cast<int32_t>(next() % 4);
            // The class indexes kNames, so the modulo above must not exceed the number of names.
            d.name = kNames[d.det_class];
            d.score = next() % 100;
            // Both coordinates run from -1 to 1 in steps of 0.125, which floats hold exactly, so
            // boxes can fall right on a zone's edge or a line.
            const float x = static_cast<float>(next() % 17) / 8 - 1, y = static_cast<float>(next() % 17) / 8 - 1;
            d.left = x - 0.125f;
            d.right = x + 0.125f;
            d.top = y + 0.25f;
            d.bottom = next() % 50 == 0 ? std::numeric_limits<float>::quiet_NaN() : y;
            frame.detections.push_back(d);
        }
        for (const Event &e : engine.feed(frame))
            append_json(out, e);
        // The limit is read from the engine's own configuration, since the caller's may be larger
        // than the 64 set above.
        if (engine.live_objects() > engine.config().objects.max_objects)
            fail("more objects live than max_objects");
        for (std::size_t z = 0; z < engine.config().zones.size(); z++) {
            uint64_t sum = 0;
            for (const ClassCount &c : engine.occupancy(z))
                sum += c.count;
            if (sum != engine.occupancy_total(z))
                fail("a zone's total is not the sum of its counts");
        }
    }
    for (const Event &e : engine.finish())
        append_json(out, e);
    if (engine.live_objects() != 0)
        fail("objects live after finish");
    for (std::size_t z = 0; z < engine.config().zones.size(); z++)
        if (engine.occupancy_total(z) != 0 || !engine.occupancy(z).empty())
            fail("a zone not empty after finish");
    return out;
}

void check_lines(const std::string &out) {
    std::size_t from = 0;
    while (from < out.size()) {
        const std::size_t newline = out.find('\n', from);
        if (newline == std::string::npos)
            fail("an event without its newline");
        // accept reports bad JSON by returning false instead of throwing. It also refuses an empty
        // line.
        if (!nlohmann::json::accept(out.substr(from, newline - from)))
            fail("an event line that is not JSON");
        from = newline + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Config config;
    config.objects.min_frames = 77;
    ConfigError error;
    if (!parse_config(text, "fuzz.json", &config, &error)) {
        check_refusal(text, config, error);
        return 0;
    }
    check_taken(config);
    const std::string first = run(config, text);
    check_lines(first);
    if (run(config, text) != first)
        fail("the same frames gave other events");
    return 0;
}
