// pexor-mqtt against real parts: a mosquitto broker of the test's own on
// loopback, mosquitto_sub as the independent reader, pexor-sim on the
// private bus, and pexor-mqtt as a process with real signals. Its frames,
// availability, counts and discovery, credentials and TLS, command line and
// configuration file.
#include <gtest/gtest.h>

#include <algorithm>

#include "mqtt_bridge.hpp"
#include "scene.hpp"
#include "unreadable_paths.hpp"

namespace pexor::test::mqtt {
namespace {

// --- the frames ---

TEST(MqttFrames, ACaptureThroughTheBrokerReplaysAndDumpsByteForByte) {
    // Two legs are checked: capture to simulator to bridge to broker to reader, then the received
    // payloads through a second simulator to the dump program. Comparing both ends with the same
    // original string shows that neither leg changes a byte.
    TempDir dir;
    const std::string original = synthetic_capture(dir, 40);
    // The number 40 recurs below as the count to wait for and as the dump's -n, so a capture of
    // another length would make the later steps wait or stop at the wrong place.
    ASSERT_EQ(lines_of(original).size(), 40u);
    const std::string original_path = dir.file("original.jsonl");
    write_file(original_path, original);

    // The reader has subscribed before the bridge starts, so no frame can go by unread. With "%p"
    // it prints payloads alone, which makes its lines directly comparable with the lines of the
    // capture.
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/+/+/frames"}, "%p");
    ASSERT_TRUE(reader.ready());
    {
        // The inner block ends the first simulator and the bridge before the second simulator is
        // started for the replay.
        Sim sim({"--replay", original_path, "--fps", "200"});
        ASSERT_TRUE(sim.ready());
        // The -e lets frames without hits through as well, so that each line of the capture has a
        // message to match, whatever it holds.
        Subprocess bridge(bridge_options(broker, {"-e", "--qos", "1"}));
        // Waits at most 100 times 100 ms, 10 s in all. Running out of tries is not an error here:
        // the comparison of the whole text below then fails and shows what is absent.
        for (int i = 0; i < 100 && reader.lines().size() < 40; i++)
            std::this_thread::sleep_for(100ms);
        bridge.send_signal(SIGINT);
        EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    }
    const std::string received = joined(reader.lines());
    // One comparison of the joined text covers content, order and number together. QoS 1 allows a
    // message to be delivered twice, and a duplicate would fail here too.
    ASSERT_EQ(received, original);

    const std::string received_path = dir.file("received.jsonl");
    write_file(received_path, received);
    // The second simulator is fed from what came out of the broker, not from the original file, so
    // the dump below depends on the published payloads being a valid capture.
    Sim replay({"--replay", received_path, "--fps", "0"});
    ASSERT_TRUE(replay.ready());
    // With -n 40 the dump ends by itself after the last frame, so its exit status can be checked
    // without sending it a signal.
    Subprocess dump({{dump_path(), "-e", "-n", "40"}});
    const auto result = dump.wait(20s);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, original);
}

// --- availability ---

struct StatusCase {
    std::string name;
    // Sent once the reader has seen the bridge online.
    int signo;
    std::optional<int> exit_status;  // none: killed
    // Whether the simulator's record must show an UnsubscribeSocket call after the end. It is
    // compared both ways, so an unexpected call fails as well as an absent one.
    bool unsubscribes;
    // pexor-sim's rate; 0 sends as fast as it can, so that the listener
    // never waits for a frame.
    std::string fps = "20";
};

class MqttStatus : public testing::TestWithParam<StatusCase> {};
using pexor::test::PrintTo;

// The order matters: reader, simulator, then bridge, and the signal only after "online" was read.
// A signal sent earlier could hit the bridge before it had subscribed, and there would be no
// change to offline to see.
TEST_P(MqttStatus, IsOnlineWhileSubscribedAndOfflineAfterTheEnd) {
    const StatusCase &c = GetParam();
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    // Without a format of its own the reader's lines hold topic and payload, which is why the
    // waits below look for "status online" rather than "online".
    Reader reader(broker, {"pexor/" + kDevice + "/status"});
    ASSERT_TRUE(reader.ready());
    Sim sim(dir, {"--fps", c.fps});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {}));
    ASSERT_TRUE(reader.wait_for("status online\n")) << bridge.err_so_far();
    bridge.send_signal(c.signo);
    const auto result = bridge.wait(10s);
    EXPECT_FALSE(result.timed_out);
    // An exit status and a terminating signal exclude each other: a bridge that handles the signal
    // exits normally, while a killed one has no exit status to compare.
    if (c.exit_status) {
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, *c.exit_status) << result.err;
        // A stop with the service answering must not end in the message about leaving without it.
        EXPECT_EQ(result.err.find("leaving without it"), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.term_signal, c.signo);
    }
    // After SIGKILL the process can no longer publish anything, so this line has to come from the
    // broker, which sends the will when a connection ends without a proper disconnect.
    ASSERT_TRUE(reader.wait_for("status offline\n")) << reader.text();
    // The reader saw the live message; this asks the broker afresh, as a client would that
    // subscribes after the bridge has gone.
    EXPECT_EQ(retained(broker, "pexor/" + kDevice + "/status"), "offline");
    EXPECT_EQ(sim.record().find("UnsubscribeSocket") != std::string::npos, c.unsubscribes) << sim.record();
}

// The three signals that can be handled must lead to the same orderly end with status 0. SIGKILL
// cannot be caught, so that case expects neither an exit status nor an unsubscribe.
INSTANTIATE_TEST_SUITE_P(Ends, MqttStatus,
                         testing::Values(StatusCase{"sigint", SIGINT, 0, true}, StatusCase{"sigterm", SIGTERM, 0, true},
                                         // The terminal or the ssh session went away.
                                         StatusCase{"sighup", SIGHUP, 0, true},
                                         StatusCase{"sigint_while_the_stream_never_runs_dry", SIGINT, 0, true, "0"},
                                         StatusCase{"sigkill_through_the_will", SIGKILL, std::nullopt, false}),
                         [](const auto &info) { return info.param.name; });

// The service stops answering, so the unsubscribe would wait for its
// budget: stopped again, the bridge leaves at once, as the other programs do.
TEST(MqttStatus, ASecondStopWhileTheUnsubscribeWaitsExitsAtOnceSayingSo) {
    // The reader's "offline" marks the moment between the two signals: by then the first stop has
    // been acted on, and the bridge is held up by a service that does not answer.
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/status"});
    ASSERT_TRUE(reader.ready());
    Sim sim(dir, {"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {}));
    ASSERT_TRUE(reader.wait_for("status online\n")) << bridge.err_so_far();
    // The simulator stays on the bus but no longer answers, which differs from a service that has
    // gone: a call to it waits instead of failing.
    sim.freeze();
    bridge.send_signal(SIGTERM);
    // Offline is said as the subscription ends, before the unsubscribe.
    ASSERT_TRUE(reader.wait_for("status offline\n")) << reader.text();
    // A different signal from the first one on purpose of coverage: any stop after a stop counts,
    // not a repeat of the same signal.
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    // Fatal, because the checks that follow are about how the bridge ended and mean nothing if it
    // was still waiting.
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    // back() on an empty vector is undefined behaviour, so an empty standard error has to end the
    // test here.
    ASSERT_FALSE(lines_of(result.err).empty());
    EXPECT_EQ(lines_of(result.err).back(), "pexor-mqtt: stopped again: exiting at once, without unsubscribing")
        << result.err;
    // That text belongs to an unsubscribe that was given up after waiting; being stopped again is
    // a different ending and must be reported as such alone.
    EXPECT_EQ(result.err.find("leaving without it"), std::string::npos) << result.err;
}

// With empty hits the service sends every frame: a stream that stalls
// takes the counts offline until its next frame.
TEST(MqttStatus, GoesOfflineWhenAStreamWithEmptyHitsStallsAndOnlineAtItsNextFrame) {
    // The payload-only format puts the states on consecutive lines, so one search for
    // "online\noffline\nonline\n" proves both the states and that nothing came between them.
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/status"}, "%p");
    ASSERT_TRUE(reader.ready());
    Sim sim(dir, {"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    // The -e is what gives silence a meaning here: with empty frames sent too, a quiet scene still
    // produces frames, and a gap means that the stream has stalled.
    Subprocess bridge(bridge_options(broker, {"-e"}));
    ASSERT_TRUE(reader.wait_for("online\n")) << bridge.err_so_far();
    sim.freeze();
    // Longer than the usual wait, since the bridge itself lets 10 s pass without a frame before it
    // says offline.
    ASSERT_TRUE(reader.wait_for("online\noffline\n", 30s)) << reader.text() << bridge.err_so_far()
                                                           << bridge.out_so_far();
    // The same simulator process continues, so the return to online must come from its frames and
    // not from a service that was started anew.
    ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
    // The library's own lines (standard output) say how a listen ended.
    ASSERT_TRUE(reader.wait_for("online\noffline\nonline\n")) << reader.text() << bridge.err_so_far()
                                                               << bridge.out_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0);
    const auto stalled = result.err.find("pexor-mqtt: no frame for 10 s; offline until the next one\n");
    const auto again = result.err.find("pexor-mqtt: frames again; online\n");
    // Both positions are checked against npos first: npos is the largest value, so an absent
    // second message would otherwise satisfy the "less than".
    EXPECT_TRUE(stalled != std::string::npos && again != std::string::npos && stalled < again) << result.err;
    EXPECT_NE(sim.record().find("UnsubscribeSocket"), std::string::npos);
}

// While the service is away the library would write a line for each try.
TEST(MqttStatus, SaysOnceThatTheServiceIsAwayAndOnceThatItIsBack) {
    // The bridge is started with no simulator on the bus, so it begins in the waiting state, and
    // the service appears later from its point of view.
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/status"}, "%p");
    ASSERT_TRUE(reader.ready());
    Subprocess bridge(bridge_options(broker, {}));
    ASSERT_TRUE(bridge.wait_for_stderr("waiting for it", 10s)) << bridge.err_so_far();
    // Several tries: the delay doubles from 0.1 s to 2 s.
    std::this_thread::sleep_for(5s);
    // Counting delays of 0.1, 0.2, 0.4, 0.8 and 1.6 s, 3.1 s together, about five further tries
    // fit into the pause. A message for each try would therefore show up as a count above 1 below.
    Sim sim(dir, {"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(reader.wait_for("online\n", 20s)) << reader.text() << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0);
    // The library marks its own lines with this prefix; none of them may reach standard error
    // while the bridge reports the absence in its own words.
    EXPECT_EQ(result.err.find("[PEXOR Subscriber"), std::string::npos) << result.err;
    // The broker's lines come between them.
    const auto lines = lines_of(result.err);
    const std::string away_line = "pexor-mqtt: the service is away; waiting for it";
    const std::string back_line = "pexor-mqtt: the service is back";
    // std::find compares whole lines, so the two messages must match exactly, with nothing added
    // before or after them.
    const auto away = std::find(lines.begin(), lines.end(), away_line);
    const auto back = std::find(lines.begin(), lines.end(), back_line);
    EXPECT_TRUE(away != lines.end() && back != lines.end() && away < back) << result.err;
    // Finding the lines above proves that they are there; the two counts prove that the retries
    // did not repeat them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), away_line), 1) << result.err;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), back_line), 1) << result.err;
}

// A stream that breaks off goes offline at once, not once the service has
// answered the unsubscribe that follows (here: not within the bus's timeout).
TEST(MqttStatus, GoesOfflineWhenTheStreamBreaksOffBeforeTheUnsubscribeIsAnswered) {
    // Three things act together: the undecodable frame ends the listening, --keep-open leaves the
    // stream open, and the delayed answer holds up the unsubscribe. Offline must be read while
    // that answer is still outstanding.
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/status"}, "%p");
    ASSERT_TRUE(reader.ready());
    // A frame that does not decode ends listening with the stream still open.
    Sim sim(dir, {"--keep-open", "--delay", "UnsubscribeSocket=60000"}, pexor::test::frame("\xff\xff\xff\xff"));
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {}));
    // Online may be replaced by offline before it reaches the broker (one
    // retained message of a topic is out at a time): offline is what counts.
    ASSERT_TRUE(reader.wait_for("offline\n")) << reader.text() << bridge.err_so_far();
    // Offline has already been read, so the will that this kill sets off cannot be what passed the
    // test. Killing also avoids waiting for the delayed answer.
    bridge.send_signal(SIGKILL);
}

// The service is ended and a new one started while the same bridge keeps running. Topics without
// payloads ("%t") are enough to follow this, as they show the order of status and frames messages.
TEST(MqttStatus, GoesOfflineWhileTheServiceIsAwayAndOnlineWhenItIsBack) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/status", "pexor/+/+/frames"}, "%t");
    ASSERT_TRUE(reader.ready());
    // Each simulator has a directory of its own, which keeps the two records apart, so the
    // subscriptions made to each can be counted separately at the end.
    TempDir first_dir, second_dir;
    auto sim = std::make_unique<Sim>(first_dir, std::vector<std::string>{"--fps", "20"});
    ASSERT_TRUE(sim->ready());
    Subprocess bridge(bridge_options(broker, {}));
    // The status topic directly followed by the frames topic: the bridge has said online before it
    // published its first frame.
    ASSERT_TRUE(reader.wait_for("status\npexor/" + kDevice + "/0/frames\n")) << bridge.err_so_far();
    sim->kill();
    // Taken before reset() destroys the simulator object that gives access to it.
    const std::string first_record = sim->record();
    sim.reset();
    // The frames stop with the service, so the status topic becomes the last line once offline has
    // arrived. After 100 tries of 50 ms the loop simply ends, and the retained value below
    // decides.
    for (int i = 0; i < 100; i++) {
        const auto lines = reader.lines();
        if (!lines.empty() && lines.back() == "pexor/" + kDevice + "/status")
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(retained(broker, "pexor/" + kDevice + "/status"), "offline");
    // The reader keeps its earlier lines, so progress after the restart is measured as growth from
    // this number.
    const std::size_t before = reader.lines().size();

    Sim again(second_dir, {"--fps", "20"});
    ASSERT_TRUE(again.ready());
    // Five more lines cannot all be one change of state: they show the status returning and frames
    // flowing again from the new service.
    for (int i = 0; i < 200 && reader.lines().size() < before + 5; i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(reader.lines().size(), before + 5) << bridge.err_so_far();
    EXPECT_EQ(retained(broker, "pexor/" + kDevice + "/status"), "online");
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);

    // Counts the places where the name occurs in a record, searching on from one character after
    // each match.
    auto subscriptions = [](const std::string &record) {
        std::size_t n = 0;
        for (auto at = record.find("SubscribeSocket"); at != std::string::npos;
             at = record.find("SubscribeSocket", at + 1))
            n += at == 0 || record[at - 1] != 'n';  // not UnsubscribeSocket
        return n;
    };
    // One subscription at each service: coming back must mean subscribing once to the new one, not
    // several times over.
    EXPECT_EQ(subscriptions(first_record), 1u) << first_record;
    EXPECT_EQ(subscriptions(again.record()), 1u) << again.record();
}

// --- counts and discovery ---

using Frames = std::vector<std::vector<std::pair<int, std::string>>>;
using PerTopic = std::map<std::string, std::vector<std::string>>;

// The payloads each count topic was given (by its last level) while the
// bridge published `frames` from a service with the class table `classes`.
// The broker's retained count of `retained_name` into `retained_count`.
PerTopic counts_published(const std::string &classes, const Frames &frames, const std::string &retained_name = {},
                          std::string *retained_count = nullptr) {
    // The reader also takes the frames topic, which serves as the progress mark: once as many
    // frames messages as given frames were read, the whole input has passed through the bridge.
    // The count lines are then sorted by topic, in order of arrival.
    TempDir dir;
    std::string capture;
    // The frames are numbered from 1000 in their order, so no two lines of the capture share a
    // number.
    for (std::size_t i = 0; i < frames.size(); i++)
        capture += capture_line(1000 + i, frames[i]);
    write_file(dir.file("counts.jsonl"), capture);

    Broker broker(dir);
    // EXPECT rather than ASSERT throughout: a fatal assertion returns without a value, which does
    // not compile in a function that returns one.
    EXPECT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/" + kDevice + "/0/count/#", "pexor/+/+/frames"}, "%t %p");
    EXPECT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("counts.jsonl"), "--fps", "20", "--classes", classes});
    EXPECT_TRUE(sim.ready());
    // Without -e an empty frame would give no frames message, and the loop below would never reach
    // frames.size() for a list that contains one.
    Subprocess bridge(bridge_options(broker, {"-e"}));
    for (int i = 0; i < 200; i++) {
        const auto lines = reader.lines();
        // The blank after "/frames" ends the topic in the "%t %p" format, so this matches the
        // topic and not some longer name. The whole wait is limited to 200 times 50 ms, 10 s.
        if (std::count_if(lines.begin(), lines.end(),
                          [](const auto &l) { return l.find("/frames ") != std::string::npos; }) ==
            static_cast<long>(frames.size()))
            break;
        std::this_thread::sleep_for(50ms);
    }
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    // The bridge has its acknowledgements; the reader may not have them yet.
    EXPECT_TRUE(reader.caught_up());

    const std::string base = "pexor/" + kDevice + "/0/count/";
    PerTopic per_topic;
    for (const auto &line : reader.lines()) {
        if (line.find("/frames ") != std::string::npos)
            continue;
        const auto space = line.find(' ');
        // With the frames lines skipped, what is left can only come from the count subscription
        // and must begin with its base.
        EXPECT_EQ(line.compare(0, base.size(), base), 0) << line;
        // For "pexor/dev1/0/count/person 1" the base has 19 characters and the blank is at 25, so
        // the 6 characters between them give the key "person" and the rest gives the value "1".
        per_topic[line.substr(base.size(), space - base.size())].push_back(line.substr(space + 1));
    }
    // Asked for after the bridge has exited but while the broker still runs, so the value is what
    // the broker has kept. Passing no pointer leaves the query out.
    if (retained_count)
        *retained_count = retained(broker, base + retained_name);
    return per_topic;
}

// Per frame the persons are 1, 1, 1, 0, 0, 0, 2 and the cars 0, 0, 1, 1, 1, 0, 0. Dropping the
// repeats leaves the two lists expected below. The car's leading 0 shows that a class in the table
// is announced before it is first seen.
TEST(MqttCounts, ArePublishedRetainedOnlyWhenTheyChange) {
    const Frames frames = {
        {{1, "person"}},
        {{1, "person"}},
        {{1, "person"}, {2, "car"}},
        {{2, "car"}},
        {{2, "car"}},
        {},
        {{1, "person"}, {1, "person"}},
    };
    std::string person_retained;
    const PerTopic per_topic = counts_published("1=person,2=car", frames, "person", &person_retained);
    EXPECT_EQ(per_topic.at("person"), (std::vector<std::string>{"1", "0", "2"}));
    EXPECT_EQ(per_topic.at("car"), (std::vector<std::string>{"0", "1", "0"}));
    // Nothing beyond the two classes of the table: no topic for unknown classes appears while none
    // was seen.
    EXPECT_EQ(per_topic.size(), 2u);
    EXPECT_EQ(person_retained, "2");
}

// The scene empties: without -e the frames topic gets no empty frame, but
// the counts still fall to 0 in it, rather than holding their last value
// until a frame shows other objects.
TEST(MqttCounts, FallToZeroWhenTheSceneEmptiesWithoutEmptyHits) {
    // Two frames with hits are followed by two empty ones. The person is present from the first
    // frame on, so a person count of 0 can only result from the scene emptying.
    TempDir dir;
    write_file(dir.file("emptying.jsonl"), capture_line(1000, {{1, "person"}}) +
                                               capture_line(1001, {{1, "person"}, {2, "car"}}) +
                                               capture_line(1002, {}) + capture_line(1003, {}));
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    // This base stops before "count/", so the keys below keep that part and "frames" fits into the
    // same map.
    const std::string base = "pexor/" + kDevice + "/0/";
    Reader reader(broker, {base + "count/#", base + "frames"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("emptying.jsonl"), "--fps", "20", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {}));
    EXPECT_TRUE(reader.wait_for(base + "count/person 0\n")) << reader.text() << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    // The bridge has exited, but messages may still be on their way from the broker to the reader;
    // the lists are complete only after this.
    EXPECT_TRUE(reader.caught_up());
    PerTopic per_topic;
    for (const auto &line : reader.lines()) {
        const auto space = line.find(' ');
        per_topic[line.substr(base.size(), space - base.size())].push_back(line.substr(space + 1));
    }
    // Indexing creates an empty list for a topic that never came, so its absence shows as a failed
    // comparison instead of an exception.
    EXPECT_EQ(per_topic["count/person"], (std::vector<std::string>{"1", "0"})) << reader.text();
    EXPECT_EQ(per_topic["count/car"], (std::vector<std::string>{"0", "1", "0"})) << reader.text();
    // The two frames with hits and neither of the empty ones, although the empty ones did move the
    // counts.
    EXPECT_EQ(per_topic["frames"].size(), 2u) << reader.text();
    EXPECT_EQ(retained(broker, base + "count/person"), "0");
}

// How the class table names what is counted: the ids of the frames below
// are classes; the names in the capture lines are not read.
struct CountsCase {
    std::string name;
    std::string classes;  // pexor-sim --classes
    // One inner list per frame, one pair of class id and name per object in it.
    Frames frames;
    // The complete map of topics to payloads. It is compared as a whole, so an additional topic
    // fails the case just as a wrong count does.
    PerTopic published;
};

class MqttCountsByTable : public testing::TestWithParam<CountsCase> {};

TEST_P(MqttCountsByTable, CountEveryNameOnceWhateverItsClasses) {
    const CountsCase &c = GetParam();
    EXPECT_EQ(counts_published(c.classes, c.frames), c.published);
}

// In "a_name_two_classes_share" the ids 5 and 9 are both "car": the frames {5, 9}, {9} and {2}
// give 2, 1 and 0 cars. Ids outside the table are summed as "None": {1, 7}, {7, 9}, {1, 7} give 1,
// 2, 1. Names in the table start with a 0 when not seen at first, whereas "None" gets no topic
// until such an id occurs.
INSTANTIATE_TEST_SUITE_P(
    Tables, MqttCountsByTable,
    testing::Values(
        CountsCase{"numbered_from_0",
                   "0=person,1=car",
                   {{{0, ""}}, {{0, ""}, {1, ""}}, {{1, ""}}, {}},
                   {{"person", {"1", "0"}}, {"car", {"0", "1", "0"}}}},
        CountsCase{"class_outside_the_table_is_None",
                   "1=person",
                   {{{1, ""}, {7, ""}}, {{7, ""}, {9, ""}}, {{1, ""}, {7, ""}}},
                   {{"person", {"1", "0", "1"}}, {"None", {"1", "2", "1"}}}},
        CountsCase{"a_class_outside_the_table_goes_back_to_0",
                   "1=person",
                   {{{7, ""}}, {{1, ""}}, {{7, ""}, {8, ""}}, {}},
                   {{"person", {"0", "1", "0"}}, {"None", {"1", "0", "2", "0"}}}},
        CountsCase{"a_name_two_classes_share",
                   "5=car,9=car,2=person",
                   {{{5, ""}, {9, ""}}, {{9, ""}}, {{2, ""}}},
                   {{"car", {"2", "1", "0"}}, {"person", {"0", "1"}}}},
        CountsCase{"a_table_naming_a_class_None_counts_unknown_ones_with_it",
                   "0=None,1=car",
                   {{{0, ""}, {5, ""}}, {{5, ""}}, {{1, ""}}},
                   {{"None", {"2", "1", "0"}}, {"car", {"0", "1"}}}}),
    [](const auto &info) { return info.param.name; });

struct HostileName {
    std::string name;
    // Handed to the simulator as the name of class 7 in its table.
    std::string class_name;
    std::string level;  // the topic level it must become
};

class MqttHostileClassName : public testing::TestWithParam<HostileName> {};

// A name can contain characters that have a meaning in MQTT topics. "/" would open another level,
// and "+" and "#" are wildcards that a published topic must not contain, so the bridge has to
// escape them.
TEST_P(MqttHostileClassName, StaysOneTopicLevel) {
    const HostileName &c = GetParam();
    TempDir dir;
    write_file(dir.file("one.jsonl"), capture_line(1, {{7, c.class_name}}));
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/#"}, "%t");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--replay", dir.file("one.jsonl"), "--fps", "20", "--classes", "7=" + c.class_name});
    ASSERT_TRUE(sim.ready());
    // Discovery is switched on so that the same name also passes through the making of the
    // configs; the bridge must still end with status 0.
    Subprocess bridge(bridge_options(broker, {"--discovery", "ha"}));
    const std::string expected = "pexor/" + kDevice + "/0/count/" + c.level + "\n";
    EXPECT_TRUE(reader.wait_for(expected)) << reader.text() << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
    for (const auto &topic : reader.lines()) {
        if (topic.find("/count/") == std::string::npos)
            continue;
        // "pexor/dev1/0/count/a%2Fb" has four slashes; with the name left as "a/b" there would be
        // a fifth.
        EXPECT_EQ(std::count(topic.begin(), topic.end(), '/'), 4) << topic;
    }
}

// Escaped bytes become "%" and two upper-case hex digits. The percent sign is itself escaped
// (0x25), so the name "a%2Fb" turns into "a%252Fb" and stays distinct from "a/b", which turns into
// "a%2Fb". Valid UTF-8 letters pass unchanged, but the two bytes of the control character U+0085
// are escaped, and an empty name still yields a level that is not empty.
INSTANTIATE_TEST_SUITE_P(
    Names, MqttHostileClassName,
    testing::Values(HostileName{"plain", "person", "person"}, HostileName{"slash", "a/b", "a%2Fb"},
                    HostileName{"plus", "a+b", "a%2Bb"}, HostileName{"hash", "#", "%23"},
                    HostileName{"percent_is_escaped_too", "a%2Fb", "a%252Fb"},
                    HostileName{"tab_and_newline", "x\ty\nz", "x%09y%0Az"}, HostileName{"delete", "d\x7f", "d%7F"},
                    HostileName{"c1_control", "n\xc2\x85", "n%C2%85"},
                    HostileName{"utf8_kept", "caf\xc3\xa9", "caf\xc3\xa9"}, HostileName{"empty", "", "%00"}),
    [](const auto &info) { return info.param.name; });

// The configs are collected by topic and read as JSON. They must refer to the very topics the
// bridge uses for counts and status, since a subscriber finds the values through these fields
// alone.
TEST(MqttDiscovery, PublishesOneRetainedConfigPerClassPointingAtItsCountAndTheStatus) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"homeassistant/#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    // "car/truck" needs escaping in the config topic as well as in the count topic, and the
    // service version is given so that it can be recognised in the configs.
    Sim sim({"--fps", "10", "--classes", "1=person,2=car/truck", "--service-version", "4.2"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--discovery", "homeassistant", "-c", "3"}));
    for (int i = 0; i < 100 && reader.lines().size() < 2; i++)
        std::this_thread::sleep_for(50ms);
    bridge.send_signal(SIGINT);
    ASSERT_EQ(bridge.wait(10s).exit_status, 0);
    std::map<std::string, nlohmann::json> configs;
    for (const auto &line : reader.lines()) {
        const auto space = line.find(' ');
        // Split at the first blank only, because the JSON after it may contain blanks of its own.
        configs[line.substr(0, space)] = nlohmann::json::parse(line.substr(space + 1));
    }
    ASSERT_EQ(configs.size(), 2u) << reader.text();
    Subprocess version({{mqtt_path(), "--version"}});
    const std::string version_line = version.wait(10s).out;  // "pexor-mqtt VERSION\n"
    // "pexor-mqtt " has 11 characters and the newline is one more, so the size less 12 is the
    // length of the version: a line of 17 characters leaves 5.
    const std::string own_version = version_line.substr(version_line.find(' ') + 1, version_line.size() - 12);
    // Keyed by the class's name, escaped one to one.
    const auto &person = configs["homeassistant/sensor/dev1/pexor_3_person/config"];
    // The two topics escape the slash differently: "_2F" in the config's topic, "%2F" in the count
    // topic it points to.
    const auto &car = configs["homeassistant/sensor/dev1/pexor_3_car_2Ftruck/config"];
    EXPECT_EQ(person["state_topic"], "pexor/dev1/3/count/person");
    EXPECT_EQ(car["state_topic"], "pexor/dev1/3/count/car%2Ftruck");
    // These fields are the same for both classes. The 180 is the default expiry, as no
    // --expire-after was given. The two versions must not be mixed up: "origin" carries that of
    // the bridge, "device" that of the service.
    for (const auto *config : {&person, &car}) {
        EXPECT_EQ((*config)["availability_topic"], "pexor/dev1/status");
        EXPECT_EQ((*config)["payload_available"], "online");
        EXPECT_EQ((*config)["payload_not_available"], "offline");
        EXPECT_TRUE((*config)["unique_id"].is_string());
        // What the home-automation system's conventions ask of a sensor.
        EXPECT_EQ((*config)["expire_after"], 180) << *config;
        EXPECT_EQ((*config)["origin"]["name"], "pexor-mqtt") << *config;
        EXPECT_EQ((*config)["origin"]["sw_version"], own_version) << *config;
        EXPECT_EQ((*config)["device"]["sw_version"], "4.2") << *config;
    }
    EXPECT_NE(person["unique_id"], car["unique_id"]);
    // The bridge has exited by now, so the config can only come from the broker's retained
    // messages.
    EXPECT_FALSE(retained(broker, "homeassistant/sensor/dev1/pexor_3_person/config").empty());
}

// Each is a valid --device; their ids once all became dev_1, and the last
// one's configs overwrote the others'.
TEST(MqttDiscovery, DevicesWhoseNamesDifferOnlyInPunctuationKeepConfigsOfTheirOwn) {
    // The bridges run one after the other against the same broker and simulator, each stopped
    // before the next starts, and the reader gathers the configs of all three.
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"hub/#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--fps", "10", "--classes", "1=person"});
    ASSERT_TRUE(sim.ready());
    const std::vector<std::string> devices = {"dev.1", "dev_1", "dev 1"};
    for (std::size_t i = 0; i < devices.size(); i++) {
        // Built by hand because the device name varies. /dev/null serves as an empty configuration
        // file.
        Subprocess bridge({{mqtt_path(), "--broker", broker.url(), "--device", devices[i], "--config",
                            "/dev/null", "--discovery", "hub"}});
        // Its config is the reader's next line.
        for (int tries = 0; tries < 200 && reader.lines().size() <= i; tries++)
            std::this_thread::sleep_for(50ms);
        // Exactly one more line for each device, so a bridge neither leaves its config out nor
        // touches those of the devices before it.
        ASSERT_EQ(reader.lines().size(), i + 1) << reader.text() << bridge.err_so_far();
        bridge.send_signal(SIGINT);
        ASSERT_EQ(bridge.wait(10s).exit_status, 0);
    }
    // Sets drop duplicates, so a size of 3 means that the three devices share no value. Each field
    // is checked separately, since a clash in any one of them would merge two devices.
    std::set<std::string> topics, unique_ids, identifiers, states;
    for (const auto &line : reader.lines()) {
        const auto space = line.find(' ');
        const auto config = nlohmann::json::parse(line.substr(space + 1));
        topics.insert(line.substr(0, space));
        unique_ids.insert(config["unique_id"].get<std::string>());
        identifiers.insert(config["device"]["identifiers"][0].get<std::string>());
        states.insert(config["state_topic"].get<std::string>());
    }
    EXPECT_EQ(topics.size(), 3u) << reader.text();
    EXPECT_EQ(unique_ids.size(), 3u) << reader.text();
    EXPECT_EQ(identifiers.size(), 3u) << reader.text();
    EXPECT_EQ(states.size(), 3u) << reader.text();
    // The dot is byte 0x2E and is written as "_2E", the same form of escaping as for class names
    // in these topics.
    EXPECT_EQ(topics.count("hub/sensor/dev_2E1/pexor_0_person/config"), 1u) << reader.text();
}

// The service comes back with its classes numbered anew and one gone: each
// entity stays with its class, and the one that left has its config removed.
TEST(MqttDiscovery, EntitiesFollowTheirClassAndThoseOfClassesThatLeftAreRemoved) {
    // person goes from id 1 to 8, car from 2 to 7, and dog disappears. Keys made from ids would
    // leave old configs behind and add new ones, which the comparisons at the end would show.
    TempDir dir, first_dir, second_dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"hub/#"}, "%t %p");
    ASSERT_TRUE(reader.ready());
    const std::string base = "hub/sensor/dev1/pexor_0_";
    auto first = std::make_unique<Sim>(first_dir, std::vector<std::string>{"--fps", "10", "--classes",
                                                                           "1=person,2=car,3=dog"});
    ASSERT_TRUE(first->ready());
    Subprocess bridge(bridge_options(broker, {"--discovery", "hub"}));
    ASSERT_TRUE(reader.wait_for(base + "dog/config ")) << reader.text() << bridge.err_so_far();
    // Kept for comparison with the config found after the service has returned with other ids.
    const std::string person_before = retained(broker, base + "person/config");
    first.reset();
    Sim second(second_dir, {"--fps", "10", "--classes", "7=car,8=person"});
    ASSERT_TRUE(second.ready());
    // The blank followed directly by the newline is an empty payload. In MQTT an empty retained
    // message deletes the one the broker holds for that topic.
    ASSERT_TRUE(reader.wait_for(base + "dog/config \n")) << reader.text() << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    ASSERT_EQ(bridge.wait(10s).exit_status, 0);
    EXPECT_EQ(retained(broker, base + "dog/config"), "");
    const auto person = nlohmann::json::parse(retained(broker, base + "person/config"));
    // Compared as JSON, so the fields and their values count and the order in which they were
    // written does not.
    EXPECT_EQ(person, nlohmann::json::parse(person_before));
    EXPECT_EQ(person["state_topic"], "pexor/dev1/0/count/person");
    EXPECT_FALSE(retained(broker, base + "car/config").empty());
    std::set<std::string> topics;
    for (const auto &line : reader.lines())
        topics.insert(line.substr(0, line.find(' ')));
    // person, car and dog over the whole run: the renumbering brought no further config topic into
    // being.
    EXPECT_EQ(topics.size(), 3u) << reader.text();
}

// A count that holds is sent again within its expiry, so that it does not
// expire while it holds.
TEST(MqttDiscovery, ACountThatHoldsIsSentAgainWithinItsExpiry) {
    // --loop repeats the one frame, so the count stays at 1 without a change that would cause it
    // to be published. Any further message is a repeat made for the sake of the expiry.
    TempDir dir;
    write_file(dir.file("one.jsonl"), capture_line(1, {{1, "person"}}));
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Sim sim({"--replay", dir.file("one.jsonl"), "--loop", "--fps", "20", "--classes", "1=person"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--discovery", "ha", "--expire-after", "3"}));
    // Subscribed after the bridge was started, unlike in the other tests, so the retained count
    // may be the first thing it receives.
    Reader reader(broker, {"pexor/" + kDevice + "/0/count/person"}, "%p");
    ASSERT_TRUE(reader.ready());
    // The retained one, then one a second.
    for (int i = 0; i < 100 && reader.lines().size() < 4; i++)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.lines(), (std::vector<std::string>{"1", "1", "1", "1"})) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
}

// --- credentials and TLS ---

// The broker is reached at 127.0.0.1 in every case: a host name would test
// the resolver as well.
struct TlsCase {
    std::string name;
    std::string san;  // what the broker's certificate names
    // The file name, inside the test's directory, of the CA certificate that the bridge is told to
    // trust.
    std::string ca;
    // Text that the error line must contain.
    std::string refusal;  // empty: connects
};

class MqttTls : public testing::TestWithParam<TlsCase> {};

TEST_P(MqttTls, VerifiesTheBrokerAgainstTheCaAndItsName) {
    const TlsCase &c = GetParam();
    TempDir dir;
    // Has to come before the broker, whose configuration names the certificate and key files made
    // here.
    make_certificates(dir, c.san);
    Broker broker(dir, "cafile " + dir.file("ca.crt") + "\ncertfile " + dir.file("server.crt") + "\nkeyfile " +
                           dir.file("server.key") + "\n");
    ASSERT_TRUE(broker.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge({{mqtt_path(), "--broker", "mqtts://127.0.0.1:" + std::to_string(broker.port()),
                        "--device", kDevice, "--config", "/dev/null", "--ca-file", dir.file(c.ca)}});
    // A broker that is accepted must also carry data: a separate TLS client has to receive three
    // frames. -C 3 ends it after the third message, -W 10 after 10 s at the latest.
    if (c.refusal.empty()) {
        ASSERT_TRUE(bridge.wait_for_stderr("connected to", 10s)) << bridge.err_so_far();
        Subprocess sub({{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "--cafile",
                         dir.file("ca.crt"), "-t", "pexor/+/+/frames", "-C", "3", "-W", "10"}});
        const auto got = sub.wait(15s);
        EXPECT_EQ(lines_of(got.out).size(), 3u) << got.err;
        bridge.send_signal(SIGINT);
        EXPECT_EQ(bridge.wait(10s).exit_status, 0);
        return;
    }
    // No signal is sent: a failed verification makes the bridge give up by itself instead of
    // trying again.
    const auto result = bridge.wait(15s);
    EXPECT_FALSE(result.timed_out);
    // 3 stands for a refused connection, as opposed to the 2 that errors in options and
    // configuration give.
    EXPECT_EQ(result.exit_status, 3);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find("pexor-mqtt: the broker mqtts://127.0.0.1:" + std::to_string(broker.port()) +
                            " refused the connection: "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.refusal), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, MqttTls,
    testing::Values(TlsCase{"right_ca_and_name", "IP:127.0.0.1", "ca.crt", ""},
                    TlsCase{"wrong_ca_refused", "IP:127.0.0.1", "other-ca.crt", "certificate verify failed"},
                    TlsCase{"name_not_in_the_certificate_refused", "DNS:broker.invalid,IP:127.0.0.2", "ca.crt",
                            "certificate verify failed"}),
    [](const auto &info) { return info.param.name; });

// The library's reason for a failed handshake is kept for every connection,
// not only the first.
TEST(MqttTlsAfterReconnect, ARefusedHandshakeStillSaysWhy) {
    // Two separate sets of certificates for the same address. The brokers differ in who signed
    // them, not in the name they present.
    TempDir dir, other;
    make_certificates(dir, "IP:127.0.0.1");
    make_certificates(other, "IP:127.0.0.1");
    auto tls = [](const TempDir &d) {
        return "cafile " + d.file("ca.crt") + "\ncertfile " + d.file("server.crt") + "\nkeyfile " +
               d.file("server.key") + "\n";
    };
    // Held by pointer so that it can be ended and replaced by another broker while the bridge runs
    // on.
    auto broker = std::make_unique<Broker>(dir, tls(dir));
    ASSERT_TRUE(broker->ready());
    const int port = broker->port();
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge({{mqtt_path(), "--broker", "mqtts://127.0.0.1:" + std::to_string(port), "--device", kDevice,
                        "--config", "/dev/null", "--ca-file", dir.file("ca.crt")}});
    // Establishes that the first handshake succeeded, so the refusal expected below arises on a
    // later connection.
    ASSERT_TRUE(bridge.wait_for_stderr("connected to", 10s)) << bridge.err_so_far();
    // The same address, now with a certificate from a CA the bridge does not trust.
    broker.reset();
    // The port of the first broker is used again, because the bridge goes on trying the address it
    // was given at the start.
    broker = std::make_unique<Broker>(other, tls(other), port);
    ASSERT_TRUE(broker->ready());
    const auto result = bridge.wait(30s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_NE(result.err.find("refused the connection: TLS: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("certificate verify failed"), std::string::npos) << result.err;
}

struct PasswordCase {
    std::string name;
    std::string file_password;  // empty: no --password-file
    // Set with chmod after writing, so the umask of the test run has no influence on it.
    mode_t mode;
    std::string env_password;  // empty: none
    int exit_status;           // 0: connects (then SIGINT)
    std::string line;          // what the one line says, for a refusal
    bool through_a_link = false;  // --password-file names a symbolic link to the file
};

class MqttPassword : public testing::TestWithParam<PasswordCase> {};

// Each case gives the bridge a password by file, by environment, by both or not at all. The broker
// knows exactly one user and admits nobody without credentials, so a connection proves that the
// right password arrived.
TEST_P(MqttPassword, ComesFromAPrivateFileOrTheEnvironment) {
    const PasswordCase &c = GetParam();
    TempDir dir;
    const std::string passwords = dir.file("passwords");
    run_ok({"mosquitto_passwd", "-c", "-b", passwords, "bridge", "s3cret"}, dir.path());
    chmod(passwords.c_str(), 0644);  // the broker runs as this user and reads it
    Broker broker(dir, "password_file " + passwords + "\nallow_anonymous false\n");
    ASSERT_TRUE(broker.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> args = {"--username", "bridge"};
    if (!c.file_password.empty()) {
        // The newline is not part of the password: the cases with a correct file connect, so the
        // bridge must take it off.
        write_file(dir.file("password"), c.file_password + "\n");
        chmod(dir.file("password").c_str(), c.mode);
        args.push_back("--password-file");
        args.push_back(dir.file("password"));
        if (c.through_a_link) {
            ASSERT_EQ(symlink(dir.file("password").c_str(), dir.file("link").c_str()), 0);
            // Replaces the path just added, so the link is what the bridge sees while the file
            // behind it is private and correct.
            args.back() = dir.file("link");
        }
    }
    std::map<std::string, std::string> env;
    if (!c.env_password.empty())
        env["PEXOR_MQTT_PASSWORD"] = c.env_password;
    Subprocess bridge(bridge_options(broker, args, env));
    if (c.exit_status == 0) {
        ASSERT_TRUE(bridge.wait_for_stderr("connected to", 10s)) << bridge.err_so_far();
        bridge.send_signal(SIGINT);
        EXPECT_EQ(bridge.wait(10s).exit_status, 0);
        return;
    }
    const auto result = bridge.wait(15s);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // No error may repeat the password.
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos);
}

// 0600 and 0400 are private to the owner and accepted; 0644 lets others read, 0620 lets the group
// write, and both are refused with status 2 before the broker is asked. In the NUL case the
// explicit length 7 keeps the whole "s3\0cret"; built from the bare literal, the string would end
// after "s3".
INSTANTIATE_TEST_SUITE_P(
    Sources, MqttPassword,
    testing::Values(PasswordCase{"private_file", "s3cret", 0600, "", 0, ""},
                    PasswordCase{"environment", "", 0, "s3cret", 0, ""},
                    PasswordCase{"file_wins_over_environment", "s3cret", 0400, "wrong", 0, ""},
                    PasswordCase{"file_others_may_read_refused", "s3cret", 0644, "", 2,
                                 "refusing the password file " },
                    PasswordCase{"file_group_may_write_refused", "s3cret", 0620, "", 2, "others may read or write"},
                    PasswordCase{"wrong_password_refused_by_the_broker", "wrong", 0600, "", 3,
                                 "refused the connection: "},
                    PasswordCase{"no_password_refused_by_the_broker", "", 0, "", 3, "refused the connection: "},
                    // Not cut at the NUL (the broker would then see "s3").
                    PasswordCase{"file_with_a_nul_byte_refused", std::string("s3\0cret", 7), 0600, "", 2,
                                 "password: line 1 holds a NUL byte"},
                    PasswordCase{"file_through_a_symbolic_link_refused", "s3cret", 0600, "", 2,
                                 "link: a symbolic link, which is not followed, so that no link can pass another "
                                 "private file to the broker",
                                 true}),
    [](const auto &info) { return info.param.name; });

// --- the command line and the configuration file ---

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    // When empty, no --config is passed at all.
    std::string config;  // written to a file given with --config when not empty
    std::string line;    // part of the one line on standard error
};

class MqttUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(MqttUsage, IsRefusedWithOneLineAndStatus2) {
    const UsageCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> argv = {mqtt_path()};
    if (!c.config.empty()) {
        write_file(dir.file("mqtt.conf"), c.config);
        argv.push_back("--config");
        argv.push_back(dir.file("mqtt.conf"));
    }
    // The case's own arguments come after --config.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p({argv});
    const auto result = p.wait(10s);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
}

// The sizes are chosen to exceed the limits named in the messages: "device = " and 5000 letters
// make 5009 bytes against 4096, and 300 * 1024 is 307200 against 262144. The length 28 in the NUL
// case is 8 for the first line, 17 up to the "h", then the NUL, "x" and newline. Errors in a
// line's form give its number; a bad value gives the option's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttUsage,
    testing::Values(
        UsageCase{"password_on_the_command_line", {"--password", "x"}, "", "no password on the command line"},
        UsageCase{"password_in_the_config", {}, "password = x\n", "mqtt.conf:1: no password in the configuration"},
        UsageCase{"unknown_config_key", {}, "# comment\n\nbroker = mqtt://h\nfoo = 1\n", "mqtt.conf:4: unknown option 'foo'"},
        UsageCase{"bad_broker_scheme", {"--broker", "http://h"}, "", "--broker: invalid value 'http://h'"},
        UsageCase{"bad_broker_port", {"--broker", "mqtt://h:0"}, "", "invalid value 'mqtt://h:0'"},
        UsageCase{"bad_qos", {"--qos", "2"}, "", "--qos: invalid value '2' (0 or 1)"},
        UsageCase{"bad_qos_in_config", {}, "qos = 2\n", "mqtt.conf: qos: invalid value '2'"},
        UsageCase{"device_with_a_wildcard", {"--device", "a+"}, "", "--device: invalid value 'a+'"},
        UsageCase{"prefix_with_an_empty_level", {"--prefix", "a//b"}, "", "--prefix: invalid value"},
        UsageCase{"tls_file_without_tls", {"--ca-file", "/x"}, "", "need an mqtts:// broker"},
        UsageCase{"missing_password_file", {"--password-file", "/nonexistent"}, "", "cannot read the password file"},
        UsageCase{"password_file_not_a_regular_file", {"--password-file", "/dev/null"}, "", "/dev/null: not a regular file"},
        UsageCase{"missing_config", {"--config", "/nonexistent/mqtt.conf"}, "", "cannot read the configuration file"},
        // Named, though by an empty name: refused, not taken for "none named".
        UsageCase{"empty_config_name", {"--config", ""}, "",
                  "pexor-mqtt: cannot read the configuration file : No such file or directory\n"},
        UsageCase{"config_line_too_long", {}, "# a\ndevice = " + std::string(5000, 'd') + "\n",
                  "mqtt.conf:2: longer than 4096 bytes"},
        UsageCase{"config_too_long", {}, std::string(300 * 1024, '\n'), "mqtt.conf: longer than 262144 bytes"},
        // Not cut at the NUL (the broker would then be "h").
        UsageCase{"nul_in_a_config_value", {}, std::string("qos = 1\nbroker = mqtt://h\0x\n", 28),
                  "mqtt.conf:2: a NUL byte"},
        UsageCase{"long_value_echoed_as_a_prefix", {"--qos", std::string(1000, '9')}, "",
                  "--qos: invalid value '" + std::string(40, '9') + "...' (1000 bytes) (0 or 1)"},
        UsageCase{"control_characters_escaped", {"--qos", "1\x1b]0;owned\x07"}, "",
                  "--qos: invalid value '1\\x1b]0;owned\\x07' (0 or 1)"},
        UsageCase{"operand", {"extra"}, "", "unexpected argument 'extra'"}),
    [](const auto &info) { return info.param.name; });

// The usage fits an 80-column terminal, every line of it.
TEST(MqttUsage, FitsEightyColumns) {
    Subprocess p({{mqtt_path(), "--help"}});
    const auto result = p.wait(10s);
    EXPECT_EQ(result.exit_status, 0);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < result.out.size(); lines++) {
        // A last line without a newline gives npos, which min() turns into the end of the text.
        const std::size_t end = std::min(result.out.find('\n', start), result.out.size());
        EXPECT_LE(end - start, 80u) << result.out.substr(start, end - start);
        start = end + 1;
    }
    // Guards against passing on empty output, for which the loop would check nothing.
    EXPECT_GT(lines, 20u) << result.out;
}

// Refused before anything is read, whatever the file would give: a device
// that never ends (/dev/zero) used to be read until memory ran out.
TEST(MqttConfig, AFileThatIsNotARegularReadableOneIsRefusedAtOnce) {
    TempDir dir;
    for (const UnreadablePath &c : unreadable_paths(dir, "channel = 1\n")) {
        SCOPED_TRACE(c.name);
        // If the program cannot be run as that user, a failure to start could be mistaken for the
        // refusal. The case is reported as failed and the remaining ones still run.
        if (!runs_as_case_user(c, mqtt_path())) {
            ADD_FAILURE() << "pexor-mqtt does not run as the case's user";
            continue;
        }
        Subprocess::Options options{{mqtt_path(), "--config", c.path}};
        options.run_as = c.run_as;
        Subprocess p(std::move(options));
        const auto result = p.wait(10s);
        // Reading from an endless device would show as a timeout here.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 2);
        // Compared in full, so the refusal is the only thing written, and it names both the path
        // and the reason.
        EXPECT_EQ(result.err, "pexor-mqtt: cannot read the configuration file " + c.path + ": " + c.reason + "\n");
    }
}

// The topic that arrives combines the sources: the prefix and channel come from the file, the
// device from the command line, which overrides "filedev". The blanks around the prefix line must
// be dropped, or the first level would not be "fromfile".
TEST(MqttConfig, TheFileSetsOptionsAndTheCommandLineWins) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    // Subscribed to everything, so that on failure the output shows under which topics the bridge
    // published instead.
    Reader reader(broker, {"#"}, "%t");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    write_file(dir.file("mqtt.conf"), "# for the test\nbroker = " + broker.url() +
                                          "\n  prefix = fromfile  \ndevice = filedev\nchannel = 5\n");
    Subprocess bridge({{mqtt_path(), "--config", dir.file("mqtt.conf"), "--device", "cmddev"}});
    EXPECT_TRUE(reader.wait_for("fromfile/cmddev/5/frames\n")) << reader.text() << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    EXPECT_EQ(bridge.wait(10s).exit_status, 0);
}

}  // namespace
}  // namespace pexor::test::mqtt
