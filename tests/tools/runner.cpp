// The subscription runner of common/ against the service stand-in in this
// process, on the private bus: how a single subscription ends, the
// catch-all boundary around the program's handlers, and the resubscribing
// loop through a stop at each phase, a restart of the service and a new
// empty-hits flag.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "pexor_bus.hpp"
#include "pexor_service/service.hpp"
#include "scene.hpp"
#include "signals.hpp"
#include "subscription_runner.hpp"

namespace pexor::test::runner {
namespace {

using namespace std::chrono_literals;
using pexor::common::Outcome;
using pexor::common::Record;
using pexor::common::RunnerPhase;
using pexor::common::RunnerState;
using pexor::common::SubscriptionRunner;
using pexor::standin::Service;
using pexor::test::PrintTo;

// The wake signal as a program has it from the start of main: its empty
// handler, blocked on this thread and on every thread started from it.
class WakeBlocked : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pexor::common::install_wake_handler());
        const sigset_t wake = pexor::common::signal_set(pexor::common::wake_signal());
        // A new thread inherits the mask of the thread that starts it, so blocking here, before
        // the first test, also covers the feeder and runner threads started later.
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    }
};
// Registered during static initialisation, so that SetUp runs ahead of the tests. GoogleTest takes
// ownership of the object; the variable just gives the call a place at namespace scope.
const auto *const kWakeBlocked = ::testing::AddGlobalTestEnvironment(new WakeBlocked);

// A Get is listed with the property it read, so that reading the version ("Get Version") and
// reading the class table ("Get ObjectClasses") stay distinct in the expected lists. Other calls
// are listed by member alone, without their arguments.
std::vector<std::string> members(const Service &service) {
    std::vector<std::string> out;
    for (const auto &call : service.calls())
        out.push_back(call.member == "Get" ? "Get " + call.property : call.member);
    return out;
}

// The box is the same each time, so the timestamp is what tells frames apart in the handlers.
// Several tests take data() and size() from two separate calls: both temporaries live until
// write() returns, but equal timestamps must give equally long frames.
std::string frame_at(uint64_t timestamp) { return framed_scene(timestamp, {box(-0.5f, 0.5f, 0.5f, -0.5f, 7, 1, 90)}); }

// What the handlers saw, for a test thread to wait on.
class Seen {
public:
    void frame(uint64_t timestamp) {
        std::lock_guard lock(mutex_);
        frames_.push_back(timestamp);
        changed_.notify_all();
    }
    void news(pexor::common::ServiceNews what) {
        std::lock_guard lock(mutex_);
        news_.push_back(what);
        changed_.notify_all();
    }
    bool wait_news(std::size_t n) {
        return wait([&] { return news_.size() >= n; });
    }
    // The readers return copies taken under the lock, so a test can search the result while the
    // handlers go on appending.
    std::vector<pexor::common::ServiceNews> news() {
        std::lock_guard lock(mutex_);
        return news_;
    }
    // Both vectors grow under one lock, so index i in each describes the same phase change. Tests
    // rely on this to look up the reason for a phase by its position.
    void phase(const RunnerState &state) {
        std::lock_guard lock(mutex_);
        phases_.push_back(state.phase);
        whys_.push_back(state.why);
        changed_.notify_all();
    }
    // The predicate runs with mutex_ held, so it must read the fields directly: calling frames()
    // or phases() from it would lock the same mutex twice. A result of false means that 10 s
    // passed without the condition holding.
    bool wait(const std::function<bool()> &done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, done);
    }
    bool wait_frames(std::size_t n) {
        return wait([&] { return frames_.size() >= n; });
    }
    // The phase's `nth` time (from 1).
    bool wait_phase(RunnerPhase phase, std::size_t nth = 1) {
        // This counts the whole history, not the current phase, so a phase that has already come
        // and gone still satisfies the wait. After subscribed, paused, subscribed, an `nth` of 2
        // holds at once and an `nth` of 3 keeps waiting.
        return wait([&] { return std::count(phases_.begin(), phases_.end(), phase) >= static_cast<long>(nth); });
    }
    std::vector<uint64_t> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<RunnerPhase> phases() {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    std::vector<std::string> whys() {
        std::lock_guard lock(mutex_);
        return whys_;
    }

private:
    // Guards the four vectors below; each append is followed by a notify on changed_, without
    // which a waiting test would sleep on to its timeout.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> frames_;
    std::vector<RunnerPhase> phases_;
    std::vector<std::string> whys_;
    std::vector<pexor::common::ServiceNews> news_;
};

// Named handlers, the others left out: as a program writes them, under the
// build's -Wextra.
SubscriptionRunner::Handlers recording(Seen &seen, std::function<bool(uint64_t)> keep_on = nullptr) {
    // `seen` is captured by reference and must outlive the runner, so the tests declare it first.
    // A frame is recorded before `keep_on` is asked, so the frame that ends a subscription is
    // counted too. Without a `keep_on`, listening goes on after each frame.
    return {.frame = [&seen, keep_on](Record &record, pexor_subscriber *) {
                seen.frame(record->timestamp);
                return keep_on ? keep_on(record->timestamp) : true;
            },
            .phase = [&seen](const RunnerState &state, pexor_subscriber *) { seen.phase(state); }};
}

// --- one subscription ---

enum class Feed { kOneFrameThenClose, kOneFrameThenGarbage, kOneFrameThenStop, kFramesUntilTheHandlerEnds };

// `calls` is the complete list expected at the service, in order. `code_set` tells whether the
// result carries a code other than PEXOR_SUBSCRIBER_OK. Where `failing_member` is set no stream is
// opened, so `feed` has no effect.
struct SingleCase {
    const char *name;
    std::string failing_member;  // answered with an error
    Feed feed;
    Outcome outcome;
    bool code_set;
    std::vector<std::string> calls;
};

class RunnerSingleShot : public ::testing::TestWithParam<SingleCase> {};

TEST_P(RunnerSingleShot, EndsWithTheOutcomeOfWhatHappenedAndEndsTheSessionAtTheService) {
    const SingleCase &c = GetParam();
    Service service;
    if (!c.failing_member.empty())
        service.set_error(c.failing_member, pexor::bus::error::kUnauthorized);
    ASSERT_TRUE(service.start());
    Seen seen;
    // The handler returns false just for kFramesUntilTheHandlerEnds, where the single frame
    // written below is then enough to end the subscription.
    SubscriptionRunner runner(3, true, recording(seen, [&c](uint64_t) { return c.feed != Feed::kFramesUntilTheHandlerEnds; }));
    // run_once() holds this thread until the subscription ends, so the service's side is played
    // from a second one. When a call is to be refused there will be no stream to take, and the
    // feeder leaves at once.
    std::thread feeder([&] {
        if (!c.failing_member.empty())
            return;
        const int fd = service.take_stream(0);
        ASSERT_GE(fd, 0);
        (void)!write(fd, frame_at(1).data(), frame_at(1).size());
        // Waiting until the handler has the frame fixes the order: garbage, stop or close come
        // after it, and each case sees exactly one frame.
        ASSERT_TRUE(seen.wait_frames(1));
        if (c.feed == Feed::kOneFrameThenGarbage) {
            const std::string garbage = frame("\xff\xff\xff\xff");
            (void)!write(fd, garbage.data(), garbage.size());
        }
        if (c.feed == Feed::kOneFrameThenStop)
            runner.stop();
        // A stop and the handler end the session at the service, which
        // then closes the stream; the others close it themselves.
        if (c.feed == Feed::kOneFrameThenStop || c.feed == Feed::kFramesUntilTheHandlerEnds) {
            // Without this wait the close below could reach the runner before the stop takes
            // effect, and the outcome could be kStreamEnded instead of kStopped.
            EXPECT_TRUE(service.wait_for_calls("UnsubscribeSocket", 1));
        }
        close(fd);
    });
    const pexor::common::Result result = runner.run_once();
    // Joined before the checks, because the feeder uses the service, the runner and `seen` by
    // reference.
    feeder.join();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.code != PEXOR_SUBSCRIBER_OK, c.code_set) << result.code;
    EXPECT_EQ(members(service), c.calls);
    if (c.failing_member.empty()) {
        EXPECT_EQ(seen.frames(), std::vector<uint64_t>{1});
    }
}

// There is no "Get Version" here: run_once() goes straight to the class table, while the lists for
// runners begun with start() open with the version.
const std::vector<std::string> kWholeSession = {"Get ObjectClasses", "SubscribeSocket", "UnsubscribeSocket"};

// A refused call still appears, as the last entry of its list. No UnsubscribeSocket follows a
// refused SubscribeSocket, since no session was opened. A stream that ends or breaks off is told
// by the outcome alone, with the code left at PEXOR_SUBSCRIBER_OK.
INSTANTIATE_TEST_SUITE_P(
    Endings, RunnerSingleShot,
    ::testing::Values(
        SingleCase{"CreateFailed", "ObjectClasses", Feed::kOneFrameThenClose, Outcome::kCreateFailed, true,
                   {"Get ObjectClasses"}},
        SingleCase{"ConnectFailed", "SubscribeSocket", Feed::kOneFrameThenClose, Outcome::kConnectFailed, true,
                   {"Get ObjectClasses", "SubscribeSocket"}},
        SingleCase{"StreamEnded", "", Feed::kOneFrameThenClose, Outcome::kStreamEnded, false, kWholeSession},
        SingleCase{"BrokeOff", "", Feed::kOneFrameThenGarbage, Outcome::kBrokeOff, false, kWholeSession},
        SingleCase{"Stopped", "", Feed::kOneFrameThenStop, Outcome::kStopped, false, kWholeSession},
        SingleCase{"EndedByTheHandler", "", Feed::kFramesUntilTheHandlerEnds, Outcome::kEndedByHandler, false,
                   kWholeSession}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunnerSingleShot, AStopBeforeOpenEndsWithoutSubscribing) {
    Service service;
    ASSERT_TRUE(service.start());
    Seen seen;
    SubscriptionRunner runner(0, false, recording(seen));
    // A stop requested before run_once() must not be lost: the class table is still read, but the
    // runner ends before it subscribes.
    runner.stop();
    EXPECT_EQ(runner.run_once().outcome, Outcome::kStopped);
    EXPECT_EQ(members(service), std::vector<std::string>{"Get ObjectClasses"});
}

// --- the boundary ---

struct ThrowCase {
    const char *name;
    bool from_frame;  // else from the phase handler
};

class RunnerBoundary : public ::testing::TestWithParam<ThrowCase> {};

// The handlers are called from the library's C frames: what they throw must
// end in the runner, with the frame lost and listening going on.
TEST_P(RunnerBoundary, AnExceptionFromAHandlerDoesNotEscapeAndListeningGoesOn) {
    Service service;
    ASSERT_TRUE(service.start());
    Seen seen;
    const bool from_frame = GetParam().from_frame;
    SubscriptionRunner runner(
        0, false,
        {[&seen, from_frame](Record &record, pexor_subscriber *) {
             seen.frame(record->timestamp);
             // The frame is recorded before the throw, which is why {1, 2} is expected in both
             // cases. Frame 2 arriving shows that the throw on frame 1 did not end the listening.
             if (from_frame && record->timestamp == 1)
                 throw std::runtime_error("a handler that fails");
             return true;
         },
         [from_frame](const RunnerState &, pexor_subscriber *) {
             // This throws at each phase reported, so the runner has to get past it both on the
             // way to the stream and on the way out.
             if (!from_frame)
                 throw std::bad_alloc();
         },
         nullptr});
    ASSERT_TRUE(runner.start());
    const int fd = service.take_stream(0);
    ASSERT_GE(fd, 0);
    // Both frames go out in one write, so the second does not depend on anything the test does
    // after the first has thrown.
    const std::string frames = frame_at(1) + frame_at(2);
    ASSERT_EQ(write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    EXPECT_TRUE(seen.wait_frames(2));
    EXPECT_EQ(seen.frames(), (std::vector<uint64_t>{1, 2}));
    runner.stop();
    // The phase handler here records nothing in `seen`, so the end is awaited on the runner itself
    // and not with wait_phase().
    EXPECT_TRUE(runner.wait_finished(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(service.wait_for_calls("UnsubscribeSocket", 1));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Handlers, RunnerBoundary,
                         ::testing::Values(ThrowCase{"FrameHandler", true}, ThrowCase{"PhaseHandler", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- staying subscribed ---

struct StopCase {
    const char *name;
    // When false, no service is created, and `failing_member` and `calls` are not looked at.
    bool service_there;
    std::string failing_member;
    RunnerPhase stop_in;
    std::vector<std::string> calls;
};

class RunnerStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunnerStops, AtEachPhaseFinishTheRunnerAndEndAnySession) {
    const StopCase &c = GetParam();
    std::optional<Service> service;
    if (c.service_there) {
        service.emplace();
        if (!c.failing_member.empty())
            service->set_error(c.failing_member, pexor::bus::error::kUnauthorized);
        ASSERT_TRUE(service->start());
    }
    Seen seen;
    SubscriptionRunner runner(0, false, recording(seen));
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(seen.wait_phase(c.stop_in));
    runner.stop();
    ASSERT_TRUE(runner.wait_finished(std::chrono::steady_clock::now() + 10s));
    runner.join();
    // Read after join(), when no further phase can be reported, so kFinished really is the last
    // one.
    EXPECT_EQ(seen.phases().back(), RunnerPhase::kFinished);
    EXPECT_FALSE(runner.request_pending());
    // A refusal is tried again after the pause: what came first is compared.
    if (service) {
        // With kPaused the retry may get in before the stop: a list of "Get Version", "Get
        // ObjectClasses", "SubscribeSocket" and a further call is cut to its first three. In the
        // other phases an extra call fails the comparison, and a list that is too short fails in
        // any phase.
        std::vector<std::string> calls = members(*service);
        if (calls.size() > c.calls.size() && c.stop_in == RunnerPhase::kPaused)
            calls.resize(c.calls.size());
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(std::find(calls.begin(), calls.end(), "UnsubscribeSocket") == calls.end() ||
                    c.stop_in == RunnerPhase::kSubscribed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RunnerStops,
    ::testing::Values(StopCase{"WaitingForTheService", false, "", RunnerPhase::kWaitingForService, {}},
                      StopCase{"PausedAfterARefusal", true, "SubscribeSocket", RunnerPhase::kPaused,
                               {"Get Version", "Get ObjectClasses", "SubscribeSocket"}},
                      StopCase{"Subscribed", true, "", RunnerPhase::kSubscribed,
                               {"Get Version", "Get ObjectClasses", "SubscribeSocket", "UnsubscribeSocket"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunnerResubscribes, AfterTheServiceRestartsSayingWhyAndWhenItWentAndCameBack) {
    Seen seen;
    SubscriptionRunner::Handlers handlers = recording(seen);
    handlers.news = [&seen](pexor::common::ServiceNews what) { seen.news(what); };
    SubscriptionRunner runner(0, false, handlers);
    // Held in an optional so that the service can be destroyed and built again while the same
    // runner lives on.
    std::optional<Service> service(std::in_place);
    ASSERT_TRUE(service->start());
    ASSERT_TRUE(runner.start());
    int fd = service->take_stream(0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, frame_at(1).data(), frame_at(1).size()), static_cast<ssize_t>(frame_at(1).size()));
    ASSERT_TRUE(seen.wait_frames(1));
    // The order matters: if the stream ended while the name was still there, the runner could
    // subscribe to the old service again before it went.
    service.reset();  // the name goes away; then the stream ends
    close(fd);
    // Starting the new service without this wait could bring the name back before the runner had
    // looked, and kAway might not be reported.
    ASSERT_TRUE(seen.wait_news(1));  // the runner saw it away
    service.emplace();
    ASSERT_TRUE(service->start());
    ASSERT_TRUE(seen.wait_phase(RunnerPhase::kSubscribed, 2));
    // Index 0 again, because the new Service object counts its own streams from the start.
    fd = service->take_stream(0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, frame_at(2).data(), frame_at(2).size()), static_cast<ssize_t>(frame_at(2).size()));
    ASSERT_TRUE(seen.wait_frames(2));
    EXPECT_EQ(runner.state().subscriptions, 2u);
    runner.stop();
    runner.join();
    close(fd);
    const auto phases = seen.phases();
    const auto whys = seen.whys();
    // The position of the first pause is also the index of its reason. If the phases were
    // subscribed, paused, subscribed, the pause would be at 1 and whys[1] would hold the text.
    const auto paused = std::find(phases.begin(), phases.end(), RunnerPhase::kPaused);
    ASSERT_NE(paused, phases.end());
    EXPECT_EQ(whys[paused - phases.begin()], "the service ended the stream");
    EXPECT_EQ(seen.news(), (std::vector<pexor::common::ServiceNews>{pexor::common::ServiceNews::kAway,
                                                              pexor::common::ServiceNews::kBack}));
}

// A new flag keeps the handle: the class table is not read again.
TEST(RunnerResubscribes, WithANewEmptyHitsFlagOnTheSameHandle) {
    Service service;
    ASSERT_TRUE(service.start());
    Seen seen;
    SubscriptionRunner runner(0, false, recording(seen));
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(seen.wait_phase(RunnerPhase::kSubscribed));
    runner.resubscribe(true);
    ASSERT_TRUE(seen.wait_phase(RunnerPhase::kSubscribed, 2));
    // The request has been taken up by the time the second subscription is reported, so nothing is
    // left to trigger a third.
    EXPECT_FALSE(runner.request_pending());
    EXPECT_TRUE(runner.state().empty_hits);
    runner.stop();
    runner.join();
    EXPECT_EQ(members(service), (std::vector<std::string>{"Get Version", "Get ObjectClasses", "SubscribeSocket",
                                                          "UnsubscribeSocket", "SubscribeSocket",
                                                          "UnsubscribeSocket"}));
    // A SubscribeSocket without options is noted as -1, so it fails the comparison with {0, 1}
    // instead of throwing from at().
    std::vector<int32_t> flags;
    for (const auto &call : service.calls())
        if (call.member == "SubscribeSocket")
            flags.push_back(call.options.empty() ? -1 : call.options.at(0).second);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 1}));
}

// While frames keep coming the listener never waits in recv, so a stop is
// seen after a frame; the handler may end the subscription there too.
TEST(RunnerResubscribes, EndsASubscriptionTheHandlerEndsAndComesBack) {
    Service service;
    ASSERT_TRUE(service.start());
    Seen seen;
    // Frame 1 is the one frame written, and it ends the first subscription. The second gets no
    // frame and stays open until the stop.
    SubscriptionRunner runner(0, false, recording(seen, [](uint64_t timestamp) { return timestamp != 1; }));
    ASSERT_TRUE(runner.start());
    const int fd = service.take_stream(0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, frame_at(1).data(), frame_at(1).size()), static_cast<ssize_t>(frame_at(1).size()));
    ASSERT_TRUE(seen.wait_phase(RunnerPhase::kSubscribed, 2));
    runner.stop();
    runner.join();
    close(fd);
    const auto phases = seen.phases();
    const auto whys = seen.whys();
    const auto paused = std::find(phases.begin(), phases.end(), RunnerPhase::kPaused);
    ASSERT_NE(paused, phases.end());
    EXPECT_EQ(whys[paused - phases.begin()], "the program ended the subscription");
    EXPECT_EQ(runner.state().subscriptions, 2u);
}

}  // namespace
}  // namespace pexor::test::runner
