// pexor-client and its signals, sent for real to the real binary while it
// waits for data, while it delivers a frame and at random moments; and one
// run of it under valgrind.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cases.hpp"
#include "client_run.hpp"
#include "emulator.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "pexor_bus.hpp"
#include "proc.hpp"
#include "scene.hpp"
#include "signals.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::client {
namespace {

using pexor::test::PrintTo;

// gdb passes the client's wake timer on without a word (it names the
// real-time signals by number).
std::string handle_wake() {
    return "handle SIG" + std::to_string(pexor::common::wake_signal()) + " nostop noprint pass";
}

const std::string kEintr = "[PEXOR Subscriber INFO]: Caught EINTR, exiting socket_read\n";
const std::string kStillRunning = "[PEXOR Subscriber ERROR]: Pexor detections is still running.\n";
const Report kSigint = info("signal_handler", "Caught SIGINT signal");
const Report kSighup = info("signal_handler", "Caught SIGHUP signal");
const Report kTeardown = info("teardown_callback", "Teardown");

const std::string kOneFrame = framed_scene(77, {{0.f, 0.f, 0.f, 0.f, 1, 1, 1}});
const Report kOneFrameReport = info("get_detections_callback", "[timestamp 77]: 1 detections!");

bool in_recv(const Syscall &s) { return s.number == kSysRecvfrom; }

// A client that has delivered the one frame of a stream that stays open and
// now sits in its blocking read.
struct WaitingClient {
    explicit WaitingClient(const TempDir &dir, std::vector<std::string> sim_args = {})
        : sim(dir, with_keep_open(std::move(sim_args)), kOneFrame), client(client_options({}, dir.path())) {}

    static std::vector<std::string> with_keep_open(std::vector<std::string> args) {
        args.push_back("--keep-open");
        return args;
    }

    bool wait_until_waiting() {
        return sim.ready() && client.wait_for_stderr("[timestamp 77]: 1 detections!") &&
               wait_until_blocked(client.pid(), in_recv);
    }

    Sim sim;
    Subprocess client;
};

TEST(ClientSigint, WhileWaitingEndsTheSubscriptionAndTheFirstCloseSucceeds) {
    TempDir dir;
    WaitingClient w(dir);
    ASSERT_TRUE(w.wait_until_waiting()) << w.client.err_so_far();
    w.client.send_signal(SIGINT);
    ProcessResult r = w.client.wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // The interrupted read ends listening; nothing of the failure table follows.
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), kEintr.size())), kEintr) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, kStillRunning), 0u) << r.err;
    const std::vector<Report> got = reports(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kSigint) << r.err;
    EXPECT_EQ(std::count(got.begin(), got.end(), kTeardown), 0) << r.err;
    EXPECT_EQ(w.sim.record(),
              "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n");
}

struct SighupCase {
    const char *name;
    std::vector<std::string> sim_args;
    const char *out_tail;  // what the shutdown writes after the interrupted read
};

class ClientSighupWhileWaiting : public ::testing::TestWithParam<SighupCase> {};

TEST_P(ClientSighupWhileWaiting, LeavesTheSubscriberRunningSoTheShutdownFallsBackToADisconnect) {
    TempDir dir;
    WaitingClient w(dir, GetParam().sim_args);
    ASSERT_TRUE(w.wait_until_waiting()) << w.client.err_so_far();
    w.client.send_signal(SIGHUP);
    ProcessResult r = w.client.wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    const std::string tail = kEintr + GetParam().out_tail;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // The first close is refused; after a failed disconnect the second close succeeds.
    EXPECT_EQ(count_of(r.err, kStillRunning), 1u) << r.err;
    const std::vector<Report> got = reports(r.err);
    EXPECT_EQ(got, (std::vector<Report>{kOneFrameReport,
                                        info("report_normalized_detections",
                                             "[#0] ID = 1. left = 0.000000. top = 0.000000. right = 0.000000. "
                                             "bottom = 0.000000. score = 1. class[1] = person."),
                                        kSighup}))
        << r.err;
    EXPECT_EQ(w.sim.record(),
              "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSighupWhileWaiting,
    ::testing::Values(SighupCase{"DisconnectSucceeds", {}, "Destroy failed\n"},
                      SighupCase{"DisconnectFails",
                                 {"--error", std::string("UnsubscribeSocket=") + pexor::bus::error::kInternal},
                                 "Destroy failed\nDisconnect failed\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- signals during create's and connect's bus calls ---
//
// The service holds back its reply to the call; the signal is sent once the
// service has recorded the call and the client waits for the reply.

const std::string kEndOfStream =
    "[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown.\n";
const char *const kSubscribed = "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n";

bool in_ppoll(const Syscall &s) { return s.number == kSysPpoll; }

struct HeldReplyCase {
    const char *name;
    const char *member;   // whose reply is held back
    const char *arrived;  // the service's record once that call has arrived
    int signo;
    const char *out;
    std::vector<Report> reports;
    const char *record;
};

class ClientSignalWhileAReplyIsHeldBack : public ::testing::TestWithParam<HeldReplyCase> {};

TEST_P(ClientSignalWhileAReplyIsHeldBack, IsServicedOnceTheCallHasCompleted) {
    const HeldReplyCase &c = GetParam();
    TempDir dir;
    Sim sim(dir, {"--delay", std::string(c.member) + "=3000"}, kOneFrame);
    ASSERT_TRUE(sim.ready());
    Subprocess client(client_options({}, dir.path()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim.record() != c.arrived && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sim.record(), c.arrived) << client.out_so_far() << client.err_so_far();
    ASSERT_TRUE(wait_until_blocked(client.pid(), in_ppoll)) << "the client does not wait for the reply";
    client.send_signal(c.signo);
    ProcessResult r = client.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(reports(r.err), c.reports) << r.err;
    EXPECT_EQ(sim.record(), c.record);
}

const std::vector<Report> kRunAfterSighup = {
    kSighup, kOneFrameReport,
    info("report_normalized_detections",
         "[#0] ID = 1. left = 0.000000. top = 0.000000. right = 0.000000. bottom = 0.000000. score = 1. "
         "class[1] = person."),
    kTeardown};

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSignalWhileAReplyIsHeldBack,
    ::testing::Values(
        // SIGHUP only reports: the run goes on to the end of the stream.
        HeldReplyCase{"SighupDuringCreate", "ObjectClasses", "Get ObjectClasses\n", SIGHUP,
                      "The following classes are available:\nClass[1] = person\nClass[2] = car\n"
                      "Class[-1] = wildcard\n[PEXOR Subscriber INFO]: No data received from service, stop "
                      "listening and teardown.\n",
                      kRunAfterSighup, kSubscribed},
        HeldReplyCase{"SighupDuringConnect", "SubscribeSocket", kSubscribed, SIGHUP,
                      "The following classes are available:\nClass[1] = person\nClass[2] = car\n"
                      "Class[-1] = wildcard\n[PEXOR Subscriber INFO]: No data received from service, stop "
                      "listening and teardown.\n",
                      kRunAfterSighup, kSubscribed},
        // SIGINT ends the run once the call is done, and with it the session
        // the service opened, if any.
        HeldReplyCase{"SigintDuringCreate", "ObjectClasses", "Get ObjectClasses\n", SIGINT, "", {kSigint},
                      "Get ObjectClasses\nUnsubscribeSocket session=0\n"},
        HeldReplyCase{"SigintDuringConnect", "SubscribeSocket", kSubscribed, SIGINT, "", {kSigint},
                      "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n"
                      "UnsubscribeSocket session=42\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- a reader of standard output that goes away ---

TEST(ClientStdout, ClosedByItsReaderAfterTheClassListingDoesNotEndTheRunAndSigintEndsTheSession) {
    TempDir dir;
    WaitingClient w(dir);
    ASSERT_TRUE(w.client.wait_for_stdout("Class[-1] = wildcard\n")) << w.client.out_so_far();
    w.client.close_stdout();
    ASSERT_TRUE(w.wait_until_waiting()) << w.client.err_so_far();
    // The interrupted read's information line is the first write to the closed pipe.
    w.client.send_signal(SIGINT);
    ProcessResult r = w.client.wait(10s);
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
    EXPECT_EQ(r.exit_status, 0);
    const std::vector<Report> got = reports(r.err);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kSigint) << r.err;
    EXPECT_EQ(count_of(r.err, kStillRunning), 0u) << r.err;
    EXPECT_EQ(w.sim.record(),
              "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n");
}

// --- signals during a frame ---
//
// With -t and pexor_test_output a FIFO that the test does not read, the
// client blocks inside the detections callback (in the flush of a frame)
// once the FIFO is full: a signal sent then lands during a frame.

constexpr int kFrames = 100;

std::string many_frames() {
    std::string bytes;
    std::vector<Det> dets;
    for (uint32_t i = 0; i < 10; i++)
        dets.push_back({-0.25f, 0.25f, 0.25f, -0.25f, i, 1, i});
    for (int n = 1; n <= kFrames; n++)
        bytes += framed_scene(static_cast<uint64_t>(n), dets);
    return bytes;
}

class FrameInFlight {
public:
    FrameInFlight(const TempDir &dir, std::vector<std::string> sim_args) : sim_(dir, sim_args, many_frames()) {
        const std::string fifo = dir.file("pexor_test_output");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fifo_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo_, 0);
        client_ = std::make_unique<Subprocess>(client_options({"-t"}, dir.path()));
    }
    ~FrameInFlight() {
        if (fifo_ >= 0)
            ::close(fifo_);
    }

    Subprocess &client() { return *client_; }
    Sim &sim() { return sim_; }

    bool wait_until_blocked_in_frame() {
        return sim_.ready() && wait_until_blocked(client_->pid(), [](const Syscall &s) {
                   return s.number == kSysWrite && s.first_arg > 2;
               });
    }

    // Everything the client writes until it closes the FIFO (or exits).
    std::string drain(std::chrono::milliseconds timeout = 20s) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fifo_, POLLIN, 0};
            if (::poll(&p, 1, 50) < 0 && errno != EINTR)
                break;
            char buffer[65536];
            const ssize_t n = ::read(fifo_, buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0)
                break;  // the writer closed it
        }
        return text;
    }

private:
    Sim sim_;
    int fifo_ = -1;
    std::unique_ptr<Subprocess> client_;
};

TEST(ClientSighup, DuringAFrameIsReportedAndListeningGoesOnToTheEndOfTheStream) {
    TempDir dir;
    FrameInFlight f(dir, {});
    ASSERT_TRUE(f.wait_until_blocked_in_frame()) << f.client().err_so_far();
    f.client().send_signal(SIGHUP);
    const std::string text = f.drain();
    ProcessResult r = f.client().wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.find(kEintr), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_NE(text.find("timestamp 100. detections = 10."), std::string::npos);
    EXPECT_EQ(reports(r.err),
              (std::vector<Report>{kSighup, info("teardown_callback", "closed file pexor_test_output"), kTeardown}))
        << r.err;
    EXPECT_EQ(f.sim().record().find("UnsubscribeSocket"), std::string::npos);
}

TEST(ClientSigint, DuringAFrameEndsListeningAfterThatFrame) {
    TempDir dir;
    FrameInFlight f(dir, {"--keep-open"});
    ASSERT_TRUE(f.wait_until_blocked_in_frame()) << f.client().err_so_far();
    f.client().send_signal(SIGINT);
    const std::string text = f.drain();
    ProcessResult r = f.client().wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // Listening ended at the callback's end, without another read.
    EXPECT_EQ(r.out.find(kEintr), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.err, kStillRunning), 0u) << r.err;
    EXPECT_LT(count_of(text, "timestamp "), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(reports(r.err), std::vector<Report>{kSigint}) << r.err;
    EXPECT_EQ(f.sim().record(),
              "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n");
}

// --- SIGINT at arbitrary moments ---

// Per run: the run ends promptly with status 0, SIGINT never leads to the
// shutdown fallback, and a reported SIGINT that found a live subscription
// ended it with UnsubscribeSocket.
void expect_clean_interrupted_run(const ProcessResult &r, const std::string &calls, const std::string &what) {
    ASSERT_FALSE(r.timed_out) << what << ": the client hung\n" << r.out << r.err;
    ASSERT_TRUE(r.exited) << what << ": signal " << r.term_signal << "\n" << r.err;
    EXPECT_EQ(r.exit_status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out.find("Destroy failed"), std::string::npos) << what << "\n" << r.out;
    const std::size_t sigints = count_of(r.err, "Caught SIGINT signal");
    EXPECT_LE(sigints, 1u) << what << "\n" << r.err;
    const bool subscribed = calls.find("SubscribeSocket RECEIVE") != std::string::npos;
    const bool stream_ended = r.out.find("No data received from service") != std::string::npos;
    if (sigints == 1 && subscribed && !stream_ended && r.out.find("Connect failed") == std::string::npos) {
        EXPECT_NE(calls.find("UnsubscribeSocket session="), std::string::npos) << what << "\n" << r.err;
    }
}

TEST(ClientSigint, AtRandomMomentsOfRunsThatEndByThemselvesAlwaysEndsCleanly) {
    TempDir dir;
    Sim sim(dir, {"--fps", "400", "--frames", "20", "--detections", "2"});
    ASSERT_TRUE(sim.ready());
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> delay_us(0, 70000);
    for (int run = 0; run < 30; run++) {
        const std::string before = sim.record();
        Subprocess client(client_options({}, dir.path()));
        ASSERT_TRUE(wait_until_catching(client.pid(), SIGINT));
        const int delay = delay_us(random);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        client.send_signal(SIGINT);
        ProcessResult r = client.wait(10s);
        expect_clean_interrupted_run(r, sim.record().substr(before.size()),
                                     "run " + std::to_string(run) + ", SIGINT after " + std::to_string(delay) + " us");
    }
}

// Right after a frame's report the client is finishing the callback or on
// its way into the next read: a SIGINT there must still end a stream that
// never sends another frame.
TEST(ClientSigint, JustAfterAFrameStillEndsAStreamThatSendsNothingMore) {
    TempDir dir;
    Sim sim(dir, {"--keep-open"}, kOneFrame);
    ASSERT_TRUE(sim.ready());
    for (int run = 0; run < 30; run++) {
        const std::string before = sim.record();
        Subprocess client(client_options({}, dir.path()));
        // The last report of the frame's callback.
        ASSERT_TRUE(client.wait_for_stderr("class[1] = person.\n")) << client.err_so_far();
        client.send_signal(SIGINT);
        ProcessResult r = client.wait(10s);
        expect_clean_interrupted_run(r, sim.record().substr(before.size()), "run " + std::to_string(run));
    }
}

// The narrowest case, made deterministic under gdb: the SIGINT lands after
// the frame's callback has returned and the listener has checked `running`
// again, at the entry of its next read, and no further frame ever comes.
TEST(ClientSigint, BetweenTheLastCheckAndTheBlockingReadStillEndsListening) {
    if (!have_gdb())
        GTEST_SKIP() << "gdb is not installed";
    TempDir dir;
    Sim sim(dir, {"--keep-open"}, kOneFrame);
    ASSERT_TRUE(sim.ready());
    const Subprocess::Options options = under_gdb(
        client_options({}, dir.path()),
        {handle_wake(), "handle SIGINT nostop noprint pass", "set breakpoint pending on",
         "break get_detections_callback", "run", "delete", "break recv", "continue", "delete",
         "signal SIGINT"});
    Subprocess run(options);
    ProcessResult r = run.wait(30s);
    ASSERT_FALSE(r.timed_out) << "the read was left waiting\n" << r.out << r.err;
    EXPECT_NE(r.out.find("exited normally"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(kEintr), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    const std::vector<Report> got = reports(r.err);
    ASSERT_FALSE(got.empty()) << r.err;
    EXPECT_EQ(got.back(), kSigint) << r.err;
    EXPECT_NE(sim.record().find("UnsubscribeSocket session=42"), std::string::npos);
}

// A SIGINT that lands at a given step of the run, delivered there under
// gdb. Its report comes at the next safe point; once it is serviced the run
// goes straight to its shutdown, ending whatever subscription exists, so a
// stream that stays open cannot keep the client alive.
struct StepCase {
    const char *name;
    const char *function;  // the SIGINT lands at its entry
    bool stream_ends;      // the service closes the stream by itself
    const char *out;
    const char *record;
    std::vector<Report> reports;
};

class ClientSigintAtAStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClientSigintAtAStep, IsReportedAndEndsTheRunAtTheNextSafePoint) {
    if (!have_gdb())
        GTEST_SKIP() << "gdb is not installed";
    const StepCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> sim_args;
    if (!c.stream_ends)
        sim_args.push_back("--keep-open");
    Sim sim(dir, sim_args, c.stream_ends ? std::string() : kOneFrame);
    ASSERT_TRUE(sim.ready());
    Subprocess run(under_gdb(client_options({}, dir.path()),
                             {handle_wake(), "handle SIGINT nostop noprint pass",
                              "set breakpoint pending on", std::string("break ") + c.function, "run", "delete",
                              "signal SIGINT"}));
    ProcessResult r = run.wait(30s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_NE(r.out.find("exited normally"), std::string::npos) << r.out << r.err;
    // gdb's own lines are left out of the comparison.
    std::string out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Class[", 0) == 0 || line.rfind("The following", 0) == 0 || line.rfind("[PEXOR", 0) == 0 ||
            line.find("failed") != std::string::npos)
            out += line + "\n";
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(reports(r.err), c.reports) << r.err;
    EXPECT_EQ(sim.record(), c.record);
}

const char *const kListing =
    "The following classes are available:\nClass[1] = person\nClass[2] = car\nClass[-1] = wildcard\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSigintAtAStep,
    ::testing::Values(
        StepCase{"BeforeCreateThereIsNoSubscriberToEnd", "logger_open", false, "", "", {kSigint}},
        StepCase{"DuringCreate", "pexor_subscriber_create", false, "",
                 "Get ObjectClasses\nUnsubscribeSocket session=0\n", {kSigint}},
        StepCase{"DuringConnect", "pexor_subscriber_connect", false, "",
                 "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n",
                 {kSigint}},
        StepCase{"DuringTheClassListing", "pexor_subscriber_available_det_classes", false, kListing,
                 "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n",
                 {kSigint}},
        StepCase{"DuringTheCloseThereIsNoSubscriberLeft", "pexor_subscriber_close", true,
                 "The following classes are available:\nClass[1] = person\nClass[2] = car\nClass[-1] = "
                 "wildcard\n[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown.\n",
                 "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n", {kTeardown, kSigint}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- valgrind ---

struct ValgrindCase {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> client_args;
    bool interrupt;  // SIGINT once the first frame is reported
};

class ClientUnderValgrind : public ::testing::TestWithParam<ValgrindCase> {};

TEST_P(ClientUnderValgrind, HasNoMemoryErrorsAndNoDefiniteLeaks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run a sanitized binary";
#endif
    if (kEmulated)
        GTEST_SKIP() << "the host's valgrind cannot run a cross build's programs";
    const std::string valgrind = "/usr/bin/valgrind";
    if (::access(valgrind.c_str(), X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed";
    TempDir dir;
    Sim sim(dir, GetParam().sim_args);
    ASSERT_TRUE(sim.ready());
    Subprocess::Options options = client_options(GetParam().client_args, dir.path());
    const std::string log = dir.file("valgrind.log");
    std::vector<std::string> argv = {valgrind, "--leak-check=full", "--errors-for-leak-kinds=definite",
                                     "--error-exitcode=99", "--log-file=" + log};
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    Subprocess client(options);
    if (GetParam().interrupt) {
        ASSERT_TRUE(client.wait_for_stderr("detections!", 60s)) << client.err_so_far();
        client.send_signal(SIGINT);
    }
    ProcessResult r = client.wait(90s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << read_file(log);
    EXPECT_NE(read_file(log).find("ERROR SUMMARY: 0 errors"), std::string::npos) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientUnderValgrind,
    ::testing::Values(ValgrindCase{"StreamEndsScaled",
                                   {"--fps", "0", "--frames", "5"},
                                   {"-o", "640x480"},
                                   false},
                      ValgrindCase{"StreamEndsWithOutputFile",
                                   {"--fps", "0", "--frames", "5"},
                                   {"-t"},
                                   false},
                      ValgrindCase{"SigintWhileStreaming",
                                   {"--fps", "50", "--frames", "0"},
                                   {},
                                   true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexor::test::client
