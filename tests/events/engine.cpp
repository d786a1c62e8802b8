// The events engine on small scenes built here, each with the exact lines
// it must give; determinism and bounded memory on long inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cases.hpp"
#include "events.hpp"

namespace pexor::events {
namespace {

using capture::Detection;
using capture::Frame;
using pexor::test::PrintTo;

// Timestamps count a million to the second. The durations in the expected lines are in whole
// seconds instead, so a start of 1000000 and an end of 4000000 give a duration of 3.
constexpr uint64_t kSecond = 1000000;

// A detection whose tested point (the centre of the lower edge) is (x, y):
// every value a binary fraction, so that sides and edges are exact.
Detection at(int32_t id, const char *name, double x, double y, uint32_t score = 70) {
    Detection d;
    d.id = id;
    // The name is made a std::string because comparing two char pointers would compare addresses,
    // not text. Every name other than "car" gets class 0, so made-up names such as "class10000"
    // share one class number and differ by name alone.
    d.det_class = std::string(name) == "car" ? 2 : 0;
    d.name = name;
    d.score = score;
    // The sides are worked out in double and narrowed only at the end. For the halves and eighths
    // of the scenes the float is exact, and the box is printed with just these digits.
    d.left = static_cast<float>(x - 0.125);
    // The top lies above the bottom, so a box's centre is 0.125 higher than y. A zone with
    // "point": "centre" depends on this: for y = -0.5 the centre is at -0.375, inside a zone that
    // begins at -0.4, although the lower edge is outside it.
    d.top = static_cast<float>(y + 0.25);
    d.right = static_cast<float>(x + 0.125);
    // The bottom is y with no offset, only narrowed to float. The scene that puts a point on an
    // edge at 0.1 needs this, since an offset added and taken away again could round to a
    // neighbouring value.
    d.bottom = static_cast<float>(y);
    return d;
}

// Without detections this is an empty frame, which still moves the engine's time on. Scenes use
// that to let objects grow old: frame(5), frame(6), frame(7) are three seconds in which nothing is
// seen.
Frame frame(uint64_t seconds, std::vector<Detection> detections = {}) { return Frame{seconds * kSecond, std::move(detections)}; }

// Builds the engine's configuration from the same JSON text a user would write, so a scene tests
// the parser's defaults as well. A scene with {} runs wholly on those defaults.
Config config_of(const std::string &text) {
    Config config;
    ConfigError error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A text that fails to parse therefore marks the test as failed,
    // and the test still goes on with whatever config holds.
    EXPECT_TRUE(parse_config(text, "test.json", &config, &error)) << describe(error);
    return config;
}

// Feeds the frames in order and gives back one JSON text for each event, in the order the engine
// gave them. With finish false, objects still alive at the last frame stay alive, and the expected
// lines then hold no end for them.
std::vector<std::string> run(Engine &engine, const std::vector<Frame> &frames, bool finish) {
    std::vector<std::string> lines;
    // Shared by feed and finish, so that both are rendered alike. Each span is turned into text
    // before the engine is called again, so nothing here depends on how long its events stay
    // valid.
    auto take = [&](std::span<const Event> events) {
        for (const Event &e : events) {
            std::string line;
            append_json(line, e);
            // Every event must close its own line. The newline is checked first and then removed,
            // so the expected texts can be written without it while a missing one still fails the
            // test.
            EXPECT_EQ(line.back(), '\n');
            line.pop_back();
            lines.push_back(line);
        }
    };
    // The engine keeps its state from frame to frame, so the frames go in one by one and in the
    // scene's order; a different order would change starts, crossings and ends.
    for (const Frame &f : frames)
        take(engine.feed(f));
    // Ending the stream comes after the last frame, and its events are appended to the same list.
    // They carry the last frame's time: a scene whose last frame is at 2 s gets its "stream-ended"
    // events at 2000000.
    if (finish)
        take(engine.finish());
    return lines;
}

// One row of the table: a configuration, the frames to feed and the lines that must come out. Rows
// share nothing, so one can be added, moved or removed without touching the others.
struct Scene {
    // This becomes part of the test's name, so GoogleTest needs it unique and made only of
    // letters, digits and underscores. The struct stores just the pointer, which is why the rows
    // use string literals.
    const char *name;
    std::string config;
    std::vector<Frame> frames;
    // Whether the stream is ended after the last frame. Leave it false where the ends of the
    // remaining objects would only add lines that have nothing to do with the scene's point.
    bool finish;
    // Compared as a whole list, so an event too many, one missing or two in the wrong order fails
    // the scene just as a wrong value does.
    std::vector<std::string> expected;
};

// The object events' common text: the id, the class and the box of at().
const char *const kPerson1 = R"("event":"1000000-1","id":1,"class":0,"name":"person")";
// The three lists of an object in no zone, in the order in which they are written. There is no
// comma at either end, so the text can close an object or be followed by the reason of an end
// event.
const char *const kNoZones = R"("zones":[],"entered_zones":[],"loitering":[])";

// Puts the comma between the two parts and the braces around them. Neither part may begin or
// finish with a comma of its own, or the expected line would hold two in a row or one before the
// brace.
std::string object(const std::string &head, const std::string &rest) { return "{" + head + "," + rest + "}"; }

// In a frame the events of objects come first, then those of zones, then those of lines. An object
// is announced in its min_frames-th frame, the second where the configuration leaves that out, but
// its start and event id come from the first. The limits end_after and loitering must be exceeded:
// with end_after 2, an object last seen at 4 s is still alive at 6 s and ends at 7 s, with end
// 4000000 and duration 3. For update_every it is enough to reach the limit: with 2, an object
// announced at 1 s is updated at 3 s.
const std::vector<Scene> kScenes = {
    {"AnObjectThatFlickersStaysOneObjectAndEndsWhenGoneLongerThanEndAfter",
     R"({"objects": {"end_after": 2}})",
     {frame(1, {at(1, "person", 0, 0)}), frame(2, {at(1, "person", 0, 0)}), frame(3), frame(4, {at(1, "person", 0, 0)}),
      frame(5), frame(6), frame(7)},
     true,
     {object(std::string(R"("type":"new","timestamp":2000000,)") + kPerson1,
             std::string(R"("score":70,"top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,)") +
                 kNoZones),
      object(std::string(R"("type":"end","timestamp":7000000,)") + kPerson1,
             std::string(R"("score":70,"top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":4000000,)"
                         R"("duration":3,"first_box":[-0.125,0.25,0.125,0],)") +
                 kNoZones + R"(,"reason":"gone")")}},
    {"ACandidateBelowMinFramesIsDroppedSilently",
     R"({"objects": {"min_frames": 3}})",
     {frame(1, {at(1, "person", 0, 0), at(2, "car", 0.5, 0)}), frame(2, {at(1, "person", 0, 0), at(2, "car", 0.5, 0)}),
      frame(3, {at(2, "car", 0.5, 0)}), frame(5, {at(2, "car", 0.5, 0)})},
     true,
     {R"({"type":"new","timestamp":3000000,"event":"1000000-2","id":2,"class":2,"name":"car","score":70,"top_score":70,)"
      R"("box":[0.375,0.25,0.625,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"end","timestamp":5000000,"event":"1000000-2","id":2,"class":2,"name":"car","score":70,"top_score":70,)"
      R"("box":[0.375,0.25,0.625,0],"start":1000000,"end":5000000,"duration":4,"first_box":[0.375,0.25,0.625,0],)"
      R"("zones":[],"entered_zones":[],"loitering":[],"reason":"stream-ended"})"}},
    {"AClassChangeEndsTheObjectAndStartsAnotherWithTheSameId",
     R"({})",
     {frame(1, {at(1, "person", 0, 0, 60)}), frame(2, {at(1, "person", 0, 0, 80)}), frame(3, {at(1, "car", 0, 0, 50)}),
      frame(4, {at(1, "car", 0, 0, 40)})},
     false,
     {R"({"type":"new","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":80,)"
      R"("top_score":80,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"end","timestamp":3000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":80,)"
      R"("top_score":80,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":3000000,"duration":2,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":[],"entered_zones":[],"loitering":[],"reason":"class-changed"})",
      R"({"type":"new","timestamp":4000000,"event":"3000000-1","id":1,"class":2,"name":"car","score":40,)"
      R"("top_score":50,"box":[-0.125,0.25,0.125,0],"start":3000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})"}},
    {"AnIdSeenAgainAfterItsEndIsANewObject",
     R"({"objects": {"min_frames": 1}})",
     {frame(1, {at(1, "person", 0, 0)}), frame(4), frame(5, {at(1, "person", 0, 0)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"end","timestamp":4000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":1000000,"duration":0,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":[],"entered_zones":[],"loitering":[],"reason":"gone"})",
      R"({"type":"new","timestamp":5000000,"event":"5000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":5000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})"}},
    {"TwoObjectsSwappingIdsCrossTheLineBetweenThemBothWays",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})",
     {frame(1, {at(1, "person", -0.5, -0.5), at(2, "person", 0.5, -0.5)}),
      frame(2, {at(1, "person", 0.5, -0.5), at(2, "person", -0.5, -0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"new","timestamp":1000000,"event":"1000000-2","id":2,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-2","id":2,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"cross","timestamp":2000000,"line":"door","direction":"out","event":"1000000-1","id":1,"class":0,)"
      R"("name":"person","counts":{"in":0,"out":1}})",
      R"({"type":"cross","timestamp":2000000,"line":"door","direction":"in","event":"1000000-2","id":2,"class":0,)"
      R"("name":"person","counts":{"in":1,"out":1}})"}},
    // In, out, on the edge (inside), ...: in only after three in a row.
    {"AnObjectOnAZoneEdgeMovingFasterThanInertiaChangesNothingUntilItStays",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "yard", "points": [[-0.5, -1], [0.5, -1], [0.5, 0], [-0.5, 0]]}]})",
     {frame(1, {at(1, "person", 0, 0.5)}), frame(2, {at(1, "person", 0, -0.5)}), frame(3, {at(1, "person", 0, 0.5)}),
      frame(4, {at(1, "person", 0, 0)}), frame(5, {at(1, "person", 0, -0.5)}), frame(6, {at(1, "person", 0, 0.5)}),
      frame(7, {at(1, "person", 0, 0)}), frame(8, {at(1, "person", 0, -0.5)}), frame(9, {at(1, "person", 0, 0)}),
      frame(10, {at(1, "person", 0, 0.5)})},
     true,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.75,0.125,0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":9000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["yard"],"entered_zones":["yard"],"loitering":[]})",
      R"({"type":"zone","timestamp":9000000,"zone":"yard","counts":{"person":1}})",
      R"({"type":"end","timestamp":10000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.75,0.125,0.5],"start":1000000,"end":10000000,"duration":9,)"
      R"("first_box":[-0.125,0.75,0.125,0.5],"zones":["yard"],"entered_zones":["yard"],"loitering":[],"reason":"stream-ended"})",
      R"({"type":"zone","timestamp":10000000,"zone":"yard","counts":{"person":0}})"}},
    // From the left to the right through the line's end point (0, 0).
    {"ACrossingExactlyThroughALinesEndPointCounts",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "lines": [{"name": "door", "from": [0, -1], "to": [0, 0]}]})",
     {frame(1, {at(1, "person", -0.5, 0.5)}), frame(2, {at(1, "person", 0.5, -0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,0.75,-0.375,0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"cross","timestamp":2000000,"line":"door","direction":"out","event":"1000000-1","id":1,"class":0,)"
      R"("name":"person","counts":{"in":0,"out":1}})"}},
    // Onto the line and back; around its end to the other side and back;
    // only the last move goes through it.
    {"ALineTouchedOrPassedAroundIsNotCrossed",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "lines": [{"name": "door", "from": [0, -1], "to": [0, 0]}]})",
     {frame(1, {at(1, "person", -0.5, -0.5)}), frame(2, {at(1, "person", 0, -0.5)}), frame(3, {at(1, "person", -0.5, -0.5)}),
      frame(4, {at(1, "person", 0.5, 0.75)}), frame(5, {at(1, "person", -0.5, 0.75)}), frame(6, {at(1, "person", -0.5, -0.5)}),
      frame(7, {at(1, "person", 0, -0.5)}), frame(8, {at(1, "person", 0.5, -0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":8000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"cross","timestamp":8000000,"line":"door","direction":"out","event":"1000000-1","id":1,"class":0,)"
      R"("name":"person","counts":{"in":0,"out":1}})"}},
    // Time stands still while nothing is seen: the end is noticed only at
    // the next frame, however late it comes.
    {"ACaptureWithoutEmptyFramesEndsAnObjectAtTheNextFrame",
     R"({})",
     {frame(1, {at(1, "person", 0, 0)}), frame(2, {at(1, "person", 0, 0)}), frame(60, {at(2, "person", 0, 0)})},
     true,
     {R"({"type":"new","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"end","timestamp":60000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":2000000,"duration":1,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":[],"entered_zones":[],"loitering":[],"reason":"gone"})"}},
    {"AStreamThatEndsEndsEveryLiveObjectOldestFirstAndEmptiesTheZones",
     R"({"objects": {"min_frames": 1},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}]})",
     {frame(1, {at(2, "person", 0, 0)}), frame(2, {at(2, "person", 0, 0), at(1, "person", 0.5, 0)})},
     true,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-2","id":2,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{"person":1}})",
      R"({"type":"new","timestamp":2000000,"event":"2000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,0.25,0.625,0],"start":2000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":2000000,"zone":"all","counts":{"person":2}})",
      R"({"type":"end","timestamp":2000000,"event":"1000000-2","id":2,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":2000000,"duration":1,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":["all"],"entered_zones":["all"],"loitering":[],"reason":"stream-ended"})",
      R"({"type":"end","timestamp":2000000,"event":"2000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,0.25,0.625,0],"start":2000000,"end":2000000,"duration":0,)"
      R"("first_box":[0.375,0.25,0.625,0],"zones":["all"],"entered_zones":["all"],"loitering":[],"reason":"stream-ended"})",
      R"({"type":"zone","timestamp":2000000,"zone":"all","counts":{"person":0}})"}},
    {"MaxObjectsReachedEvictsTheObjectSeenLeastRecently",
     R"({"objects": {"min_frames": 1, "max_objects": 2}})",
     {frame(1, {at(1, "person", 0, 0), at(2, "person", 0.5, 0)}), frame(2, {at(2, "person", 0.5, 0), at(3, "person", -0.5, 0)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"new","timestamp":1000000,"event":"1000000-2","id":2,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,0.25,0.625,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"end","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":2000000,"duration":1,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":[],"entered_zones":[],"loitering":[],"reason":"evicted"})",
      R"({"type":"new","timestamp":2000000,"event":"2000000-3","id":3,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,0.25,-0.375,0],"start":2000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})"}},
    // The second detection of id 1 counts in the zone as one without an id;
    // the one below the class's min_score counts nowhere.
    {"ARepeatedIdInAFrameCountsOnceAsTheObjectAndThenAsIdless",
     R"({"objects": {"min_frames": 1, "classes": {"person": {"min_score": 50}}},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}]})",
     {frame(1, {at(1, "person", 0, 0), at(1, "person", 0.5, 0), at(-1, "person", 0.25, 0), at(-1, "person", 0.25, 0, 49)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{"person":3}})"}},
    // Loitering starts after more than 2 s in the zone, and makes an update.
    {"AnObjectStayingLongerThanLoiteringIsListedAsLoitering",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1, "loitering": 2}]})",
     {frame(1, {at(1, "person", 0, 0)}), frame(2, {at(1, "person", 0, 0)}), frame(3, {at(1, "person", 0, 0)}),
      frame(4, {at(1, "person", 0, 0)}), frame(5, {at(1, "person", 0, 0)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{"person":1}})",
      R"({"type":"update","timestamp":4000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":["all"]})"}},
    // A zone for cars only, tested at the boxes' centres; a line for people
    // only: the car crosses it unseen, the person's feet are below the zone.
    {"ClassFiltersAndTheCentrePointChooseWhatIsCounted",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "upper", "points": [[-1, -0.4], [1, -0.4], [1, 1], [-1, 1]], "inertia": 1, "point": "centre"},
                   {"name": "cars", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1, "classes": ["car"]}],
         "lines": [{"name": "mid", "from": [0, -1], "to": [0, 1], "classes": ["person"]}]})",
     {frame(1, {at(1, "person", -0.5, -0.5), at(2, "car", 0.5, 0.5)}),
      frame(2, {at(1, "person", 0.5, -0.5), at(2, "car", -0.5, 0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,"zones":["upper"],"entered_zones":["upper"],"loitering":[]})",
      R"({"type":"new","timestamp":1000000,"event":"1000000-2","id":2,"class":2,"name":"car","score":70,)"
      R"("top_score":70,"box":[0.375,0.75,0.625,0.5],"start":1000000,"end":null,"zones":["upper","cars"],"entered_zones":["upper","cars"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"upper","counts":{"car":1,"person":1}})",
      R"({"type":"zone","timestamp":1000000,"zone":"cars","counts":{"car":1}})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":["upper"],"entered_zones":["upper"],"loitering":[]})",
      R"({"type":"cross","timestamp":2000000,"line":"mid","direction":"out","event":"1000000-1","id":1,"class":0,)"
      R"("name":"person","counts":{"in":0,"out":1}})"}},
    // Updates when update_every has passed and when the best score rises;
    // none for a lower score.
    {"UpdatesComeWithUpdateEveryAndABetterScore",
     R"({"objects": {"min_frames": 1, "update_every": 2}})",
     {frame(1, {at(1, "person", 0, 0, 70)}), frame(2, {at(1, "person", 0, 0, 70)}), frame(3, {at(1, "person", 0, 0, 70)}),
      frame(4, {at(1, "person", 0, 0, 60)}), frame(5, {at(1, "person", 0, 0, 90)}), frame(6, {at(1, "person", 0, 0, 90)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":3000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"update","timestamp":5000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":90,)"
      R"("top_score":90,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})"}},
    // Room for id 3: the candidate id 2, seen least recently, goes without
    // an event; the object id 1 stays.
    {"ACandidateEvictedForRoomIsDroppedSilently",
     R"({"objects": {"max_objects": 2}})",
     {frame(1, {at(1, "person", 0, 0), at(2, "person", 0.5, 0)}), frame(2, {at(1, "person", 0, 0), at(3, "person", -0.5, 0)}),
      frame(3, {at(1, "person", 0, 0), at(3, "person", -0.5, 0)})},
     false,
     {R"({"type":"new","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})",
      R"({"type":"new","timestamp":3000000,"event":"2000000-3","id":3,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,0.25,-0.375,0],"start":2000000,"end":null,"zones":[],"entered_zones":[],"loitering":[]})"}},
    // A class that falls to zero is given as 0 once, then left out.
    {"AClassThatLeavesAZoneIsCountedZeroOnceThenLeftOut",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "left", "points": [[-1, -1], [0, -1], [0, 1], [-1, 1]], "inertia": 1}]})",
     {frame(1, {at(1, "person", -0.5, 0), at(2, "car", -0.5, 0.5)}),
      frame(2, {at(1, "person", 0.5, 0), at(2, "car", -0.5, 0.5)}),
      frame(3, {at(1, "person", 0.5, 0), at(2, "car", 0.5, 0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,0.25,-0.375,0],"start":1000000,"end":null,"zones":["left"],"entered_zones":["left"],"loitering":[]})",
      R"({"type":"new","timestamp":1000000,"event":"1000000-2","id":2,"class":2,"name":"car","score":70,)"
      R"("top_score":70,"box":[-0.625,0.75,-0.375,0.5],"start":1000000,"end":null,"zones":["left"],"entered_zones":["left"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"left","counts":{"car":1,"person":1}})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,0.25,0.625,0],"start":1000000,"end":null,"zones":[],"entered_zones":["left"],"loitering":[]})",
      R"({"type":"zone","timestamp":2000000,"zone":"left","counts":{"car":1,"person":0}})",
      R"({"type":"update","timestamp":3000000,"event":"1000000-2","id":2,"class":2,"name":"car","score":70,)"
      R"("top_score":70,"box":[0.375,0.75,0.625,0.5],"start":1000000,"end":null,"zones":[],"entered_zones":["left"],"loitering":[]})",
      R"({"type":"zone","timestamp":3000000,"zone":"left","counts":{"car":0}})"}},
    // One without an id counts for its frame only; an object gone leaves
    // the zone in the frame that ends it.
    {"ADetectionWithoutAnIdCountsForItsFrameOnlyAndAnObjectGoneLeavesAtOnce",
     R"({"objects": {"min_frames": 1},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}]})",
     {frame(1, {at(1, "person", 0, 0), at(-1, "person", 0.5, 0)}), frame(2), frame(5)},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{"person":2}})",
      R"({"type":"zone","timestamp":2000000,"zone":"all","counts":{"person":1}})",
      R"({"type":"end","timestamp":5000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":1000000,"duration":0,)"
      R"("first_box":[-0.125,0.25,0.125,0],"zones":["all"],"entered_zones":["all"],"loitering":[],"reason":"gone"})",
      R"({"type":"zone","timestamp":5000000,"zone":"all","counts":{"person":0}})"}},
    // With no room but tracks seen in this frame, id 2 stays id-less and
    // the second id 1 is still the repeat: no end, no second start.
    {"EvictionNeverTakesAnObjectSeenInTheSameFrame",
     R"({"objects": {"min_frames": 1, "max_objects": 1, "update_every": 100},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}],
         "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})",
     {frame(1, {at(1, "person", 0.5, -0.5)}),
      frame(2, {at(1, "person", -0.5, -0.5), at(2, "person", 0.5, 0.5), at(1, "person", 0.5, -0.5)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[0.375,-0.25,0.625,-0.5],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{"person":1}})",
      R"({"type":"update","timestamp":2000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.625,-0.25,-0.375,-0.5],"start":1000000,"end":null,"zones":["all"],"entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":2000000,"zone":"all","counts":{"person":3}})",
      R"({"type":"cross","timestamp":2000000,"line":"door","direction":"in","event":"1000000-1","id":1,"class":0,)"
      R"("name":"person","counts":{"in":1,"out":0}})"}},
    // Bytes that are not UTF-8 are written as U+FFFD: names that print the
    // same are one class, in zones and for the object.
    {"NamesThatPrintTheSameAreOneClass",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}]})",
     {frame(1, {at(3, "a\xff", 0, 0), at(-1, "a\xfe", 0.25, 0)}), frame(2, {at(3, "a\xfe", 0, 0)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-3","id":3,"class":0,"name":")" "a\xEF\xBF\xBD"
      R"(","score":70,"top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["all"],)"
      R"("entered_zones":["all"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"all","counts":{")" "a\xEF\xBF\xBD" R"(":2}})",
      R"({"type":"zone","timestamp":2000000,"zone":"all","counts":{")" "a\xEF\xBF\xBD" R"(":1}})"}},
    // 0.1 as a box's float and as the configuration's: a bottom edge at the
    // line touches it, and on the zone's edge is inside.
    {"APointWrittenAsALineOrAnEdgeStandsOnIt",
     R"({"objects": {"min_frames": 1, "update_every": 100},
         "zones": [{"name": "low", "points": [[-1, -1], [1, -1], [1, 0.1], [-1, 0.1]], "inertia": 1}],
         "lines": [{"name": "l", "from": [1, 0.1], "to": [-1, 0.1]}]})",
     {frame(1, {at(1, "person", 0, 0)}), frame(2, {at(1, "person", 0, 0.1)}), frame(3, {at(1, "person", 0, 0)})},
     false,
     {R"({"type":"new","timestamp":1000000,"event":"1000000-1","id":1,"class":0,"name":"person","score":70,)"
      R"("top_score":70,"box":[-0.125,0.25,0.125,0],"start":1000000,"end":null,"zones":["low"],"entered_zones":["low"],"loitering":[]})",
      R"({"type":"zone","timestamp":1000000,"zone":"low","counts":{"person":1}})"}},
};

// Holds nothing but the parameter. GoogleTest makes a new fixture for each scene, so each one
// passes or fails, and can be run, on its own.
class EngineScene : public ::testing::TestWithParam<Scene> {};

// The one test body behind all the scenes: it builds the scene's engine, plays the frames and
// compares the text.
TEST_P(EngineScene, GivesExactlyTheExpectedEvents) {
    const Scene &scene = GetParam();
    // A new engine for each scene, so that no live object, zone count or line count is carried
    // over from another one.
    Engine engine(config_of(scene.config));
    EXPECT_EQ(run(engine, scene.frames, scene.finish), scene.expected);
}

// Names each test after its scene. Without the lambda GoogleTest would number them, and a failure
// would say only at which place in the table it happened.
INSTANTIATE_TEST_SUITE_P(Scenes, EngineScene, ::testing::ValuesIn(kScenes),
                         [](const auto &info) { return std::string(info.param.name); });

// A scene of many objects wandering over zones and lines, from a fixed seed.
std::vector<Frame> wandering(std::size_t frames, uint32_t seed) {
    std::vector<Frame> out;
    // The generator's whole state lives in this call, so one call has no influence on another.
    // Unsigned arithmetic wraps around by definition, and the step below relies on that.
    uint32_t state = seed;
    // Captures by reference, so each call moves the shared state on by one step. Adding, removing
    // or reordering a draw therefore changes everything drawn after it, and with it what the tests
    // below see.
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly: multiplier and increment are both odd,
        // so the lowest bit just alternates between 0 and 1. Dropping eight bits keeps the small
        // remainders taken below from following that pattern. What is left lies below 2^24.
        return state >> 8;
    };
    for (std::size_t f = 0; f < frames; f++) {
        // Frames are a tenth of a second apart, beginning at 1 s, so 3000 of them cover five
        // minutes. The local variable hides the helper frame(), which could give whole seconds
        // only.
        Frame frame{1000000 + f * 100000, {}};
        // Between 0 and 7 detections, so some frames are empty and only let time pass.
        const std::size_t n = next() % 8;
        for (std::size_t i = 0; i < n; i++) {
            // Steps of a thousandth from -1 to 0.999: a remainder of 1500 gives 0.5 and one of 0
            // gives -1. Positions are drawn anew each time, so objects jump about and often change
            // sides of a line at 0.
            const double x = static_cast<double>(next() % 2000) / 1000 - 1;
            const double y = static_cast<double>(next() % 2000) / 1000 - 1;
            // About one detection in five has no id, and the rest share the ids 0 to 19. With so
            // few ids they come back often, may occur twice in a frame and may change class, while
            // still being more than a small max_objects leaves room for. The second draw is made
            // only when there is an id.
            const int32_t id = next() % 5 == 0 ? -1 : static_cast<int32_t>(next() % 20);
            // About a third are cars. Scores run from 0 to 99, so both sides of a min_score such
            // as 30 occur.
            frame.detections.push_back(at(id, next() % 3 == 0 ? "car" : "person", x, y, next() % 100));
        }
        // Moving hands over the list of detections without copying it. The loop makes a new frame
        // each round, so the emptied one is not used again.
        out.push_back(std::move(frame));
    }
    return out;
}

const char *const kBusyConfig = R"({"objects": {"min_frames": 2, "end_after": 0.5, "update_every": 1, "max_objects": 8,
    "classes": {"car": {"min_score": 30}}},
  "zones": [{"name": "left", "points": [[-1, -1], [0, -1], [0, 1], [-1, 1]], "inertia": 2, "loitering": 0.5},
            {"name": "middle", "points": [[-0.5, -0.5], [0.5, -0.5], [0, 0.5]], "classes": ["person"], "point": "centre"}],
  "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]},
            {"name": "gate", "from": [-1, 0], "to": [1, 0], "classes": ["car"]}]})";

// Compares complete outputs and not counts, so anything that varies between two engines, such as
// an order taken from addresses in memory, would show as a difference in the text.
TEST(EngineOutput, TheSameFramesTwiceGiveTheSameBytes) {
    // Drawn once and used for both runs, so a difference can come only from the engine. The run
    // has to be long enough for each kind of event looked for at the end.
    const std::vector<Frame> frames = wandering(3000, 7);
    std::string first, second;
    // The engine is built inside the loop, so the second run starts with nothing left from the
    // first: no objects and no line counts, which a cross event would print.
    for (std::string *out : {&first, &second}) {
        Engine engine(config_of(kBusyConfig));
        for (const Frame &f : frames)
            for (const Event &e : engine.feed(f))
                append_json(*out, e);
        // The ends of the objects still alive at the last frame are part of the output as well, so
        // the order in which they are closed is compared too.
        for (const Event &e : engine.finish())
            append_json(*out, e);
    }
    // Two empty texts would be equal too; the search for each kind of event below rules that out.
    EXPECT_EQ(first, second);
    // Every kind of event is in it, so that the comparison covers them all.
    for (const char *type : {"\"new\"", "\"update\"", "\"end\"", "\"zone\"", "\"cross\"", "\"evicted\"", "\"gone\""})
        EXPECT_NE(first.find(type), std::string::npos) << type;
}

// Ending a stream must clear the objects, the zones and the clock, but not the totals of the
// lines. The clock matters because the first pass stops at 50.9 s and the second begins at 1 s
// again: if the old time were kept, the early frames would count at 50.9 s and the texts would
// differ.
TEST(EngineOutput, FedAgainAfterFinishStartsAfreshAndKeepsTheLineCounts) {
    const std::vector<Frame> frames = wandering(500, 11);
    Engine engine(config_of(kBusyConfig));
    std::string first, second;
    for (const Frame &f : frames)
        for (const Event &e : engine.feed(f))
            append_json(first, e);
    // Its events are not collected, because only the state it leaves behind matters here.
    engine.finish();
    // Checked right after finish and before the next feed, which would bring new objects in.
    EXPECT_EQ(engine.live_objects(), 0u);
    // Objects that were in a zone at the end must have left it. Otherwise the second pass would
    // start with people already counted, and its zone events would show higher numbers than those
    // of a new engine.
    EXPECT_EQ(engine.occupancy_total(0), 0u);
    EXPECT_EQ(engine.occupancy_total(1), 0u);
    // A line has one entry per class name, so the total is the sum over all entries and both
    // directions. It is read after finish, which must leave it as it was.
    uint64_t crossed = 0;
    for (const LineCount &c : engine.crossings(0))
        crossed += c.in + c.out;
    // Without a single crossing, the comparison with twice this number at the end would be 0
    // against 0 and prove nothing.
    EXPECT_GT(crossed, 0u);
    // The same stream again: the same object events, the counts go on.
    for (const Frame &f : frames)
        for (const Event &e : engine.feed(f))
            if (e.type != EventType::kCross)
                append_json(second, e);
    // The cross events are left out on both sides because they print the running counts, which go
    // on from the first pass in one engine and start at zero in the other. All other events must
    // agree byte for byte.
    std::string first_without_crosses;
    // The yardstick is an engine that has seen no earlier stream, so a trace of the first pass in
    // the reused engine shows up as a difference.
    Engine fresh(config_of(kBusyConfig));
    for (const Frame &f : frames)
        for (const Event &e : fresh.feed(f))
            if (e.type != EventType::kCross)
                append_json(first_without_crosses, e);
    // Covers event ids and timestamps too: an object started in the second pass gets the id it
    // would have in a new engine.
    EXPECT_EQ(second, first_without_crosses);
    uint64_t crossed_twice = 0;
    for (const LineCount &c : engine.crossings(0))
        crossed_twice += c.in + c.out;
    // Exactly twice: the second pass repeats each crossing once and adds none. A move drawn from
    // an object's last place in the first pass to its first place in the second could make an
    // extra one, so positions have to be forgotten at finish.
    EXPECT_EQ(crossed_twice, 2 * crossed);
}

// Time in the engine does not run backwards. The frame at 3 s that follows one at 10 s is still
// used, with its detection, but as if it came at 10 s.
TEST(EngineOutput, AFrameOlderThanTheLastCountsAtTheLastOnesTime) {
    Engine engine(config_of(R"({"objects": {"min_frames": 1}})"));
    // An empty frame is enough to set the time, and it leaves no object or event that could mix
    // with those of the next one.
    engine.feed(frame(10));
    const std::span<const Event> events = engine.feed(frame(3, {at(1, "person", 0, 0)}));
    // ASSERT and not EXPECT, because the lines below read the first event, and reading it from an
    // empty span would be undefined.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].timestamp, 10 * kSecond);
    // The start must use the corrected time as well as the timestamp, or the object would begin
    // seven seconds before the event that announces it.
    EXPECT_EQ(events[0].start, 10 * kSecond);
    // The id is built from the start and the detection's id. With the frame's own time it would
    // read "3000000-1".
    EXPECT_EQ(event_id(events[0]), "10000000-1");
}

// Class names come from the input, so the counts of a line need a bound. 1100 names cross the line
// once each: the first 1024 are counted, and the last 76 neither get an entry nor make an event.
TEST(EngineMemory, ALineKeepsCountsForAtMostItsBoundOfClassNames) {
    Engine engine(config_of(R"({"objects": {"min_frames": 1},
        "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})"));
    // Counted by hand because the frames are only 1000 apart, a thousandth of a second, which the
    // whole seconds of frame() cannot express.
    uint64_t t = kSecond;
    std::size_t crosses = 0;
    // A copy of the text and not a pointer into an event, as it is read after many more calls to
    // the engine.
    std::string last_crossed;
    for (int i = 0; i < 1100; i++) {
        // Starting at 10000 gives all names the same number of digits, so the order of the text is
        // the order of arrival. With plain numbers "class999" would sort after "class1023", and
        // which name comes last would depend on how the entries are ordered.
        const std::string name = "class" + std::to_string(10000 + i);
        // From right to left at y = -0.5, straight through a line that runs from -1 to 1 at x = 0.
        // The first position only places the object, and the second makes its one crossing.
        for (double x : {0.5, -0.5}) {
            // Each name comes with an id of its own, so each is a new object and not a change of
            // class, which would end the object before it could cross.
            for (const Event &e : engine.feed(Frame{t, {at(i, name.c_str(), x, -0.5)}}))
                if (e.type == EventType::kCross) {
                    crosses++;
                    last_crossed = e.name;
                }
            t += 1000;
        }
    }
    // The number of entries stops at the bound although 76 more names have crossed.
    EXPECT_EQ(engine.crossings(0).size(), 1024u);
    // The events stop with the entries: a crossing that finds no room for its name is not reported
    // either.
    EXPECT_EQ(crosses, 1024u);
    // Names keep their places in the order they came. The last to find room is the 1024th, with i
    // = 1023 and so "class11023"; a later name does not push an earlier one out.
    EXPECT_EQ(last_crossed, "class11023");
    EXPECT_EQ(engine.crossings(0).back().name, "class11023");
}

// Each detection has a new id, the worst case for memory, since no track is ever continued. Only
// max_objects can hold the number down here.
TEST(EngineMemory, IdsThatNeverRepeatKeepAtMostMaxObjectsLive) {
    // With min_frames 1 each id is an object at once, so its eviction gives an event; a candidate
    // would go silently and not be counted. An end_after of 1000 s is far more than the 100 s of
    // the stream, so no object ends by being gone.
    Engine engine(config_of(R"({"objects": {"min_frames": 1, "max_objects": 100, "end_after": 1000},
        "zones": [{"name": "all", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]]}]})"));
    int32_t id = 0;
    uint64_t evicted = 0;
    // The highest number seen after any frame, because looking only at the end would miss a
    // passing excess.
    std::size_t most = 0;
    // Declared outside the loop so that its vector keeps its memory over the 100000 frames.
    Frame f;
    for (uint64_t n = 0; n < 100000; n++) {
        f.timestamp = n * 1000;
        // The frame is reused, so the last three detections must go first; otherwise each frame
        // would bring all the earlier ids again.
        f.detections.clear();
        // Three new ids per frame stay far below the limit of 100. That leaves older objects to
        // evict, which is needed because one seen in the same frame is not taken.
        for (int i = 0; i < 3; i++)
            f.detections.push_back(at(id++, "person", 0, 0));
        // The comparison is made before the addition and adds 1 or 0, so this counts the evictions
        // among the frame's events.
        for (const Event &e : engine.feed(f))
            evicted += e.reason == EndReason::kEvicted;
        most = std::max(most, engine.live_objects());
    }
    // Equality shows both that the limit is reached and that it is not passed after any frame.
    EXPECT_EQ(most, 100u);
    // 100000 frames of three ids make 300000 objects. The stream is not finished, so the last 100
    // are still alive and the other 299900 must each have been reported as evicted, exactly once.
    EXPECT_EQ(evicted, 300000u - 100u);
}

}  // namespace
}  // namespace pexor::events
