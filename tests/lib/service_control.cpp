// Subscribing, unsubscribing and reading the version over the bus.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "io.hpp"
#include "lines.hpp"
#include "pexor_bus.hpp"
#include "private_bus.hpp"
#include "scene.hpp"
#include "std_capture.hpp"
#include "pexor_service/service.hpp"
#include "subscriber_internal.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::standin::Service;
using namespace pexor::test;
using pexor::test::PrintTo;

// Pointing the bus address here makes opening the connection itself fail, which is a different
// failure from a reachable bus with no service on it: disconnect then returns -7 instead of -1.
const char *kNowhere = "unix:path=/nonexistent/pexor-test-bus";

// One row feeds both the mapping test and the two parameterised suites below. The name field
// becomes the end of a gtest test name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct ServiceError {
    const char *name;
    const char *error_name;
    int code;
};

// The last two rows must fall back to -1. One has an unknown final part, the other differs from a
// known name only in letter case, so the comparison has to be exact and case-sensitive.
const ServiceError kServiceErrors[] = {
    {"InvalidChannel", pexor::bus::error::kInvalidChannel, -4},
    {"InvalidSession", pexor::bus::error::kInvalidSession, -2},
    {"Unauthorized", pexor::bus::error::kUnauthorized, -5},
    {"InvalidConfiguration", pexor::bus::error::kInvalidConfiguration, -6},
    {"Internal", pexor::bus::error::kInternal, -7},
    {"UnknownName", "com.quorvel.Pexor1.Error.SomethingElse", -1},
    {"CaseDiffers", "com.quorvel.pexor1.error.invalidchannel", -1},
};

// Named, so that gtest does not print the raw bytes (padding included).

std::vector<pexor::standin::ReceivedCall> calls_of(const Service &service, const std::string &member) {
    // The order of the calls is kept, so index n of the result is the n-th call of that member.
    // Tests use this to pair a call with its round.
    std::vector<pexor::standin::ReceivedCall> out;
    for (const auto &call : service.calls())
        if (call.member == member)
            out.push_back(call);
    return out;
}

// True when the peer of `fd` has been closed (reading gives end of stream).
bool peer_closed(int fd) {
    // Without the timeout, a peer that is still open would block recv forever. With it, recv gives
    // -1 after five seconds and the check is simply false.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    // Only 0 means end of stream. A byte still waiting gives 1 and a timeout or error gives -1,
    // and both count as not closed, so unread data must be drained before calling this.
    return recv(fd, &byte, 1, 0) == 0;
}

// SetUp only configures the service, and start() is left to the test body, so that errors, ids,
// versions and delays can be set before the service runs.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        service_.set_classes({{0, "person"}});
    }
    void start() {
        // A failed ASSERT here returns from start() only, not from the calling test. If the
        // service does not start, handle_ stays null while the test body goes on.
        ASSERT_TRUE(service_.start());
        ASSERT_EQ(pexor_subscriber_create(&handle_, nullptr, nullptr, nullptr, 3), 0);
    }
    void TearDown() override {
        // A handle that is still running is disconnected before it is closed. Tests that never
        // call start(), such as the version tests, arrive with a null handle, so close is also
        // expected to return 0 for that.
        if (handle_ && handle_->running)
            pexor_subscriber_disconnect(handle_);
        EXPECT_EQ(pexor_subscriber_close(&handle_), 0);
    }

    Service service_;
    pexor_subscriber *handle_ = nullptr;
};

TEST_F(ServiceControl, OperationsWithoutASubscriber) {
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_connect(nullptr), -1);
    EXPECT_EQ(pexor_subscriber_disconnect(nullptr), -1);
    // Two calls were made but a single line is expected, so one of the two reports the null
    // subscriber and the other fails silently with -1.
    EXPECT_EQ(capture.err(), error_line("Subscriber must not be NULL."));
    EXPECT_EQ(capture.out(), "");
}

TEST_F(ServiceControl, ErrorNamesMapToCodes) {
    EXPECT_EQ(dbus_error_to_code(nullptr), -1);
    for (const ServiceError &e : kServiceErrors)
        EXPECT_EQ(dbus_error_to_code(e.error_name), e.code) << e.error_name;
    // The mapping itself knows nothing special about this name. Disconnect still treats the same
    // error as success, so that exception has to be made outside the mapping.
    EXPECT_EQ(dbus_error_to_code("org.freedesktop.systemd1.ShuttingDown"), -1);
}

TEST_F(ServiceControl, ConnectSendsFlagAndChannelAndHoldsAStreamThatOutlivesTheReply) {
    // Set once for both rounds. The service counts up by itself, so the first subscription gets 42
    // and the second 43.
    service_.set_next_session_id(42);
    start();
    for (const bool empty_hits : {false, true}) {
        SCOPED_TRACE(empty_hits ? "empty hits" : "no empty hits");
        ASSERT_EQ(pexor_subscriber_set_receive_empty_hits(handle_, empty_hits), 0);
        // The baseline is taken before the capture begins and compared only after it has stopped,
        // so descriptors used for capturing cannot disturb the count.
        const size_t fds_before = pexor::test::open_fd_count();
        StdCapture capture;
        ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
        capture.stop();
        EXPECT_EQ(capture.err(), "");
        EXPECT_TRUE(handle_->running);
        ASSERT_GE(handle_->socket_fd, 0);
        // The service records the stream only after releasing its copies of
        // the client's end, so taking it first makes the count exact.
        const auto subscribes = calls_of(service_, "SubscribeSocket");
        // Streams are numbered by subscription: one call so far gives index 0 in the first round,
        // two calls give index 1 in the second.
        const int server = service_.take_stream(subscribes.size() - 1);
        ASSERT_GE(server, 0);
        // Only the stream's two ends stay open: the bus connection is gone.
        EXPECT_EQ(pexor::test::open_fd_count(), fds_before + 2);

        const auto &last = subscribes.back();
        ASSERT_EQ(last.options.size(), 1u);
        EXPECT_EQ(last.options[0].first, "RECEIVE_EMPTY_HITS");
        EXPECT_EQ(last.options[0].second, empty_hits ? 1 : 0);
        EXPECT_EQ(last.channel, 3);
        EXPECT_EQ(handle_->session_id, 42u + (empty_hits ? 1 : 0));

        ASSERT_TRUE(pexor::test::write_all(server, "scene"));
        char got[5] = {};
        // MSG_WAITALL makes recv wait for the full five bytes, so a split delivery does not look
        // like a failure. That data arrives here shows the stream works after the bus connection
        // has gone.
        ASSERT_EQ(recv(handle_->socket_fd, got, sizeof got, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(got, 5), "scene");

        EXPECT_EQ(pexor_subscriber_disconnect(handle_), 0);
        EXPECT_FALSE(handle_->running);
        EXPECT_EQ(handle_->socket_fd, -1);
        // The server end must still be open here, because it is the one read to see that the
        // library closed its own end. Closing it afterwards brings the count back to the baseline.
        EXPECT_TRUE(peer_closed(server));
        close(server);
        EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
    }
    const auto unsubscribes = calls_of(service_, "UnsubscribeSocket");
    ASSERT_EQ(unsubscribes.size(), 2u);
    // Each disconnect must send the id of its own subscription, so the second connect has to
    // replace the stored 42 with 43.
    EXPECT_EQ(unsubscribes[0].session_id, 42u);
    EXPECT_EQ(unsubscribes[1].session_id, 43u);
}

// The service fixture supplies the test base and WithParamInterface adds GetParam(), so each row
// of the table runs against a fresh service and handle.
class ConnectAnswered : public ServiceControl, public ::testing::WithParamInterface<ServiceError> {};

TEST_P(ConnectAnswered, WithAnErrorShowsTheMappedCodeAndReturnsMinusSeven) {
    service_.set_error("SubscribeSocket", GetParam().error_name);
    start();
    StdCapture capture;
    // The return value is the same for every row and the mapped code appears only in the printed
    // line. For Unauthorized, connect returns -7 while the message is the one for -5.
    EXPECT_EQ(pexor_subscriber_connect(handle_), -7);
    EXPECT_EQ(capture.err(),
              connect_failed(GetParam().code));
    EXPECT_FALSE(handle_->running);
    EXPECT_EQ(handle_->socket_fd, -1);
    // A refused subscription must not leave a session id behind, since disconnect sends whatever
    // id is stored.
    EXPECT_EQ(handle_->session_id, 0u);
}

class DisconnectAnswered : public ServiceControl, public ::testing::WithParamInterface<ServiceError> {};

TEST_P(DisconnectAnswered, WithAnErrorReturnsTheMappedCodeAndStillClosesTheSocket) {
    service_.set_error("UnsubscribeSocket", GetParam().error_name);
    start();
    ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
    const int server = service_.take_stream(0);
    ASSERT_GE(server, 0);
    StdCapture capture;
    // Unlike connect, disconnect hands the mapped code back to the caller: InvalidSession gives -2
    // both as the result and in the message.
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), GetParam().code);
    EXPECT_EQ(capture.err(), unsubscribe_failed(GetParam().code));
    // The local side is torn down even though the service refused. Otherwise the handle would keep
    // a descriptor and a running flag for a subscription the caller has tried to end.
    EXPECT_FALSE(handle_->running);
    EXPECT_EQ(handle_->socket_fd, -1);
    EXPECT_TRUE(peer_closed(server));
    close(server);
}

INSTANTIATE_TEST_SUITE_P(Errors, ConnectAnswered, ::testing::ValuesIn(kServiceErrors),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Errors, DisconnectAnswered, ::testing::ValuesIn(kServiceErrors),
                         [](const auto &info) { return std::string(info.param.name); });

// How a subscription can end by itself, leaving the handle Idle with its
// stream socket still open.
struct SelfEnding {
    const char *name;
    bool service_closes;  // else the service sends a frame that does not decode
};


class ReconnectAfter : public ServiceControl, public ::testing::WithParamInterface<SelfEnding> {};

TEST_P(ReconnectAfter, ASubscriptionThatEndedByItselfReleasesTheOldSocketAndSendsNothingAboutIt) {
    start();
    const size_t fds_before = pexor::test::open_fd_count();
    int previous_server = -1;
    // Several rounds on one handle make a socket lost per reconnect visible, because the
    // descriptor count is compared with the same baseline in each round.
    for (size_t round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        StdCapture capture;
        ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
        ASSERT_GE(handle_->socket_fd, 0);
        // Each round connects exactly once, so the round number is also the index of its stream.
        const int server = service_.take_stream(round);
        ASSERT_GE(server, 0);
        // Set only in the undecodable case, where the test kept its end open. This connect must
        // have closed the library's end of that older stream.
        if (previous_server >= 0) {
            // Only the library's end of the old stream was left to close.
            EXPECT_TRUE(peer_closed(previous_server));
            close(previous_server);
            previous_server = -1;
        }
        // The listener below reads from this socket in the test's own thread, so the timeout turns
        // a missed ending into a failure instead of a hang.
        const timeval timeout{5, 0};
        ASSERT_EQ(setsockopt(handle_->socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
        if (GetParam().service_closes) {
            close(server);
        } else {
            ASSERT_TRUE(pexor::test::write_all(server, pexor::test::frame(std::string("\xff\xff", 2))));
            previous_server = server;
        }
        EXPECT_EQ(pexor_subscriber_event_listener(handle_), 0);
        capture.stop();
        EXPECT_FALSE(handle_->running) << capture.out() << capture.err();
        // The listener clears running but leaves the socket open; the next connect or close
        // releases it. One extra descriptor is therefore expected, or two when the test still
        // holds the server end of an undecodable stream.
        EXPECT_GE(handle_->socket_fd, 0);
        // The handle holds one socket, the last stream's, whatever came before.
        EXPECT_EQ(pexor::test::open_fd_count(), fds_before + 1 + (previous_server >= 0 ? 1 : 0));
    }
    EXPECT_EQ(calls_of(service_, "SubscribeSocket").size(), 6u);
    // Reconnecting drops the ended subscription locally and never tells the service about it.
    EXPECT_TRUE(calls_of(service_, "UnsubscribeSocket").empty());
    // Closed here rather than left to TearDown, so that the final count can be compared while the
    // test is still running.
    EXPECT_EQ(pexor_subscriber_close(&handle_), 0);
    if (previous_server >= 0)
        close(previous_server);
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(, ReconnectAfter,
                         ::testing::Values(SelfEnding{"TheServiceEndedTheStream", true},
                                           SelfEnding{"AnUndecodableFrame", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceControl, AFailedReconnectKeepsTheOldSocketForCloseToRelease) {
    service_.set_error("SubscribeSocket", pexor::bus::error::kInvalidChannel);
    start();
    const size_t fds_before = pexor::test::open_fd_count();
    // The handle has never connected, so running is false and session_id is 0; planting one end of
    // a pair imitates an ended stream without needing a successful subscription first.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    handle_->socket_fd = pair[0];  // as a stream that ended leaves it
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_connect(handle_), -7);
    capture.stop();
    // Together with the previous test this fixes the order inside connect: the old socket may be
    // released only once the new subscription has succeeded.
    EXPECT_EQ(handle_->socket_fd, pair[0]);
    EXPECT_EQ(pexor_subscriber_close(&handle_), 0);
    EXPECT_TRUE(peer_closed(pair[1]));
    close(pair[1]);
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
}

TEST_F(ServiceControl, DisconnectTakesAShuttingDownServiceAsSuccess) {
    service_.set_error("UnsubscribeSocket", "org.freedesktop.systemd1.ShuttingDown");
    start();
    ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
    StdCapture capture;
    // The mapped code for this name would be -1, but disconnect returns 0, prints nothing and
    // still closes the socket.
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), 0);
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(handle_->socket_fd, -1);
}

TEST_F(ServiceControl, DisconnectSendsTheStoredSessionIdEveryTime) {
    service_.set_next_session_id(77);
    start();
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), 0);  // never connected: id 0
    EXPECT_EQ(handle_->socket_fd, -1);
    ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), 0);
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), 0);
    std::vector<uint32_t> ids;
    for (const auto &call : calls_of(service_, "UnsubscribeSocket"))
        ids.push_back(call.session_id);
    // Disconnect does not check whether a subscription exists and does not clear the id: 0 is sent
    // before the first connect, then 77, then 77 again on a handle that is already disconnected.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 77, 77}));
    EXPECT_EQ(handle_->session_id, 77u);
}

TEST_F(ServiceControl, WithTheServiceGoneEveryOperationFailsWithItsLine) {
    start();
    service_.stop();
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_connect(handle_), -7);
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), -1);
    // The value 99 is unlike anything the call would plausibly write, so finding it afterwards
    // shows that a failed call leaves both outputs alone.
    uint32_t major = 99, minor = 99;
    EXPECT_EQ(pexor_subscriber_get_version(&major, &minor), -7);
    capture.stop();
    const std::string &err = capture.err();
    // rfind with position 0 tests for a prefix. The text after the last colon comes from the bus
    // error and is not compared; the newline count then confirms one line per operation.
    EXPECT_EQ(err.rfind(connect_failed(-1) + unsubscribe_failed(-1) + kErrorPrefix + "Failed to get property: ",
                        0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_EQ(major, 99u);
    EXPECT_EQ(minor, 99u);
}

TEST_F(ServiceControl, WithoutABusConnectAndDisconnectReportMinusSevenAndVersionIsSilent) {
    start();
    ASSERT_EQ(pexor_subscriber_connect(handle_), 0);
    const int server = service_.take_stream(0);
    ASSERT_GE(server, 0);
    // The first connect used the real bus. Each operation opens its own connection, so the changed
    // address affects the calls that follow while the existing stream stays up.
    pexor::test::ScopedBusAddress nowhere(kNowhere);
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_connect(handle_), -7);
    capture.stop();
    EXPECT_EQ(capture.err(), connect_failed(-7));
    EXPECT_TRUE(handle_->running);  // a failed connect leaves the flag alone

    StdCapture second;
    EXPECT_EQ(pexor_subscriber_disconnect(handle_), -7);
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(pexor_subscriber_get_version(&major, &minor), -7);
    second.stop();
    // The second capture covers both disconnect and get_version, and only the disconnect line is
    // expected, so without a bus the version call fails with -7 and prints nothing.
    EXPECT_EQ(second.err(), unsubscribe_failed(-7));
    EXPECT_FALSE(handle_->running);
    EXPECT_EQ(handle_->socket_fd, -1);
    EXPECT_TRUE(peer_closed(server));
    close(server);
}

TEST_F(ServiceControl, VersionNeedsNoSubscriberAndLeavesNoConnectionOpen) {
    service_.set_version(3, 14);
    // The service is started directly instead of through start(), so no subscriber exists. The
    // baseline is taken afterwards and includes the service's own descriptors.
    ASSERT_TRUE(service_.start());
    const size_t before = pexor::test::open_fd_count();
    uint32_t major = 0, minor = 0;
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_get_version(&major, &minor), 0);
    capture.stop();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 14u);
    EXPECT_EQ(pexor::test::open_fd_count(), before);
}

TEST_F(ServiceControl, VersionAnsweredWithAnErrorIsMinusSevenWhateverTheName) {
    service_.set_error("Version", pexor::bus::error::kInvalidChannel);
    ASSERT_TRUE(service_.start());
    uint32_t major = 5, minor = 6;
    StdCapture capture;
    // InvalidChannel maps to -4 elsewhere, but the version call does not pass mapped codes on.
    EXPECT_EQ(pexor_subscriber_get_version(&major, &minor), -7);
    capture.stop();
    EXPECT_EQ(capture.err().rfind(kErrorPrefix + "Failed to get property: ", 0), 0u) << capture.err();
    EXPECT_EQ(major, 5u);
    EXPECT_EQ(minor, 6u);
}

// The empty handler matters: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt a blocking call.
void on_signal(int) {}

// The installed bus library gives up a call that a signal interrupts, newer
// ones retry it; either way connect must come back and leave a sound handle.
TEST_F(ServiceControl, ASignalDuringTheSubscribeCallNeitherHangsNorCrashes) {
    // The reply is held for 1500 ms and the signal is sent after about 200 ms, so it arrives while
    // connect is waiting for the answer.
    service_.set_reply_delay("SubscribeSocket", 1500ms);
    start();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Leaving out SA_RESTART lets blocking system calls return EINTR instead of being resumed by
    // the kernel.
    action.sa_flags = 0;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    // The signal has to reach the thread that is inside connect. One sent to the whole process
    // could be handled by another thread and interrupt nothing here.
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        std::this_thread::sleep_for(200ms);
        if (!done)
            pthread_kill(caller, SIGUSR1);
    });
    StdCapture capture;
    const int result = pexor_subscriber_connect(handle_);
    done = true;
    // The thread is joined before the old action is restored; otherwise a late signal could meet
    // the default action and end the test process.
    interrupter.join();
    capture.stop();
    sigaction(SIGUSR1, &saved, nullptr);

    if (result == 0) {
        EXPECT_TRUE(handle_->running);
    } else {
        EXPECT_EQ(result, -7);
        EXPECT_FALSE(handle_->running);
        EXPECT_EQ(capture.err().rfind(kErrorPrefix + "Error connecting to object detect socket: ", 0), 0u)
            << capture.err();
    }
}

}  // namespace
