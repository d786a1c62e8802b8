// pexor-mqtt against brokers that make its life hard: a TLS broker that is
// down or restarts, certificates that fail one check each, a broker that
// refuses, answers garbage or nothing, drops every connection, never
// acknowledges, speaks only MQTT 3.1.1, or takes only small packets. A real
// mosquitto where it can misbehave the needed way, the scripted FakeBroker
// on loopback where it cannot; pexor-sim feeds the frames.
#include <gtest/gtest.h>

#include "fake_broker.hpp"
#include "mqtt_bridge.hpp"

namespace pexor::test::mqtt {
namespace {

using pexor::test::PrintTo;

std::size_t lines_with(const std::string &text, const std::string &part) {
    const auto lines = lines_of(text);
    return std::count_if(lines.begin(), lines.end(), [&](const auto &l) { return l.find(part) != std::string::npos; });
}

// pexor-mqtt on `url` as device dev1, channel 0.
Subprocess::Options bridge_at(const std::string &url, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {mqtt_path(), "--broker", url, "--device", kDevice, "--config", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return {argv};
}

// The last stats the broker was sent.
std::string last_stats_at(FakeBroker &broker) {
    std::string last;
    for (const auto &p : broker.publishes())
        if (p.topic == "pexor/" + kDevice + "/stats")
            last = p.payload;
    return last;
}

// Waits until `done` holds, at most `timeout`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// --- TLS: the broker down, and each check of its certificate ---

std::string tls_listener(const TempDir &dir, const std::string &cert = "server.crt") {
    return "cafile " + dir.file("ca.crt") + "\ncertfile " + dir.file(cert) + "\nkeyfile " + dir.file("server.key") +
           "\n";
}

TEST(MqttTlsBrokerDown, IsWaitedForAtTheStartAndAfterARestartWithOneLineEach) {
    TempDir dir;
    make_certificates(dir, "IP:127.0.0.1");
    const int port = free_port();
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at("mqtts://127.0.0.1:" + std::to_string(port), {"--ca-file", dir.file("ca.crt")}));
    ASSERT_TRUE(bridge.wait_for_stderr("cannot reach the broker", 10s)) << bridge.err_so_far();
    EXPECT_NE(bridge.err_so_far().find("Connection refused"), std::string::npos) << bridge.err_so_far();
    {
        Broker broker(dir, tls_listener(dir), port);
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(bridge.wait_for_stderr("connected to", 20s)) << bridge.err_so_far();
        broker.stop(SIGKILL);
        ASSERT_TRUE(bridge.wait_for_stderr("lost the broker", 10s)) << bridge.err_so_far();
        // Tries against the dead port meanwhile.
        std::this_thread::sleep_for(2s);
        broker.start();
        ASSERT_TRUE(broker.ready());
        ASSERT_TRUE(eventually([&] { return lines_with(bridge.err_so_far(), "connected to") == 2; }, 20s))
            << bridge.err_so_far();
        bridge.send_signal(SIGINT);
        const auto result = bridge.wait(10s);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(retained(broker, "pexor/" + kDevice + "/status"), "");  // TLS only: the plain reader gets nothing
    }
    const std::string err = bridge.err_so_far();
    EXPECT_EQ(lines_with(err, "cannot reach"), 1u) << err;
    EXPECT_EQ(lines_with(err, "lost the broker"), 1u) << err;
    EXPECT_EQ(lines_of(err).size(), 4u) << err;
}

struct TlsCheck {
    std::string name;
    std::string san;   // what the broker's certificate names
    std::string ca;    // --ca-file
    bool expired;      // the broker shows a certificate that has expired
    std::string why;   // what the one line says after "certificate verify failed"
};

class MqttTlsRefusal : public testing::TestWithParam<TlsCheck> {};

TEST_P(MqttTlsRefusal, SaysWhichCheckFailed) {
    const TlsCheck &c = GetParam();
    TempDir dir;
    make_certificates(dir, c.san);
    if (c.expired)
        make_expired_certificate(dir);
    Broker broker(dir, tls_listener(dir, c.expired ? "expired.crt" : "server.crt"));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at("mqtts://127.0.0.1:" + std::to_string(broker.port()), {"--ca-file", dir.file(c.ca)}));
    const auto result = bridge.wait(15s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 3);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find("refused the connection: TLS: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("certificate verify failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Checks, MqttTlsRefusal,
    testing::Values(TlsCheck{"expired", "IP:127.0.0.1", "ca.crt", true, ": expired (certificate has expired)"},
                    TlsCheck{"wrong_name", "DNS:broker.invalid,IP:127.0.0.2", "ca.crt", false,
                             ": wrong name: the certificate does not name 127.0.0.1"},
                    TlsCheck{"unknown_issuer", "IP:127.0.0.1", "other-ca.crt", false, ": unknown issuer ("}),
    [](const auto &info) { return info.param.name; });

// --- brokers that refuse, or accept and drop ---

struct Hostile {
    std::string name;
    FakeBroker::Script script;
    std::string says;                 // in the one line of the outage
    std::chrono::milliseconds watch;  // how long the bridge runs against it
    int most_connections;             // the back-off's bound over `watch`
};

class MqttHostileBroker : public testing::TestWithParam<Hostile> {};

TEST_P(MqttHostileBroker, GivesOneLinePerOutageAndBacksOff) {
    const Hostile &c = GetParam();
    FakeBroker broker(c.script);
    ASSERT_TRUE(broker.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    const auto start = std::chrono::steady_clock::now();
    Subprocess bridge(bridge_at(broker.url()));
    ASSERT_TRUE(bridge.wait_for_stderr(c.says, c.watch)) << bridge.err_so_far();
    std::this_thread::sleep_until(start + c.watch);
    const int connections = broker.connections();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(15s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_GE(connections, 2) << "it gave up";
    EXPECT_LE(connections, c.most_connections);
    // The first connection, if the broker accepted it, then the outage: no
    // line per try.
    const auto lines = lines_of(result.err);
    EXPECT_LE(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines_with(result.err, c.says), 1u) << result.err;
    EXPECT_EQ(lines_with(result.err, "connected to") + lines_with(result.err, c.says), lines.size()) << result.err;
}

FakeBroker::Script script(FakeBroker::Answer answer, uint8_t code = 0, bool drop = false, bool only_v311 = true) {
    FakeBroker::Script s;
    s.answer = answer;
    s.connack_code = code;
    s.drop_after_connack = drop;
    s.only_v311 = only_v311;
    return s;
}

// Tries start 0.25 s apart and double to 10 s: within 6 s at most 5.
INSTANTIATE_TEST_SUITE_P(
    Brokers, MqttHostileBroker,
    testing::Values(Hostile{"connack_server_unavailable", script(FakeBroker::Answer::kConnack, 3),
                            "cannot reach the broker", 6s, 6},
                    Hostile{"connack_v5_server_busy", script(FakeBroker::Answer::kConnack, 0x89, false, false),
                            "Server busy", 6s, 6},
                    Hostile{"garbage", script(FakeBroker::Answer::kGarbage), "cannot reach the broker", 6s, 6},
                    // No CONNACK: given up after 10 s.
                    Hostile{"silence", script(FakeBroker::Answer::kSilence), "Connection timed out", 12s, 3},
                    Hostile{"accepts_and_drops", script(FakeBroker::Answer::kConnack, 0, true), "lost the broker",
                            6s, 6}),
    [](const auto &info) { return info.param.name; });

// --- the protocol: MQTT 5, or 3.1.1 where the broker speaks only that ---

struct ProtocolCase {
    std::string name;
    bool only_v311;
    std::vector<int> levels;  // of the CONNECTs the broker saw
};

class MqttProtocol : public testing::TestWithParam<ProtocolCase> {};

TEST_P(MqttProtocol, SpeaksMqtt5AndFallsBackTo311) {
    const ProtocolCase &c = GetParam();
    FakeBroker::Script s;
    s.only_v311 = c.only_v311;
    FakeBroker broker(s);
    ASSERT_TRUE(broker.ready());
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at(broker.url(), {"--qos", "1"}));
    auto frames = [&] { return broker.count("pexor/" + kDevice + "/0/frames"); };
    ASSERT_TRUE(eventually([&] { return frames() >= 10; }, 10s)) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(broker.levels(), c.levels);
    EXPECT_EQ(lines_of(result.err), std::vector<std::string>{"pexor-mqtt: connected to " + broker.url()});
    // The will, retained status and the credentials' place in CONNECT are
    // the real broker's business: MqttStatus and MqttPassword run on MQTT 5 now.
    const auto publishes = broker.publishes();
    EXPECT_TRUE(std::any_of(publishes.begin(), publishes.end(), [](const auto &p) {
        return p.topic == "pexor/" + kDevice + "/status" && p.payload == "online" && p.retain && p.qos == 1;
    }));
}

INSTANTIATE_TEST_SUITE_P(Brokers, MqttProtocol,
                         testing::Values(ProtocolCase{"mqtt5", false, {5}},
                                         ProtocolCase{"only_311", true, {5, 4}}),
                         [](const auto &info) { return info.param.name; });

// --- a frame larger than the broker takes ---

TEST(MqttMaximumPacketSize, AFrameTooLargeIsDroppedOnceSaidAndTheOthersFlow) {
    TempDir dir;
    // Frames without detections fit, those with three do not.
    Broker broker(dir, "max_packet_size 256\n");
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/+/+/frames"}, "%p");
    ASSERT_TRUE(reader.ready());
    Sim sim({"--fps", "40", "--detections", "3", "--empty-every", "2"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"-e", "--qos", "1"}));
    ASSERT_TRUE(eventually([&] { return reader.lines().size() >= 40; }, 20s)) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(lines_with(result.err, "lost the broker"), 0u) << result.err;
    EXPECT_EQ(lines_with(result.err, "does not fit in the 256 bytes the broker"), 1u) << result.err;
    for (const auto &line : reader.lines())
        EXPECT_NE(line.find("\"detections\":[]"), std::string::npos) << line;
    const auto stats = stats_of(retained(broker, "pexor/" + kDevice + "/stats"));
    ASSERT_TRUE(stats.is_object());
    EXPECT_GE(stats["too_large"].get<std::size_t>(), 30u) << stats;
    EXPECT_EQ(stats["received"], stats["published"].get<std::size_t>() + stats["dropped"].get<std::size_t>()) << stats;
}

// A 3.1.1 broker announces no size and ends the connection on a larger
// packet. The library sends an unacknowledged QoS 1 frame first again after
// every reconnect; a QoS 0 one it does not, but the next large frame ends
// the next connection.
struct LargeFrame {
    std::string name;
    std::string qos;
};

class MqttMaximumPacketSize311 : public testing::TestWithParam<LargeFrame> {};

TEST_P(MqttMaximumPacketSize311, AFrameTheBrokerDropsTheConnectionOnIsDroppedOnceSaidAndTheOthersFlow) {
    FakeBroker::Script s;
    s.only_v311 = true;
    s.max_packet_size = 256;
    FakeBroker broker(s);
    ASSERT_TRUE(broker.ready());
    // Frames without detections fit, those with three do not.
    Sim sim({"--fps", "40", "--detections", "3", "--empty-every", "2"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at(broker.url(), {"-e", "--qos", GetParam().qos}));
    const std::string frames_topic = "pexor/" + kDevice + "/0/frames";
    auto frames = [&] { return broker.count(frames_topic); };
    const std::string said = "ends the connection on a frame of ";
    ASSERT_TRUE(bridge.wait_for_stderr(said, 20s)) << bridge.err_so_far();
    const std::size_t at_the_line = frames();
    ASSERT_TRUE(eventually([&] { return frames() >= at_the_line + 40; }, 20s))
        << frames() << " frames\n" << bridge.err_so_far();
    const int flowing = broker.connections();
    ASSERT_TRUE(eventually([&] { return frames() >= at_the_line + 80; }, 20s))
        << frames() << " frames\n" << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(lines_with(result.err, said), 1u) << result.err;
    EXPECT_EQ(lines_with(result.err, "does not fit"), 0u) << result.err;
    // No connection lost since the frames flow again, and few before: the
    // MQTT 5 try, the first a large frame ended, three more, the one that works.
    EXPECT_EQ(broker.connections(), flowing);
    EXPECT_LE(flowing, 6);
    const std::string last_stats = last_stats_at(broker);
    const auto stats = stats_of(last_stats);
    ASSERT_TRUE(stats.is_object()) << last_stats;
    EXPECT_GE(stats["too_large"].get<std::size_t>(), 20u) << stats;
    EXPECT_EQ(stats["received"], stats["published"].get<std::size_t>() + stats["dropped"].get<std::size_t>()) << stats;
}

INSTANTIATE_TEST_SUITE_P(Frames, MqttMaximumPacketSize311,
                         testing::Values(LargeFrame{"qos1", "1"}, LargeFrame{"qos0", "0"}),
                         [](const auto &info) { return info.param.name; });

// --- a broker that never acknowledges ---

// 50 classes.
std::string fifty_classes() {
    std::string list;
    for (int i = 0; i < 50; i++)
        list += (i ? "," : "") + std::to_string(i) + "=c" + std::to_string(i);
    return list;
}

TEST(MqttUnacknowledged, EachRetainedTopicHasOneMessageOutAndTheNewestFollowsTheAcknowledgement) {
    FakeBroker::Script s;
    s.acknowledge = false;
    FakeBroker broker(s);
    ASSERT_TRUE(broker.ready());
    // One object of each class, and every other frame empty: each count
    // changes at every frame.
    Sim sim({"--fps", "200", "--detections", "50", "--empty-every", "2", "--classes", fifty_classes()});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at(broker.url(), {"-e", "--queue", "100"}));
    const std::string counts = "pexor/" + kDevice + "/0/count/";
    auto per_topic = [&] {
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto &p : broker.publishes())
            if (p.retain)
                seen[p.topic].push_back(p.payload);
        return seen;
    };
    ASSERT_TRUE(eventually([&] { return per_topic().size() >= 51; }, 10s)) << bridge.err_so_far();
    std::this_thread::sleep_for(3s);  // some 600 frames, each changing counts
    for (const auto &[topic, payloads] : per_topic())
        EXPECT_EQ(payloads.size(), 1u) << topic;
    // Frames at QoS 0 are not held up by the counts that wait.
    EXPECT_GE(broker.count("pexor/" + kDevice + "/0/frames"), 300u);

    broker.set_acknowledge(true);
    ASSERT_TRUE(eventually(
        [&] {
            const auto seen = per_topic();
            return std::all_of(seen.begin(), seen.end(), [&](const auto &t) {
                return t.first.rfind(counts, 0) != 0 || t.second.size() >= 2;
            });
        },
        10s));
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto stats = stats_of(per_topic()["pexor/" + kDevice + "/stats"].back());
    ASSERT_TRUE(stats.is_object());
    EXPECT_GT(stats["superseded"].get<std::size_t>(), 100u) << stats;
    EXPECT_EQ(stats["received"], stats["published"].get<std::size_t>() + stats["dropped"].get<std::size_t>()) << stats;
}

TEST(MqttUnacknowledged, QoS0FramesGoOnPastTheMessageIdsWrappingRound) {
    if (kEmulated)
        GTEST_SKIP() << "70,000 frames through the emulator take longer than a test may";
    FakeBroker::Script s;
    s.acknowledge = false;
    FakeBroker broker(s);
    ASSERT_TRUE(broker.ready());
    // Counts that change at every frame, and frames fast.
    Sim sim({"--fps", "10000", "--detections", "3", "--empty-every", "2"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_at(broker.url(), {"-e", "--queue", "100"}));
    const std::string frames_topic = "pexor/" + kDevice + "/0/frames";
    auto frames = [&] { return broker.count(frames_topic); };
    // Ids run from 1 to 65535 and round again; the counts sent first wait
    // for ever with theirs.
    ASSERT_TRUE(eventually([&] { return frames() >= 70000; }, 80s)) << frames() << " frames\n" << bridge.err_so_far();
    ASSERT_TRUE(bridge.wait_for_stderr("has acknowledged nothing for 10 s", 15s)) << bridge.err_so_far();
    broker.set_acknowledge(true);
    ASSERT_TRUE(bridge.wait_for_stderr("acknowledges again", 15s)) << bridge.err_so_far();
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string last_stats = last_stats_at(broker);
    const auto stats = stats_of(last_stats);
    ASSERT_TRUE(stats.is_object()) << last_stats;
    // Written is published: every frame the broker got, and no other.
    EXPECT_EQ(stats["published"].get<std::size_t>(), frames()) << stats;
    EXPECT_EQ(stats["received"], stats["published"].get<std::size_t>() + stats["dropped"].get<std::size_t>()) << stats;
    EXPECT_EQ(stats["stalled"], false) << stats;
}

}  // namespace
}  // namespace pexor::test::mqtt
