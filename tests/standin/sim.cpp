// pexor-sim, the service stand-in as a program, seen from a plain sd-bus
// client and busctl on the private bus or on a bus of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <thread>

#include "proc.hpp"
#include "service_client.hpp"

namespace pexor::test::service_client {
namespace {

using pexor::test::PrintTo;

// --- pexor-sim ---

class PexorSim : public ::testing::Test {
protected:
    // Puts the program's path in front of the arguments and returns once the "ready" line has
    // appeared, so callers can use the bus at once. Without that line the test is marked failed,
    // but the process is still returned.
    std::unique_ptr<Subprocess> start(std::vector<std::string> args) {
        args.insert(args.begin(), pexor::test::sim_path());
        auto sim = std::make_unique<Subprocess>(Subprocess::Options{args, {}, {}});
        EXPECT_TRUE(sim->wait_for_stdout("ready\n")) << sim->err_so_far();
        return sim;
    }

    // Exited with status 0 means the program handled the signal itself; death by the signal's
    // default action would not count as exited.
    static void expect_clean_exit(Subprocess &sim, int signo) {
        sim.send_signal(signo);
        const auto result = sim.wait(10s);
        EXPECT_TRUE(result.exited) << "signal " << signo << ": " << result.err;
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }

    // The test's name and the process id keep tests, and runs at the same time, from sharing a
    // path.
    std::string temp_path(const std::string &name) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        return ::testing::TempDir() + "pexor-sim-" + info->name() + "-" + std::to_string(getpid()) + "-" + name;
    }
};

// Asks with a second, independent client. busctl prints the type first and then the value, as in
// "(uu) 1 0" and a newline.
std::string busctl_get(const std::string &property) {
    Subprocess busctl({{"busctl", "--address=" + bus_address(), "get-property", kName, kPath, kInterface, property},
                       {},
                       {}});
    const auto result = busctl.wait(10s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
}

TEST_F(PexorSim, ReportsReadyAndServesItsClassMapAndVersionToBusctl) {
    // The expected text is the type, the number of entries and then the id and name pairs.
    // 2147483648 is 2^31, so an id treated as signed would show. The empty name and the second 7
    // must survive in the order given.
    const struct {
        std::vector<std::string> args;
        std::string classes, version;
    } cases[] = {
        {{},
         "a{us} 10 0 \"person\" 1 \"bicycle\" 2 \"car\" 3 \"motorcycle\" 4 \"bus\" 5 \"truck\" 6 \"dog\" 7 \"cat\" "
         "8 \"bag\" 9 \"face\"\n",
         "(uu) 1 0\n"},
        {{"--classes", "7=cat,2147483648=big,0=,7=again", "--service-version", "2.13"},
         "a{us} 4 7 \"cat\" 2147483648 \"big\" 0 \"\" 7 \"again\"\n",
         "(uu) 2 13\n"},
        {{"--classes", ""}, "a{us} 0\n", "(uu) 1 0\n"},
    };
    for (const auto &c : cases) {
        auto sim = start(c.args);
        EXPECT_EQ(busctl_get("ObjectClasses"), c.classes);
        EXPECT_EQ(busctl_get("Version"), c.version);
        // Each process takes the same bus name, so this one has to end before the next case
        // starts.
        expect_clean_exit(*sim, SIGTERM);
    }
}

TEST_F(PexorSim, StreamsDecodableMovingScenesAndClosesAfterTheFrameCount) {
    auto sim = start({"--fps", "0", "--frames", "6", "--detections", "4", "--classes", "3=a,8=b"});
    // No unsubscribe follows: the stream has to end by itself after six frames for read_to_eof to
    // return without a failure.
    const Subscription s = subscribe({{"RECEIVE_EMPTY_HITS", 0}}, 0);
    ASSERT_GE(s.fd, 0);
    const auto payloads = split_frames(read_to_eof(s.fd));
    close(s.fd);
    ASSERT_EQ(payloads.size(), 6u);

    // Starting from zero also demands that the first timestamp is above zero; each later one must
    // be strictly greater than the one before.
    uint64_t last_timestamp = 0;
    // Four boxes standing still would give at most four different left edges over the six scenes,
    // so a fifth value proves movement.
    std::set<float> lefts;
    for (const std::string &payload : payloads) {
        ScenePtr scene = decode(payload);
        ASSERT_TRUE(scene);
        ASSERT_TRUE(scene->has_timestamp);
        EXPECT_GT(scene->timestamp, last_timestamp);
        last_timestamp = scene->timestamp;
        ASSERT_EQ(scene->n_detections, 4u);
        for (std::size_t i = 0; i < scene->n_detections; i++) {
            const PEXOR__Detection &d = *scene->detections[i];
            // Optional fields carry a separate presence flag. Without this check a missing field
            // would be compared by its default value below.
            ASSERT_TRUE(d.has_left && d.has_top && d.has_right && d.has_bottom && d.has_id && d.has_det_class &&
                        d.has_score);
            EXPECT_LT(d.left, d.right);
            EXPECT_GT(d.top, d.bottom) << "the vertical axis points up";
            for (float edge : {d.left, d.right, d.top, d.bottom}) {
                EXPECT_GE(edge, -1.0f);
                EXPECT_LE(edge, 1.0f);
            }
            // Only the ids given with --classes may appear.
            EXPECT_TRUE(d.det_class == 3 || d.det_class == 8) << d.det_class;
            EXPECT_LE(d.score, 100u);
            lefts.insert(d.left);
        }
    }
    EXPECT_GT(lefts.size(), 4u) << "the boxes do not move";
    expect_clean_exit(*sim, SIGINT);
}

TEST_F(PexorSim, SendsEmptyScenesOnlyToSubscribersThatAskForThem) {
    auto sim = start({"--fps", "0", "--frames", "6", "--empty-every", "3"});
    // Both subscriptions use the same process, one after the other, so the frame count has to
    // start afresh for each.
    for (int32_t empty_hits : {1, 0}) {
        const Subscription s = subscribe({{"RECEIVE_EMPTY_HITS", empty_hits}}, 1);
        ASSERT_GE(s.fd, 0);
        const auto payloads = split_frames(read_to_eof(s.fd));
        close(s.fd);
        // Six frames are expected in both rounds, so the count covers scenes sent to this
        // subscriber, not empty ones held back from it.
        ASSERT_EQ(payloads.size(), 6u) << "RECEIVE_EMPTY_HITS=" << empty_hits;
        std::size_t empty = 0;
        for (const std::string &payload : payloads) {
            ScenePtr scene = decode(payload);
            ASSERT_TRUE(scene);
            // Adds 1 for each scene without detections. With every third one empty, six frames
            // hold 6 / 3 = 2 of them.
            empty += scene->n_detections == 0;
        }
        EXPECT_EQ(empty, empty_hits ? 2u : 0u) << "RECEIVE_EMPTY_HITS=" << empty_hits;
    }
    expect_clean_exit(*sim, SIGTERM);
}

TEST_F(PexorSim, WritesAStreamFileVerbatimAndKeepsItOpenOnlyWhenAsked) {
    const std::string path = temp_path("stream");
    // A well-formed frame whose payload is no scene, then a torn length prefix: the bytes can only
    // come back equal if they are passed on unparsed. The explicit length 3 is needed because the
    // literal starts with a zero byte.
    const std::string bytes = pexor::test::frame("not a scene") + std::string("\x00\x00\x01", 3);
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before pexor-sim opens it.
    std::ofstream(path, std::ios::binary) << bytes;

    {
        auto sim = start({"--stream-file", path});
        const Subscription s = subscribe({}, 0);
        EXPECT_EQ(read_to_eof(s.fd), bytes);
        close(s.fd);
        expect_clean_exit(*sim, SIGTERM);
    }
    {
        auto sim = start({"--stream-file", path, "--keep-open"});
        const Subscription s = subscribe({}, 0);
        EXPECT_EQ(read_exactly(s.fd, bytes.size()), bytes);
        // poll reports a closed peer as an event too, so a result of 0 after 300 ms means neither
        // more data nor an end.
        pollfd pfd{s.fd, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 300), 0) << "the stream closed although kept open";
        EXPECT_EQ(call_unsubscribe(s.session).error, "");
        // Empty also shows that nothing was sent after the file's bytes.
        EXPECT_EQ(read_to_eof(s.fd), "") << "UnsubscribeSocket closes the stream";
        close(s.fd);
        expect_clean_exit(*sim, SIGTERM);
    }
    std::remove(path.c_str());
}

TEST_F(PexorSim, RecordsEveryCallAndAnswersScriptedErrors) {
    const std::string record = temp_path("record");
    // An --error value names a property or a method, then the error to answer with. Version is
    // left alone, so it must still get its normal reply.
    auto sim = start({"--record", record, "--session-id", "70", "--error",
                      std::string("ObjectClasses=") + error::kUnauthorized, "--error",
                      "UnsubscribeSocket=org.freedesktop.systemd1.ShuttingDown"});
    EXPECT_EQ(call_get("ObjectClasses").error, error::kUnauthorized);
    EXPECT_EQ(get_version(), std::make_pair(1u, 0u));
    // An option the other tests do not use and a negative value show that the record takes options
    // as they were sent.
    const Subscription s = subscribe({{"RECEIVE_EMPTY_HITS", 1}, {"EXTRA", -2}}, 4);
    EXPECT_EQ(s.session, 70u);
    // Four bytes are one length prefix, enough to show that a frame was sent.
    ASSERT_EQ(read_exactly(s.fd, 4).size(), 4u) << "the default stream sends frames";
    EXPECT_EQ(call_unsubscribe(s.session).error, "org.freedesktop.systemd1.ShuttingDown");
    close(s.fd);

    // Each line is flushed as the call arrives, before the process ends.
    std::string text;
    // The file is written by another process, so it is opened and read afresh until the four lines
    // are there or five seconds have passed.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(record);
        std::stringstream content;
        content << in.rdbuf();
        text = content.str();
        // Counting line ends rather than text keeps a half-written last line from being taken as
        // complete.
        if (std::count(text.begin(), text.end(), '\n') >= 4)
            break;
        usleep(20'000);
    }
    // Compared whole, so an extra, missing or reordered line fails. The two calls answered with
    // errors are recorded like the others.
    EXPECT_EQ(text,
              "Get ObjectClasses\n"
              "Get Version\n"
              "SubscribeSocket RECEIVE_EMPTY_HITS=1 EXTRA=-2 channel=4\n"
              "UnsubscribeSocket session=70\n");
    expect_clean_exit(*sim, SIGINT);
    std::remove(record.c_str());
}

// The record file's contents once they hold `text`, or what they hold at the timeout.
std::string wait_for_record(const std::string &path, const std::string &text,
                            std::chrono::milliseconds timeout = 10s) {
    std::string content;
    // The caller has to search the result again, since running out of time returns whatever was
    // there last.
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(path);
        std::stringstream bytes;
        bytes << in.rdbuf();
        content = bytes.str();
        if (content.find(text) != std::string::npos)
            break;
        usleep(10'000);
    }
    return content;
}

TEST_F(PexorSim, DelayHoldsBackTheRepliesOfTheNamedMembersWhileOthersAreAnswered) {
    const std::string record = temp_path("record");
    // 2500 ms has to outlast all the steps up to the two checks that the replies are still
    // pending.
    auto sim = start({"--record", record, "--session-id", "9", "--delay", "SubscribeSocket=2500", "--delay",
                      "Version=2500"});
    // The call blocks until its reply, so it needs a thread of its own. The async policy matters:
    // a deferred task would not send anything until someone waited for it.
    auto subscription = std::async(std::launch::async, [] { return subscribe({}, 3); });
    // Seeing the call in the record proves that it reached pexor-sim; a started thread alone would
    // not.
    ASSERT_NE(wait_for_record(record, "SubscribeSocket channel=3\n").find("SubscribeSocket"), std::string::npos);
    auto version = std::async(std::launch::async, [] { return get_version(); });
    ASSERT_NE(wait_for_record(record, "Get Version\n").find("Get Version"), std::string::npos);

    // Answered at once while both replies are held back.
    EXPECT_EQ(describe(get_classes()), "0=person;1=bicycle;2=car;3=motorcycle;4=bus;5=truck;6=dog;7=cat;8=bag;9=face;");
    // Waiting for zero seconds only looks at the state, so timeout here means the reply has not
    // come yet.
    EXPECT_EQ(subscription.wait_for(0s), std::future_status::timeout) << "the SubscribeSocket reply was not held";
    EXPECT_EQ(version.wait_for(0s), std::future_status::timeout) << "the Version reply was not held";

    // ASSERT, because get() below would otherwise block without a limit.
    ASSERT_EQ(subscription.wait_for(10s), std::future_status::ready);
    const Subscription s = subscription.get();
    EXPECT_EQ(s.session, 9u);
    EXPECT_EQ(read_exactly(s.fd, 4).size(), 4u) << "the delayed subscription streams as usual";
    close(s.fd);
    ASSERT_EQ(version.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(version.get(), std::make_pair(1u, 0u));
    expect_clean_exit(*sim, SIGTERM);
    std::remove(record.c_str());

    Subprocess help({{pexor::test::sim_path(), "--help"}, {}, {}});
    EXPECT_NE(help.wait(10s).out.find("--delay MEMBER=MS"), std::string::npos);
    // In order: an unknown member, no value, an empty value, a negative one and one with a unit.
    // Each must end with status 2 before "ready" is printed.
    for (const char *bad : {"Frobnicate=10", "Version", "Version=", "Version=-1", "Version=1s"}) {
        Subprocess refused_sim({{pexor::test::sim_path(), "--delay", bad}, {}, {}});
        const auto refused = refused_sim.wait(10s);
        EXPECT_TRUE(refused.exited && refused.exit_status == 2) << bad << " " << refused.err;
        EXPECT_EQ(refused.out.find("ready"), std::string::npos) << bad;
    }
}

TEST_F(PexorSim, HelpDocumentsEveryOptionOnStdoutAndBadOptionsAreRefused) {
    Subprocess help({{pexor::test::sim_path(), "--help"}, {}, {}});
    const auto result = help.wait(10s);
    EXPECT_EQ(result.exit_status, 0);
    for (const char *option : {"--classes", "--service-version", "--error", "--fps", "--frames", "--detections",
                               "--empty-every", "--stream-file", "--keep-open", "--record", "--session-id"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;

    // 18446744073709551616 is 2^64 and 4294967296 is 2^32, one past the largest 64-bit and 32-bit
    // values; wrapped, both would turn into 0. The leading space and "-0" are forms that the C
    // library's number parsing would accept.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--classes", "x=person"},
                                         {"--error", "Frobnicate=org.example.E"},
                                         {"--service-version", "1"},
                                         // Numbers that cannot be meant are refused, never wrapped.
                                         {"--frames", "18446744073709551616"},
                                         {"--session-id", "4294967296"},
                                         {"--fps", " 5"},
                                         {"--detections", "-0"},
                                         {"--frames", std::string(10000, '9')}}) {
        // From here bad[0] is the program and bad[1] the option, which labels the messages below.
        bad.insert(bad.begin(), pexor::test::sim_path());
        Subprocess sim({bad, {}, {}});
        const auto refused = sim.wait(10s);
        EXPECT_TRUE(refused.exited && refused.exit_status == 2) << bad[1] << " " << refused.out;
        EXPECT_EQ(refused.out.find("ready"), std::string::npos) << bad[1];
        // One short line: quoted input is cut to a prefix.
        EXPECT_LT(refused.err.size(), 200u) << bad[1];
    }
    Subprocess unknown({{pexor::test::sim_path(), "--no-such-option"}, {}, {}});
    const auto refused = unknown.wait(10s);
    EXPECT_TRUE(refused.exited && refused.exit_status == 2);
    EXPECT_NE(refused.err.find("Usage: "), std::string::npos) << refused.err;
    // Pins the exact form of the cut: the first 40 characters, three dots and the full length of
    // 10000 bytes.
    Subprocess long_number({{pexor::test::sim_path(), "--frames", std::string(10000, '9')}, {}, {}});
    EXPECT_EQ(long_number.wait(10s).err,
              "pexor-sim: invalid argument for --frames: '" + std::string(40, '9') + "...' (10000 bytes)\n");
}

// The number of threads and of open descriptors of a process.
std::pair<std::size_t, std::size_t> threads_and_fds(pid_t pid) {
    // Counts directory entries, leaving out "." and "..". A directory that cannot be opened, as
    // when the process has gone, counts as 0.
    auto count = [](const std::string &dir) {
        std::size_t n = 0;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    // /proc has one entry under task for each thread and one under fd for each open descriptor.
    const std::string proc = "/proc/" + std::to_string(pid);
    return {count(proc + "/task"), count(proc + "/fd")};
}

TEST_F(PexorSim, KeepOpenReleasesTheThreadAndDescriptorOfEverySubscriberThatWentAway) {
    const std::string path = temp_path("stream");
    std::ofstream(path, std::ios::binary) << pexor::test::frame("x");
    auto sim = start({"--stream-file", path, "--keep-open"});
    // One subscriber first, so that the service's lazily made parts exist.
    Subscription first = subscribe({}, 0);
    ASSERT_GE(first.fd, 0);
    EXPECT_EQ(call_unsubscribe(first.session).error, "");
    close(first.fd);
    // Polls until both counts match exactly. On a timeout it returns the last reading, so the
    // comparison prints what was really there.
    auto settled = [&](std::pair<std::size_t, std::size_t> want) {
        std::pair<std::size_t, std::size_t> now;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
             usleep(20'000))
            if ((now = threads_and_fds(sim->pid())) == want)
                break;
        return now;
    };
    // Gives the first subscriber's thread and descriptor time to go. If they were still counted in
    // the baseline, the later counts could never settle on it.
    usleep(300'000);
    const auto before = threads_and_fds(sim->pid());

    std::vector<Subscription> held;
    for (int i = 0; i < 20; i++) {
        held.push_back(subscribe({}, 0));
        ASSERT_GE(held.back().fd, 0);
        // Receiving a prefix shows that this stream is being served, so its thread exists before
        // the threads are counted.
        ASSERT_EQ(read_exactly(held.back().fd, 4).size(), 4u);
    }
    const auto holding = threads_and_fds(sim->pid());
    // At least 20 more, since other threads may come and go; the exact comparison is left for
    // after the streams have closed.
    EXPECT_GE(holding.first, before.first + 20) << "a thread per open stream";
    // They go away without unsubscribing, as a killed subscriber does.
    for (const Subscription &s : held)
        close(s.fd);
    EXPECT_EQ(settled(before), before) << "threads and descriptors, before the subscribers came and after they left";
    expect_clean_exit(*sim, SIGTERM);
    std::remove(path.c_str());
}

TEST_F(PexorSim, SighupEndsItAsSigtermDoesClosingTheStreams) {
    auto sim = start({"--fps", "50"});
    const Subscription s = subscribe({}, 0);
    ASSERT_GE(s.fd, 0);
    // Makes sure the stream is running when the signal arrives.
    ASSERT_EQ(read_exactly(s.fd, 4).size(), 4u);
    expect_clean_exit(*sim, SIGHUP);
    // Frames already in the socket are read first; after them the end must follow without five
    // seconds of silence.
    read_to_eof(s.fd, 5s);  // fails unless the stream was closed
    close(s.fd);
}


// Started with standard descriptors closed, as a supervisor may: the record
// file or the bus socket must not take one of them, or the "ready" line
// would end up in the record or on the bus connection.
struct SimClosedStreamsCase {
    // Becomes part of the test's name, where gtest takes only letters, digits and underscores, and
    // of the record's path.
    const char *name;
    // Descriptor numbers closed before the program starts. The system hands out the lowest free
    // number, so with 1 closed the next file opened could become standard output.
    std::vector<int> closed;
};

class PexorSimStartedWithStandardStreamsClosed : public PexorSim,
                                                 public ::testing::WithParamInterface<SimClosedStreamsCase> {};

TEST_P(PexorSimStartedWithStandardStreamsClosed, ServesAndRecordsOnlyTheCalls) {
    // The test's name holds a slash: the path is made here.
    const std::string record = ::testing::TempDir() + "pexor-sim-closed-" + GetParam().name + "-" +
                               std::to_string(getpid()) + "-record";
    // Made directly, not with start(), which would wait for a "ready" line that has nowhere to go
    // when standard output is closed.
    Subprocess sim({{pexor::test::sim_path(), "--record", record, "--fps", "0", "--frames", "2"},
                    {},
                    {},
                    GetParam().closed});
    // No "ready" to wait for: the first call that is answered tells.
    bool answered = false;
    // Calls made before the service has its bus name fail without reaching it, so only the
    // answered one gets into the record.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !answered && std::chrono::steady_clock::now() < deadline;) {
        answered = call_get("Version").error.empty();
        if (!answered)
            usleep(20'000);
    }
    ASSERT_TRUE(answered) << sim.err_so_far();
    const Subscription s = subscribe({{"RECEIVE_EMPTY_HITS", 0}}, 0);
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(split_frames(read_to_eof(s.fd)).size(), 2u);
    close(s.fd);
    EXPECT_EQ(get_version(), std::make_pair(1u, 0u)) << "still on the bus";
    expect_clean_exit(sim, SIGTERM);
    std::ifstream in(record);
    std::stringstream content;
    content << in.rdbuf();
    // The first line is the call that ended the wait and the last is the check after the stream. A
    // stray "ready" would break the comparison.
    EXPECT_EQ(content.str(), "Get Version\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nGet Version\n");
    std::remove(record.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, PexorSimStartedWithStandardStreamsClosed,
                         ::testing::Values(SimClosedStreamsCase{"Stdout", {1}},
                                           SimClosedStreamsCase{"StdinAndStdout", {0, 1}},
                                           SimClosedStreamsCase{"All", {0, 1, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });
// --- pexor-sim on a bus of its own ---

// What --private-bus prints, taken apart.
struct Exports {
    std::string address, socket_path;
    // Stays -1 when the output does not have the expected form, which can never equal a real
    // process id.
    pid_t pid = -1;
};

// From DBUS_SYSTEM_BUS_ADDRESS='unix:path=/tmp/x,guid=ab'; export DBUS_SYSTEM_BUS_ADDRESS;
// PEXOR_SIM_PID=42; it takes the text in quotes as address, /tmp/x as socket path and 42 as pid.
// Parts that are not found keep their defaults.
Exports parse_exports(const std::string &out) {
    Exports e;
    const std::string head = "DBUS_SYSTEM_BUS_ADDRESS='";
    const std::size_t start = out.find(head);
    if (start == std::string::npos)
        return e;
    const std::size_t end = out.find('\'', start + head.size());
    e.address = out.substr(start + head.size(), end - start - head.size());
    const std::size_t path = e.address.find("unix:path=");
    // 10 is the length of "unix:path=". Without a comma, find gives npos, and the count is still
    // large enough to take the rest.
    if (path == 0)
        e.socket_path = e.address.substr(10, e.address.find(',') - 10);
    const std::string pid_head = "; export DBUS_SYSTEM_BUS_ADDRESS; PEXOR_SIM_PID=";
    const std::size_t pid_at = out.find(pid_head, end);
    // The pid only counts when its text follows the closing quote directly. stol then stops at the
    // first character that is no digit.
    if (pid_at == end + 1)
        e.pid = static_cast<pid_t>(std::stol(out.substr(pid_at + pid_head.size())));
    return e;
}

// Only asks whether the path exists, every 10 ms, and returns as soon as it does not. False means
// it was still there at the last look.
bool gone_within(const std::string &path, std::chrono::milliseconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         usleep(10'000))
        if (access(path.c_str(), F_OK) != 0)
            return true;
    return false;
}

struct PrivateBusEnd {
    const char *name;
    int signo;
    bool clean;  // exits 0 (else killed)
};

// SIGKILL cannot be caught, so its row covers an end that leaves pexor-sim no chance to stop the
// bus itself.
const PrivateBusEnd kPrivateBusEnds[] = {
    {"Sigterm", SIGTERM, true},
    {"Sigint", SIGINT, true},
    {"Sighup", SIGHUP, true},
    {"Sigkill", SIGKILL, false},
};

class PexorSimPrivateBus : public ::testing::TestWithParam<PrivateBusEnd> {};

TEST_P(PexorSimPrivateBus, ServesOnABusOfItsOwnThatEndsWithIt) {
    const PrivateBusEnd &c = GetParam();
    Subprocess sim({{pexor::test::sim_path(), "--private-bus", "--fps", "0", "--frames", "2", "--service-version",
                     "3.4"}});
    // Waits for the last statement of the output, so that the copy taken next holds all of it.
    ASSERT_TRUE(sim.wait_for_stdout("export PEXOR_SIM_PID;\n")) << sim.err_so_far();
    const std::string out = sim.out_so_far();
    EXPECT_EQ(out.find("ready"), std::string::npos) << "the output is for a shell: " << out;
    const Exports e = parse_exports(out);
    ASSERT_FALSE(e.socket_path.empty()) << out;
    // Without --background the process started here is the one that serves, so the printed pid
    // must be its own.
    EXPECT_EQ(e.pid, sim.pid()) << out;
    EXPECT_NE(e.address, bus_address());
    {
        // Redirects new connections to the printed address. The helpers connect afresh for each
        // call, so everything in this block goes to pexor-sim's bus, and the end of the block
        // restores the test's own.
        ScopedBusAddress there(e.address);
        EXPECT_EQ(get_version(), std::make_pair(3u, 4u));
        const Subscription s = subscribe({}, 0);
        ASSERT_GE(s.fd, 0);
        EXPECT_EQ(split_frames(read_to_eof(s.fd)).size(), 2u);
        close(s.fd);
    }
    // Fails if the address was not restored, or if pexor-sim also registered on the test's bus.
    EXPECT_NE(call_get("Version").error, "") << "the test's own bus has no service";

    sim.send_signal(c.signo);
    const auto result = sim.wait(10s);
    if (c.clean) {
        EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    } else {
        EXPECT_EQ(result.term_signal, SIGKILL);
    }
    // The socket's path disappearing stands for the end of the bus, which the test did not start
    // and cannot wait for.
    EXPECT_TRUE(gone_within(e.socket_path, 10s)) << "the bus outlived pexor-sim: " << e.socket_path;
}

INSTANTIATE_TEST_SUITE_P(Endings, PexorSimPrivateBus, ::testing::ValuesIn(kPrivateBusEnds));

// The process pexor-sim started (its bus daemon), or -1.
pid_t only_child_of(pid_t pid) {
    // Lists the children started by the main thread, whose thread id equals the process id. Only
    // the first number is read; an empty or missing list gives -1.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = -1;
    return children >> child ? static_cast<pid_t>(child) : -1;
}

// Its bus stops answering, so ending would wait for the bus: stopped again,
// pexor-sim leaves at once, as every program does.
TEST(PexorSimPrivateBusFrozen, ASecondStopExitsAtOnceSayingSo) {
    Subprocess sim({{pexor::test::sim_path(), "--private-bus", "--fps", "0"}});
    ASSERT_TRUE(sim.wait_for_stdout("export PEXOR_SIM_PID;\n")) << sim.err_so_far();
    const pid_t daemon = only_child_of(sim.pid());
    ASSERT_GT(daemon, 0);
    // A stopped daemon keeps its socket and connections but answers nothing, unlike one that has
    // ended.
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    // The stop takes effect some time after kill returns, so it has to be seen before pexor-sim is
    // told to end.
    ASSERT_TRUE(wait_until_stopped(daemon));
    // Two different signals, so that neither merges into the other.
    sim.send_signal(SIGINT);
    sim.send_signal(SIGTERM);
    const auto result = sim.wait(10s);
    // Comes before the checks, so a failing one does not leave the frozen daemon behind. SIGKILL
    // ends a stopped process as well.
    kill(daemon, SIGKILL);
    ASSERT_FALSE(result.timed_out) << "still waiting for its bus";
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    EXPECT_EQ(result.err, "pexor-sim: stopped again: exiting at once\n");
}

// The shell's command substitution ends only when every holder of its output pipe has closed it,
// so the background process has to let go of standard output or the shell would hang until the
// wait times out.
TEST(PexorSimBackground, EvalOfItsOutputReturnsOnceItServesAndLeavesItRunning) {
    // "$0" is pexor-sim; "$@" what runs it (under qemu-user, the emulator).
    const std::string script = "eval \"$(\"$@\" \"$0\" --private-bus --background --fps 0 --frames 1)\" || exit 9\n"
                               "echo \"pid=$PEXOR_SIM_PID\"\n"
                               "echo \"address=$DBUS_SYSTEM_BUS_ADDRESS\"\n"
                               "busctl --system get-property " + std::string(kName) + " " + kPath + " " +
                               kInterface + " Version\n";
    // After the script, sh takes the next argument as $0 and the rest as $@. With nothing more,
    // "$@" vanishes and pexor-sim is run directly.
    std::vector<std::string> argv = {"sh", "-c", script, pexor::test::sim_path()};
#ifdef PEXOR_TEST_EMULATOR
    argv.insert(argv.end(), {PEXOR_TEST_EMULATOR, "-0", "pexor-sim"});
#endif
    Subprocess shell({argv});
    const auto result = shell.wait(20s);
    const std::size_t pid_at = result.out.find("pid=");
    ASSERT_NE(pid_at, std::string::npos) << result.out << result.err;
    const pid_t pid = static_cast<pid_t>(std::stol(result.out.substr(pid_at + 4)));
    ASSERT_GT(pid, 0) << result.out;
    // Ended whatever happens below.
    std::unique_ptr<void, std::function<void(void *)>> ender(reinterpret_cast<void *>(1),
                                                             [pid](void *) { kill(pid, SIGKILL); });
    EXPECT_FALSE(result.timed_out) << "the command substitution waited for the background process";
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.out << result.err;
    EXPECT_NE(result.out.find("(uu) 1 0\n"), std::string::npos) << result.out << result.err;
    // The pid must be the background process's, not that of the shell, which has already ended.
    EXPECT_NE(pid, shell.pid());

    // Runs on to the end of the output, later lines included: the socket's path is cut at the
    // first comma, and the full address at the line's end further down.
    const std::string address = result.out.substr(result.out.find("address=") + 8);
    const std::string socket_path = address.substr(10, address.find(',') - 10);
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(kill(pid, 0), 0) << "pexor-sim did not stay";
    {
        ScopedBusAddress there(address.substr(0, address.find('\n')));
        EXPECT_EQ(get_version(), std::make_pair(1u, 0u));
    }
    // The shell started it, so it is no child of the test to wait for; its end is seen by the bus
    // socket going away.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(gone_within(socket_path, 10s)) << socket_path;
}

// Ctrl-C while the caller waits for the background start ends the wait, as
// it ends any command: here a bus that never gives its address.
TEST(PexorSimBackground, AStopWhileTheCallerWaitsForTheStartEndsTheWait) {
    pexor::test::TempDir dir;
    const std::string daemon = dir.file("dbus-daemon");
    // Stands in for the bus daemon: it records its pid and then sleeps without printing an
    // address. exec keeps the same pid, so killing the recorded one ends the sleep.
    pexor::test::write_file(daemon, "#!/bin/sh\necho $$ > " + dir.file("daemon.pid") + "\nexec /bin/sleep 60\n");
    ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
    Subprocess sim({{pexor::test::sim_path(), "--private-bus", "--background"},
                    {{"PATH", dir.path() + ":/usr/bin:/bin"}}});
    // Ended whatever happens below: the sleeping daemon, and with it the
    // background half still waiting for its address.
    std::unique_ptr<void, std::function<void(void *)>> ender(reinterpret_cast<void *>(1), [&dir](void *) {
        const std::string pid = pexor::test::read_file(dir.file("daemon.pid"));
        if (!pid.empty())
            kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The signal must not come before the daemon runs, or the test would stop a start that is not
    // yet waiting for an address.
    while (pexor::test::read_file(dir.file("daemon.pid")).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(pexor::test::read_file(dir.file("daemon.pid")).empty()) << "the bus was never started";
    sim.send_signal(SIGINT);
    const auto result = sim.wait(10s);
    EXPECT_FALSE(result.timed_out) << "the caller still waited after SIGINT";
    // Ended by the signal itself, not with an exit status, so a calling shell can tell that the
    // command was interrupted.
    EXPECT_EQ(result.term_signal, SIGINT) << result.err;
}

TEST(PexorSimBackground, AnAddressThatCannotBeWrittenIsAFailedStart) {
    // Every write to /dev/full fails with "No space left on device". exec replaces the shell, so
    // the status and the messages are pexor-sim's own.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" \"$0\" --private-bus --background > /dev/full",
                                     pexor::test::sim_path()};
#ifdef PEXOR_TEST_EMULATOR
    argv.insert(argv.end(), {PEXOR_TEST_EMULATOR, "-0", "pexor-sim"});
#endif
    Subprocess sim({argv});
    const auto result = sim.wait(20s);
    // Status 1 marks a start that failed, as against 2 for bad arguments.
    EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
    EXPECT_EQ(result.err, "pexor-sim: cannot write the bus's address to standard output: No space left on device\n");
}

TEST(PexorSimBackground, AFailedStartIsTheCommandsFailure) {
    // A name already owned on its own bus cannot fail, so the start fails
    // earlier: a daemon that cannot be found.
    Subprocess sim({{pexor::test::sim_path(), "--private-bus", "--background"}, {{"PATH", "/nonexistent"}}});
    const auto result = sim.wait(20s);
    EXPECT_TRUE(result.exited && result.exit_status == 1) << result.err;
    // A caller that evaluates the output must get nothing to run when the start failed.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("pexor-sim: dbus-daemon gave no address: cannot run dbus-daemon"), std::string::npos)
        << result.err;

    // --background without --private-bus is refused as a usage error, so the status is 2 and not
    // the 1 of a failed start.
    Subprocess alone({{pexor::test::sim_path(), "--background"}});
    const auto refused = alone.wait(10s);
    EXPECT_TRUE(refused.exited && refused.exit_status == 2) << refused.err;
}

}  // namespace
}  // namespace pexor::test::service_client
