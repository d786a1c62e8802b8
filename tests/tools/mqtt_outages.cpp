// pexor-mqtt when the broker goes away and when it is stopped at any
// moment: a mosquitto broker of the test's own on loopback, pexor-sim on the
// private bus, and pexor-mqtt as a process with real signals.
#include <gtest/gtest.h>

#include "mqtt_bridge.hpp"

namespace pexor::test::mqtt {
namespace {

using pexor::test::PrintTo;

// --- the broker goes away ---

struct OutageCase {
    std::string name;
    std::string qos;
    int queue;
    bool drops;           // the queue is too short for the outage
    bool reader_gets_all; // QoS 1 all the way: the reader's session keeps what it missed
    // The broker stops answering first, so that frames are in flight (sent,
    // not acknowledged) when it dies; else the service pauses, so that none are.
    bool in_flight = false;
};

class MqttBrokerOutage : public testing::TestWithParam<OutageCase> {};

TEST_P(MqttBrokerOutage, FramesWaitInTheQueueAndTheStatsAddUp) {
    const OutageCase &c = GetParam();
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    Reader reader(broker, {"pexor/+/+/frames"}, "%p");
    ASSERT_TRUE(reader.ready());
    // Saved for the second broker, which restores the reader's session.
    std::this_thread::sleep_for(1500ms);

    Sim sim(dir, {"--fps", "20", "--detections", "1"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(bridge_options(broker, {"--qos", c.qos, "--queue", std::to_string(c.queue)}));
    for (int i = 0; i < 100 && reader.lines().size() < 10; i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(reader.lines().size(), 10u) << bridge.err_so_far();
    if (c.in_flight) {
        broker.freeze();
        std::this_thread::sleep_for(1s);
        broker.stop(SIGKILL);
    } else {
        sim.freeze();
        std::this_thread::sleep_for(300ms);
        broker.stop(SIGKILL);
        ::kill(sim.pid(), SIGCONT);
    }
    ASSERT_TRUE(bridge.wait_for_stderr("lost the broker", 10s)) << bridge.err_so_far();
    // About 40 frames arrive while the broker is away.
    std::this_thread::sleep_for(2s);
    broker.start();
    ASSERT_TRUE(broker.ready());
    bool back = false;
    for (int i = 0; i < 400 && !back; i++) {
        const auto err = bridge.err_so_far();
        const auto connected = err.rfind("connected to");
        back = connected != std::string::npos && connected > err.find("lost the broker");
        if (!back)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(back) << bridge.err_so_far();
    std::this_thread::sleep_for(500ms);
    bridge.send_signal(SIGINT);
    const auto result = bridge.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;

    const auto stats = stats_of(retained(broker, "pexor/" + kDevice + "/stats"));
    ASSERT_TRUE(stats.is_object());
    const auto received = stats["received"].get<std::size_t>();
    const auto published = stats["published"].get<std::size_t>();
    const auto dropped = stats["dropped"].get<std::size_t>();
    EXPECT_EQ(received, published + dropped) << stats;
    EXPECT_GT(received, 40u) << stats;
    if (c.drops)
        EXPECT_GE(dropped, 20u) << stats;
    else
        EXPECT_EQ(dropped, 0u) << stats;
    if (c.reader_gets_all) {
        std::set<std::string> distinct;
        for (int i = 0; i < 100; i++) {
            const auto lines = reader.lines();
            distinct = std::set<std::string>(lines.begin(), lines.end());
            if (distinct.size() >= published)
                break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(distinct.size(), published);
    }
}

INSTANTIATE_TEST_SUITE_P(Queues, MqttBrokerOutage,
                         testing::Values(OutageCase{"qos1_queue_holds_all", "1", 1000, false, true},
                                         OutageCase{"qos0_queue_holds_all", "0", 1000, false, false},
                                         OutageCase{"qos1_queue_drops_the_oldest", "1", 5, true, true},
                                         OutageCase{"qos1_in_flight_sent_again", "1", 1000, false, true, true}),
                         [](const auto &info) { return info.param.name; });

TEST(MqttBrokerOutage, ABrokerThatIsNotThereYetIsWaitedForAndStopDoesNotWaitForIt) {
    TempDir dir;
    const int port = free_port();
    Sim sim({"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Subprocess bridge(
        {{mqtt_path(), "--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--device", kDevice, "--config",
          "/dev/null"}});
    ASSERT_TRUE(bridge.wait_for_stderr("cannot reach the broker", 10s)) << bridge.err_so_far();
    Broker broker(dir, {}, port);
    ASSERT_TRUE(broker.ready());
    ASSERT_TRUE(bridge.wait_for_stderr("connected to", 20s)) << bridge.err_so_far();
    broker.stop(SIGKILL);
    ASSERT_TRUE(bridge.wait_for_stderr("lost the broker", 10s)) << bridge.err_so_far();
    bridge.send_signal(SIGTERM);
    const auto result = bridge.wait(10s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Said once per outage, not once per try.
    const auto lines = lines_of(result.err);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto &l) { return l.find("cannot reach") != std::string::npos; }),
              1)
        << result.err;
}

// --- stops at any moment ---

enum class Service { kNone, kStreaming, kFrozen };

struct StopCase {
    std::string name;
    Service service;
    bool closed_standard_streams;
    std::string wait_for;  // on standard error before the signal; empty: at once
    bool config_fifo = false;  // its configuration file is a FIFO (which it refuses at once)
};

// Whether the process blocks `signo` now: it has taken over its stop signals.
bool blocks(pid_t pid, int signo) {
    for (const auto &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
    return false;
}

class MqttStop : public testing::TestWithParam<StopCase> {};

TEST_P(MqttStop, EndsWithStatus0AndOfflineWithinABoundedTime) {
    const StopCase &c = GetParam();
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.ready());
    std::unique_ptr<Sim> sim;
    if (c.service != Service::kNone) {
        sim = std::make_unique<Sim>(dir, std::vector<std::string>{"--fps", "20"});
        ASSERT_TRUE(sim->ready());
    }
    Reader reader(broker, {"pexor/" + kDevice + "/status"}, "%p");
    ASSERT_TRUE(reader.ready());
    auto options = bridge_options(broker, {});
    if (c.closed_standard_streams)
        options.closed = {0, 1, 2};
    const std::string fifo = dir.file("mqtt.conf");
    if (c.config_fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        options.argv.push_back("--config");
        options.argv.push_back(fifo);
    }
    Subprocess bridge(options);
    if (c.config_fifo) {
        // Not a regular file: refused without waiting for a writer, so no
        // stop is needed to end the wait (one during the read of a regular
        // file is seen between its chunks).
        const auto result = bridge.wait(12s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 2) << result.err;
        EXPECT_EQ(result.err, "pexor-mqtt: cannot read the configuration file " + fifo + ": not a regular file\n");
        return;
    }
    // "At once" is as soon as the program can take a signal at all: before
    // that (exec, the dynamic loader) the default action is all there is.
    // Under the emulator /proc shows the emulator's mask, not the program's.
    if (c.wait_for.empty() && !c.config_fifo && !kEmulated) {
        for (int i = 0; i < 1000 && !blocks(bridge.pid(), SIGINT); i++)
            std::this_thread::sleep_for(1ms);
    }
    if (kEmulated && c.wait_for.empty() && !c.config_fifo) {
        // Its stderr may be closed: the status tells when it is up.
        ASSERT_TRUE(reader.wait_for("online\n")) << bridge.err_so_far();
    }
    if (!c.wait_for.empty()) {
        ASSERT_TRUE(bridge.wait_for_stderr(c.wait_for, 10s)) << bridge.err_so_far();
        if (c.service != Service::kNone) {
            ASSERT_TRUE(reader.wait_for("online\n")) << bridge.err_so_far();
        }
    }
    if (c.service == Service::kFrozen)
        sim->freeze();
    if (!c.config_fifo)
        bridge.send_signal(SIGINT);
    const auto result = bridge.wait(12s);
    if (sim && c.service == Service::kFrozen)
        ::kill(sim->pid(), SIGCONT);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    if (!c.wait_for.empty()) {
        EXPECT_EQ(retained(broker, "pexor/" + kDevice + "/status"), "offline");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, MqttStop,
    testing::Values(StopCase{"at_once", Service::kStreaming, false, ""},
                    StopCase{"while_streaming", Service::kStreaming, false, "connected to"},
                    StopCase{"with_closed_standard_streams", Service::kStreaming, true, ""},
                    StopCase{"while_no_service_is_there", Service::kNone, false, "connected to"},
                    StopCase{"while_the_service_does_not_answer", Service::kFrozen, false, "connected to"},
                    StopCase{"configuration_a_fifo_refused_without_waiting", Service::kStreaming, false, "", true}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace pexor::test::mqtt
