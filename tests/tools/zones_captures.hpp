// The zones captures the suites of the programs that feed the events
// engine share: a capture of the test's own making that walks through a
// zone and across a line, and the zones file it is made for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "captures.hpp"
#include "events.hpp"

namespace pexor::test::zones {

struct Seen {
    int id, det_class;
    std::string name;
    float x, bottom;  // the box's lower edge's centre
};

inline std::string line_of(uint64_t timestamp, const std::vector<Seen> &seen) {
    nlohmann::json detections = nlohmann::json::array();
    for (const Seen &s : seen)
        detections.push_back({{"id", s.id},
                              {"class", s.det_class},
                              {"name", s.name},
                              {"score", 60},
                              {"left", s.x - 0.125f},
                              {"top", s.bottom + 0.5f},
                              {"right", s.x + 0.125f},
                              {"bottom", s.bottom}});
    return nlohmann::json{{"timestamp", timestamp}, {"detections", detections}}.dump() + "\n";
}

// A person walks across the door line into the zone and leaves; a car
// stays in the zone throughout; a second person comes in the last frames.
inline std::string walk_capture() {
    const Seen car{2, 2, "car", 0.5f, -0.25f};
    std::string capture;
    uint64_t t = 1'000'000;
    for (float x : {-0.75f, -0.5f, -0.25f, -0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.625f}) {
        capture += line_of(t, {{1, 1, "person", x, -0.5f}, car});
        t += 200'000;
    }
    for (int i = 0; i < 13; i++, t += 200'000)
        capture += line_of(t, {car});
    for (int i = 0; i < 2; i++, t += 200'000)
        capture += line_of(t, {{3, 1, "person", -0.5f, -0.5f}, car});
    return capture;
}

inline const std::string kZones = R"({"objects": {"min_frames": 2, "end_after": 2.0},
 "zones": [{"name": "yard", "points": [[0, -1], [1, -1], [1, 1], [0, 1]], "inertia": 2}],
 "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})";

// What the engine itself makes of a capture with the zones file at
// `zones_path`: its events as JSON lines without the newline, those of the
// frames alone and then with the end's; the first zone's occupancy after
// the last frame, and the first line's counts at the end.
struct EngineRun {
    std::vector<std::string> fed, all;
    std::vector<events::ClassCount> occupancy;
    uint64_t total = 0;
    std::vector<events::LineCount> crossings;
};

inline EngineRun run_engine(const std::string &capture, const std::string &zones_path) {
    EngineRun run;
    events::Config config;
    events::ConfigError error;
    EXPECT_TRUE(events::read_config(zones_path, &config, &error)) << events::describe(error);
    std::vector<capture::Frame> frames;
    capture::ParseError parse_error;
    EXPECT_TRUE(frames_in(capture, &frames, &parse_error));
    events::Engine engine(std::move(config));
    auto take = [&run](std::span<const events::Event> happened) {
        for (const auto &event : happened) {
            std::string json;
            events::append_json(json, event);
            json.pop_back();
            run.all.push_back(json);
        }
    };
    for (const auto &frame : frames)
        take(engine.feed(frame));
    run.fed = run.all;
    if (!engine.config().zones.empty()) {
        const auto occupancy = engine.occupancy(0);
        run.occupancy.assign(occupancy.begin(), occupancy.end());
        run.total = engine.occupancy_total(0);
    }
    take(engine.finish());
    if (!engine.config().lines.empty()) {
        const auto crossings = engine.crossings(0);
        run.crossings.assign(crossings.begin(), crossings.end());
    }
    return run;
}

}  // namespace pexor::test::zones
