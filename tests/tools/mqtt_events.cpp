// pexor-mqtt --zones against real parts: a capture replayed by pexor-sim,
// the events and the retained zone and line topics read back with
// mosquitto_sub from a mosquitto broker of the test's own, compared with
// what the events engine itself makes of the same capture file.
#include <gtest/gtest.h>

#include "mqtt_bridge.hpp"
#include "zones_captures.hpp"

namespace pexor::test::mqtt {
namespace {

using pexor::test::PrintTo;

using zones::kZones;
using zones::walk_capture;

// The retained line topics below the channel and their counts at the end.
std::map<std::string, std::string> line_topics(const zones::EngineRun &run) {
    std::map<std::string, std::string> topics;
    // The totals are summed here from the classes' own counts. With person at in 1, out 0 and car
    // at in 0, out 1, both all/in and all/out come to 1. With no crossings the map still holds the
    // two totals, at 0.
    uint64_t in = 0, out = 0;
    for (const auto &count : run.crossings) {
        topics["line/door/" + count.name + "/in"] = std::to_string(count.in);
        topics["line/door/" + count.name + "/out"] = std::to_string(count.out);
        in += count.in;
        out += count.out;
    }
    topics["line/door/all/in"] = std::to_string(in);
    topics["line/door/all/out"] = std::to_string(out);
    return topics;
}

// A plain text search, not a JSON parse: it matches the key and value with no space after the
// colon, so it depends on the engine writing compact JSON.
bool has_type(const std::vector<std::string> &lines, const std::string &type) {
    return std::any_of(lines.begin(), lines.end(), [&type](const std::string &l) {
        return l.find("\"type\":\"" + type + "\"") != std::string::npos;
    });
}

// Two moments are compared with the engine's run. Before the stop the topic must hold
// expected.fed, the events the frames alone cause; after SIGINT it must hold expected.all, which
// adds those that the stream's end causes.
TEST(MqttZones, TheEventsTopicGetsTheEnginesEventsOfTheCaptureAndTheRetainedCountsEndRight) {
    TempDir dir;
    const std::string capture = walk_capture();
    write_file(dir.file("walk.jsonl"), capture);
    write_file(dir.file("zones.json"), kZones);
    // The engine reads the same capture text and the same zones file that the real programs get
    // below, so a difference in the events can't come from the input.
    const zones::EngineRun expected = zones::run_engine(capture, dir.file("zones.json"));
    // The capture does what the test is about.
    for (const char *type : {"new", "update", "end", "zone", "cross"})
        ASSERT_TRUE(has_type(expected.all, type)) << type;
    // The stop has to add at least one event. If both lists were equal, the comparison after
    // SIGINT would show nothing that the one before it had not shown.
    ASSERT_GT(expected.all.size(), expected.fed.size());

    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    // The reader has to be subscribed before the bridge starts: events are not retained, so one
    // published earlier would be lost to it and the lists could not match.
    Reader reader(broker, {base + "events"}, "%p");
    ASSERT_TRUE(reader.ready());
    // Kept open after its last frame: the stop ends the stream's objects.
    Sim sim({"--replay", dir.file("walk.jsonl"), "--keep-open", "--fps", "50", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json"), "--qos", "1"}));
    // Waits at most 200 times 50 ms, about 10 seconds. The loop looks at the number of lines only;
    // the assertion after it compares their content and also fails if there are too many.
    for (int i = 0; i < 200 && reader.lines().size() < expected.fed.size(); i++)
        std::this_thread::sleep_for(50ms);
    // This must hold before the signal is sent. A stop in the middle of the replay would end the
    // objects early, and the final list would differ from the engine's for a reason the test is
    // not about.
    ASSERT_EQ(reader.lines(), expected.fed) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    EXPECT_TRUE(reader.caught_up());
    EXPECT_EQ(reader.lines(), expected.all);

    // Occupancy and line counts end differently: the stop takes the objects out of the zone, so
    // its topics go back to 0, while the crossings counted so far stay in the line topics.
    EXPECT_EQ(retained(broker, base + "zone/yard/all"), "0");
    EXPECT_EQ(retained(broker, base + "zone/yard/person"), "0");
    EXPECT_EQ(retained(broker, base + "zone/yard/car"), "0");
    for (const auto &[topic, count] : line_topics(expected))
        EXPECT_EQ(retained(broker, base + topic), count) << topic;
    // Events are not retained.
    EXPECT_EQ(retained(broker, base + "events"), "");
}

// The service ends the stream after the capture's last frame: its objects
// end then, before the next subscription's replay starts them again.
TEST(MqttZones, AStreamThatTheServiceEndsEndsItsObjectsBeforeTheNextSubscription) {
    TempDir dir;
    const std::string capture = walk_capture();
    write_file(dir.file("walk.jsonl"), capture);
    write_file(dir.file("zones.json"), kZones);
    const zones::EngineRun expected = zones::run_engine(capture, dir.file("zones.json"));
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    Reader reader(broker, {base + "events"}, "%p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("walk.jsonl"), "--fps", "50", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    // Here expected.all is awaited without a signal, since the end events must come from the
    // stream ending by itself. The replay runs without --keep-open for that reason.
    for (int i = 0; i < 200 && reader.lines().size() < expected.all.size(); i++)
        std::this_thread::sleep_for(50ms);
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    // One copy is taken so that the size check and the comparison below look at the same list,
    // even if the reader still receives lines.
    const std::vector<std::string> lines = reader.lines();
    // More lines than expected are allowed, because a further subscription replays the capture and
    // brings its events again. Only the first expected.all.size() lines are compared, and this
    // assertion keeps that range within the vector.
    ASSERT_GE(lines.size(), expected.all.size()) << bridge.err_so_far();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.all.size())),
              expected.all);
}

// Small hand-made captures, each through the real programs: what the events
// topic carries is exactly what the engine makes of the same capture file.
struct HandMade {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    std::string name;
    std::string zones;                             // the zones file
    std::vector<std::vector<zones::Seen>> frames;
    // In microseconds. When given, there must be one for each frame, as the test indexes this list
    // with the frame's number.
    std::vector<uint64_t> timestamps = {};  // the frames'; none: a second apart
};

using zones::Seen;
// The class id 0 goes with the 0=person that the simulator is given in the hand-made test. The
// height stays at -0.5, so the cases move a person along x only.
Seen person_at(float x, int id = 1) { return {id, 0, "person", x, -0.5f}; }

// Each case sits at an edge of the engine's rules. The flickering object misses one frame with
// end_after at 2, then four in a row. The ids that swap go from -0.5 to 0.5 and back across a line
// at x = 0, one in each direction. The yard ends at x = 0.5, so 0.375 is inside and 0.625 outside:
// the person changes sides on each of the first five frames, then stays inside, which makes three
// frames in a row for an inertia of 3. The capture without empty frames jumps from 1.2 to 60
// seconds instead.
const HandMade kHandMade[] = {
    {"an_object_that_flickers",
     R"({"objects": {"end_after": 2}})",
     {{person_at(0)}, {person_at(0)}, {}, {person_at(0)}, {person_at(0)}, {}, {}, {}, {}}},
    {"a_class_change",
     R"({})",
     {{person_at(0)}, {person_at(0)}, {{1, 2, "car", 0, -0.5f}}, {{1, 2, "car", 0, -0.5f}}}},
    {"an_id_reused_after_its_end",
     R"({"objects": {"min_frames": 1, "end_after": 2}})",
     {{person_at(0)}, {}, {}, {}, {person_at(0)}}},
    {"two_objects_swapping_ids_across_a_line",
     R"({"objects": {"min_frames": 1}, "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})",
     {{person_at(-0.5f, 1), person_at(0.5f, 2)}, {person_at(0.5f, 1), person_at(-0.5f, 2)}}},
    {"a_zone_edge_crossed_faster_than_inertia",
     R"({"objects": {"min_frames": 1},
         "zones": [{"name": "yard", "points": [[-0.5, -1], [0.5, -1], [0.5, 0], [-0.5, 0]], "inertia": 3}]})",
     {{person_at(0.375f)}, {person_at(0.625f)}, {person_at(0.375f)}, {person_at(0.625f)}, {person_at(0.375f)},
      {person_at(0.375f)}, {person_at(0.375f)}}},
    {"a_capture_without_empty_frames",
     R"({"objects": {"end_after": 2}})",
     {{person_at(0)}, {person_at(0)}, {person_at(0.5f, 5)}, {person_at(0.5f, 5)}},
     {1'000'000, 1'200'000, 60'000'000, 60'200'000}},
    {"a_stream_that_ends_with_objects_live",
     R"({"objects": {"min_frames": 1},
         "zones": [{"name": "everywhere", "points": [[-1, -1], [1, -1], [1, 1], [-1, 1]], "inertia": 1}]})",
     {{person_at(-0.5f, 2)}, {person_at(-0.5f, 2), person_at(0.5f, 1)}}},
    {"max_objects_reached",
     R"({"objects": {"min_frames": 1, "max_objects": 2}})",
     {{person_at(-0.5f, 1), person_at(0, 2)}, {person_at(-0.5f, 1), person_at(0, 2), person_at(0.5f, 3)}}},
};

// Needs no setup of its own; it ties the table's type to the parameterised test, which builds all
// its parts from the one case.
class MqttHandMade : public testing::TestWithParam<HandMade> {};

TEST_P(MqttHandMade, TheEventsTopicCarriesTheEnginesEventsOfTheCapture) {
    const HandMade &c = GetParam();
    TempDir dir;
    std::string capture;
    // Without timestamps the first frame is at 1'000'000, the second at 2'000'000 and so on, so
    // time starts at one second and not at 0.
    for (std::size_t i = 0; i < c.frames.size(); i++)
        capture += zones::line_of(c.timestamps.empty() ? (i + 1) * 1'000'000 : c.timestamps[i], c.frames[i]);
    write_file(dir.file("capture.jsonl"), capture);
    write_file(dir.file("zones.json"), c.zones);
    const zones::EngineRun expected = zones::run_engine(capture, dir.file("zones.json"));
    // A case for which the engine makes no events would pass with an empty topic and prove
    // nothing.
    ASSERT_FALSE(expected.all.empty()) << capture;

    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    // Two topics share this reader, so the format puts the topic before the payload and of_topic
    // separates them again.
    Reader reader(broker, {base + "events", base + "frames"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("capture.jsonl"), "--keep-open", "--fps", "50", "--classes", "0=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"-e", "--zones", dir.file("zones.json"), "--qos", "1"}));
    // Picks one topic's payloads in order of arrival. The space after the topic is part of the
    // match, so a longer topic with the same beginning is not taken; the topic and that space are
    // then cut off.
    auto of_topic = [&reader](const std::string &topic) {
        std::vector<std::string> payloads;
        for (const auto &line : reader.lines())
            if (line.rfind(topic + " ", 0) == 0)
                payloads.push_back(line.substr(topic.size() + 1));
        return payloads;
    };
    // A frame's events follow it in the one queue: once the last frame is
    // out, the stop comes after all of them.
    for (int i = 0; i < 200 && of_topic(base + "frames").size() < c.frames.size(); i++)
        std::this_thread::sleep_for(50ms);
    // The capture's empty frames count here as well: the flickering case needs nine messages
    // although only four of its frames hold a person.
    ASSERT_EQ(of_topic(base + "frames").size(), c.frames.size()) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    EXPECT_TRUE(reader.caught_up());
    EXPECT_EQ(of_topic(base + "events"), expected.all);
}

// The case's name replaces the default index, so a failure reads as, for example,
// Captures/MqttHandMade with an_id_reused_after_its_end at the end, and one case can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Captures, MqttHandMade, testing::ValuesIn(kHandMade),
                         [](const auto &info) { return info.param.name; });

// While the car stands in the zone its occupancy holds; the stop empties it.
TEST(MqttZones, OccupancyIsRetainedWhileObjectsStayAndFallsToZeroAtTheStop) {
    TempDir dir;
    const std::string capture = walk_capture();
    write_file(dir.file("walk.jsonl"), capture);
    write_file(dir.file("zones.json"), kZones);
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    // Subscribed before the bridge starts, to see the values in the order they are published. A
    // later subscriber would get just the last retained value of each topic and miss the 2.
    Reader reader(broker, {base + "zone/#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("walk.jsonl"), "--keep-open", "--fps", "50", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    // The total starts at 0, then the car and the person are in, then the car alone.
    EXPECT_TRUE(reader.wait_for(base + "zone/yard/all 0\n")) << reader.text();
    EXPECT_TRUE(reader.wait_for(base + "zone/yard/all 2\n")) << reader.text() << bridge.err_so_far();
    // The person's 0 after both were in: the start gives every class of the table its 0 too.
    const auto person_left = [&reader, &base] {
        // One snapshot serves both searches, so the position found for the total is valid in the
        // text that is searched for the person's 0.
        const std::string text = reader.text();
        const std::size_t both = text.find(base + "zone/yard/all 2\n");
        return both != std::string::npos && text.find(base + "zone/yard/person 0\n", both) != std::string::npos;
    };
    for (int i = 0; i < 200 && !person_left(); i++)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(person_left()) << reader.text();
    EXPECT_TRUE(reader.caught_up());
    // Read before the signal: --keep-open holds the stream open after the last frame, so the car
    // still stands in the yard and both its own topic and the total read 1.
    EXPECT_EQ(retained(broker, base + "zone/yard/car"), "1");
    EXPECT_EQ(retained(broker, base + "zone/yard/all"), "1");
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    EXPECT_EQ(retained(broker, base + "zone/yard/car"), "0");
    EXPECT_EQ(retained(broker, base + "zone/yard/all"), "0");
}

// What an earlier run left retained: every class topic of the zone and the
// line, of the classes this run sees and of one it never sees, and the
// totals. This run starts them all again from 0.
TEST(MqttZones, ARestartStartsEveryClassTopicOfTheTableAtZero) {
    TempDir dir;
    const std::string capture = walk_capture();
    write_file(dir.file("walk.jsonl"), capture);
    write_file(dir.file("zones.json"), kZones);
    const zones::EngineRun expected = zones::run_engine(capture, dir.file("zones.json"));
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    std::map<std::string, std::string> now;  // what each topic should read at the end
    // The total has topics of the same shape as a class, so "all" goes through the same loop. The
    // truck is the class that the capture does not contain.
    for (const char *name : {"person", "car", "truck", "all"}) {
        now["zone/yard/" + std::string(name)] = "0";
        now["line/door/" + std::string(name) + "/in"] = "0";
        now["line/door/" + std::string(name) + "/out"] = "0";
    }
    // Replaces the zeros of the line topics that the capture does count. The zone topics keep
    // their 0, since the stop empties the yard.
    for (const auto &[topic, count] : line_topics(expected))
        now[topic] = count;
    // Plays the earlier run: each topic gets a retained 17 before the bridge starts. With -q 1
    // mosquitto_pub waits for the broker's acknowledgement, so an exit status of 0 means the
    // broker has taken the message.
    for (const auto &[topic, count] : now) {
        Subprocess pub({{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1", "-r",
                         "-t", base + topic, "-m", "17"}});
        ASSERT_EQ(pub.wait(5s).exit_status, 0) << topic;
    }
    // Shows that the old value really is there to be replaced; otherwise the final 0 would say
    // less about the restart.
    ASSERT_EQ(retained(broker, base + "zone/yard/truck"), "17");

    Reader reader(broker, {base + "events"}, "%p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("walk.jsonl"), "--keep-open", "--fps", "50", "--classes",
             "1=person,2=car,3=truck"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    for (int i = 0; i < 200 && reader.lines().size() < expected.fed.size(); i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(reader.lines(), expected.fed) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    // A topic that the bridge left alone would still read 17 here, the truck's included.
    for (const auto &[topic, count] : now)
        EXPECT_EQ(retained(broker, base + topic), count) << topic;
}

// A zone or line that counts only some classes starts only those at 0: a
// topic for a class it never counts would stand for nothing.
TEST(MqttZones, AZoneAndALineWithAClassFilterStartOnlyTheirClassesAtZero) {
    TempDir dir;
    write_file(dir.file("walk.jsonl"), walk_capture());
    write_file(dir.file("zones.json"),
               R"({"zones": [{"name": "yard", "points": [[0, -1], [1, -1], [1, 1], [0, 1]], "classes": ["car"]}],
                   "lines": [{"name": "door", "from": [0, -1], "to": [0, 1], "classes": ["car"]}]})");
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/";
    Sim sim({"--replay", dir.file("walk.jsonl"), "--keep-open", "--fps", "50", "--classes",
             "1=person,2=car,3=truck"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    // That a topic is missing means something only once the start has published its zeros. The
    // car's line topic is therefore awaited first, and the truck's topics are looked up after it;
    // retained gives an empty string where nothing is stored.
    std::string car;
    for (int i = 0; i < 100 && car.empty(); i++)
        car = retained(broker, base + "line/door/car/in");
    EXPECT_FALSE(car.empty()) << bridge.err_so_far();
    EXPECT_EQ(retained(broker, base + "zone/yard/truck"), "");
    EXPECT_EQ(retained(broker, base + "line/door/truck/in"), "");
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
}

// A class named "all" keeps a topic of its own beside the zone's total.
TEST(MqttZones, AClassNamedAllIsNotTakenForTheTotal) {
    TempDir dir;
    std::string capture;
    // Four frames, a second apart, each with the same two objects in the yard, one of class "all"
    // and one car. The total must reach 2 while each class stays at 1, so a mix-up of the two
    // topics would show in the numbers.
    for (uint64_t t = 1; t <= 4; t++)
        capture += zones::line_of(t * 1'000'000, {{1, 1, "all", 0.5f, -0.5f}, {2, 2, "car", 0.25f, -0.5f}});
    write_file(dir.file("all.jsonl"), capture);
    write_file(dir.file("zones.json"), kZones);
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    const std::string base = "pexor/" + kDevice + "/0/zone/yard/";
    Reader reader(broker, {base + "#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("all.jsonl"), "--keep-open", "--fps", "50", "--classes", "1=all,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    EXPECT_TRUE(reader.wait_for(base + "all 2\n")) << reader.text() << bridge.err_so_far();
    EXPECT_TRUE(reader.caught_up());
    // The class's first letter is percent-encoded: 61 is the hexadecimal code of "a". That leaves
    // the plain "all" to the total.
    EXPECT_EQ(retained(broker, base + "%61ll"), "1");
    EXPECT_EQ(retained(broker, base + "car"), "1");
    EXPECT_EQ(retained(broker, base + "all"), "2");
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
}

// Collects the retained and live messages below the discovery prefix until the expected configs
// are there, then checks that each names the right state topic and that the sensors can be told
// apart.
TEST(MqttZones, DiscoveryHasAnOccupancyAndACountSensorPerZoneAndACounterPerLineAndDirection) {
    TempDir dir;
    write_file(dir.file("zones.json"), kZones);
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"ha/#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--fps", "10", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json"), "--discovery", "ha"}));
    const std::string node = "ha/binary_sensor/dev1/";
    const std::string sensor = "ha/sensor/dev1/";
    // Maps each config topic to the state topic it must name. The occupancy and the count sensor
    // share one state topic, as both are derived from the zone's total.
    const std::map<std::string, std::string> states = {
        {node + "pexor_0__zone_yard_occupied/config", "pexor/dev1/0/zone/yard/all"},
        {sensor + "pexor_0__zone_yard_count/config", "pexor/dev1/0/zone/yard/all"},
        {sensor + "pexor_0__line_door_in/config", "pexor/dev1/0/line/door/all/in"},
        {sensor + "pexor_0__line_door_out/config", "pexor/dev1/0/line/door/all/out"},
    };
    std::map<std::string, nlohmann::json> configs;
    for (int i = 0; i < 200; i++) {
        // Built anew from all lines on each round, so a later config for a topic replaces an
        // earlier one.
        configs.clear();
        for (const auto &line : reader.lines()) {
            const auto space = line.find(' ');
            // The topics hold no space, so the first one ends the topic even if the JSON has more.
            // Parsing with exceptions off turns bad JSON into a discarded value, which the
            // is_object check below then reports with its topic.
            configs[line.substr(0, space)] = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
        }
        // The class counts' configs come after the zones' and lines'.
        if (std::all_of(states.begin(), states.end(), [&configs](const auto &s) { return configs.count(s.first); }) &&
            configs.count(sensor + "pexor_0_person/config"))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // Before any object, the totals are there for the sensors to show.
    EXPECT_EQ(retained(broker, "pexor/dev1/0/zone/yard/all"), "0");
    EXPECT_EQ(retained(broker, "pexor/dev1/0/line/door/all/in"), "0");
    EXPECT_EQ(retained(broker, "pexor/dev1/0/line/door/all/out"), "0");
    bridge.send_signal(SIGINT);
    ASSERT_EQ(bridge.wait(10s).exit_status, 0);
    std::set<std::string> unique_ids;
    for (const auto &[topic, state] : states) {
        // Must come before the lookup: operator[] on the map would add an empty entry for a
        // missing topic and hide that no config arrived.
        ASSERT_TRUE(configs.count(topic)) << topic << "\n" << reader.text();
        const nlohmann::json &config = configs[topic];
        ASSERT_TRUE(config.is_object()) << topic;
        EXPECT_EQ(config["state_topic"], state) << topic;
        EXPECT_EQ(config["availability_topic"], "pexor/dev1/status") << topic;
        EXPECT_EQ(config["payload_available"], "online");
        EXPECT_EQ(config["payload_not_available"], "offline");
        EXPECT_EQ(config["device"]["identifiers"][0], "pexor_dev1") << topic;
        unique_ids.insert(config["unique_id"].get<std::string>());
    }
    // A set drops duplicates, so two sensors with the same unique_id would make it smaller than
    // the four configs.
    EXPECT_EQ(unique_ids.size(), states.size());
    const auto &occupied = configs[node + "pexor_0__zone_yard_occupied/config"];
    EXPECT_EQ(occupied["device_class"], "occupancy");
    EXPECT_EQ(occupied["payload_on"], "ON");
    EXPECT_EQ(occupied["payload_off"], "OFF");
    // The state topic carries a number while the sensor's payloads are ON and OFF, so a template
    // has to translate between them.
    EXPECT_TRUE(occupied["value_template"].is_string());
    // This state class suits a count that grows and may start again from 0, as the line counts do
    // at a restart.
    EXPECT_EQ(configs[sensor + "pexor_0__line_door_in/config"]["state_class"], "total_increasing");
    // And the class counts' configs as before.
    EXPECT_TRUE(configs.count(sensor + "pexor_0_person/config")) << reader.text();
}

// A damaged zones file is refused with the reader's line before anything
// connects.
TEST(MqttZones, ADamagedZonesFileIsRefusedWithWhereItIsWrong) {
    TempDir dir;
    // The JSON itself is well formed; what is wrong is the zone, which has two points and so
    // encloses no area. The text is a single line, hence the :1: expected in the message.
    write_file(dir.file("zones.json"), "{\"zones\": [{\"name\": \"yard\", \"points\": [[0, 0], [1, 1]]}]}\n");
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Subprocess bridge(bridge_options(broker, {"--zones", dir.file("zones.json")}));
    const auto result = bridge.wait(10s);
    // No simulator is started and no signal sent: the bridge has to end by itself, with status 2.
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 2);
    const std::string prefix = "pexor-mqtt: --zones: " + dir.file("zones.json") + ":1:";
    // rfind from position 0 tests whether the message begins with the prefix. What follows the
    // line number is left open, but the next check allows just one line of output.
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
}

}  // namespace
}  // namespace pexor::test::mqtt
