// The C++ face (pexor/subscriber.hpp) against the service stand-in on the
// private bus: ownership of frames, the end of a subscription on every path,
// moves, and the codes it hands back.
//
// Every subscriber's stream socket gets a receive timeout, so a listener
// that would wait forever fails with a read error instead of hanging.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "io.hpp"
#include "scene.hpp"
#include "pexor.pb-c.h"
#include "pexor/subscriber.hpp"
#include "pexor_bus.hpp"
#include "pexor_service/service.hpp"
#include "subscriber_internal.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::Result;
using pexor::Subscriber;
using pexor::standin::Service;
using pexor::test::PrintTo;

constexpr int32_t kChannel = 3;

std::string scene(uint64_t timestamp, const std::vector<uint32_t> &det_classes) {
    pexor::test::SceneData data{timestamp, {}};
    for (size_t i = 0; i < det_classes.size(); i++)
        data.detections.push_back({-0.5f, 0.5f, 0.25f, -0.25f, static_cast<uint32_t>(100 + i), det_classes[i]});
    return pexor::test::frame(pexor::test::encode(data));
}

void bound_reads(const Subscriber &subscriber) {
    const timeval timeout{5, 0};
    ASSERT_EQ(setsockopt(subscriber.native_handle()->socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
}

// True when the service's end of a stream sees the library's end closed:
// end of stream, or a reset when frames were left unread.
bool peer_closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return false;
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

size_t count_calls(const Service &service, const std::string &member) {
    size_t n = 0;
    for (const auto &call : service.calls())
        n += call.member == member;
    return n;
}

class CppFace : public ::testing::Test {
protected:
    void SetUp() override {
        service_.set_classes({{0, "person"}, {1, "car"}, {2, "bicycle"}});
        ASSERT_TRUE(service_.start());
    }

    // Subscribe and hand back the service's end of the new stream.
    int connect(Subscriber &subscriber) {
        EXPECT_EQ(subscriber.connect(), Result());
        bound_reads(subscriber);
        const int fd = service_.take_stream(streams_taken_++);
        EXPECT_GE(fd, 0);
        return fd;
    }

    Service service_;
    size_t streams_taken_ = 0;
};

TEST(CppFaceWithoutService, CreateFailsWithMinusSevenAndLeavesTheSubscriberEmpty) {
    Subscriber subscriber;
    const Result result = subscriber.create(kChannel, {});
    EXPECT_EQ(result.code(), PEXOR_SUBSCRIBER_ERR_INTERNAL);
    EXPECT_FALSE(result);
    EXPECT_TRUE(subscriber.empty());
    EXPECT_TRUE(subscriber.classes().empty());
    EXPECT_EQ(subscriber.class_name(0), "None");
    EXPECT_EQ(subscriber.connect().code(), PEXOR_SUBSCRIBER_ERR_GENERIC);
}

TEST_F(CppFace, TheClassTableIsAViewInTheServicesOrderWithLookupsByID) {
    service_.set_classes({{7, "dog"}, {3, "cat"}});
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(kChannel, {}), Result());
    const auto classes = subscriber.classes();
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].id, 7u);
    EXPECT_STREQ(classes[0].name, "dog");
    EXPECT_EQ(classes[1].id, 3u);
    EXPECT_STREQ(classes[1].name, "cat");
    EXPECT_EQ(subscriber.class_name(3), "cat");
    EXPECT_EQ(subscriber.class_name(7), "dog");
    EXPECT_EQ(subscriber.class_name(5), "None");
    EXPECT_EQ(subscriber.class_name(-1), "None");
}

TEST_F(CppFace, FramesReachTheHandlerAsOwnedRecordsInOrderUntilTheServiceEndsTheStream) {
    std::vector<pexor::Detections> frames;
    std::vector<std::string> names;
    int teardowns = 0;
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(
                  kChannel,
                  [&](pexor::Detections frame, Subscriber &s) {
                      for (const pexor_detection &d : pexor::entries(*frame))
                          names.emplace_back(s.class_name(d.det_class));
                      frames.push_back(std::move(frame));
                  },
                  [&] { teardowns++; }),
              Result());
    const int stream = connect(subscriber);
    ASSERT_TRUE(pexor::test::write_all(stream, scene(10, {1, 2}) + scene(11, {}) + scene(12, {0})));
    close(stream);

    EXPECT_EQ(subscriber.listen(), Result());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->timestamp, 10u);
    EXPECT_EQ(frames[1]->timestamp, 11u);
    EXPECT_EQ(frames[2]->timestamp, 12u);
    ASSERT_EQ(frames[0]->num_detections, 2u);
    EXPECT_EQ(frames[0]->detections[1].id, 101);
    EXPECT_EQ(frames[0]->detections[1].left, -0.5f);
    EXPECT_EQ(frames[1]->num_detections, 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"car", "bicycle", "person"}));
    EXPECT_EQ(teardowns, 1);
}

TEST_F(CppFace, DisconnectFromTheHandlerEndsListeningAfterThatFrameAndIsNotRepeatedOnDestruction) {
    int delivered = 0;
    {
        Subscriber subscriber;
        ASSERT_EQ(subscriber.create(kChannel,
                                    [&](pexor::Detections, Subscriber &s) {
                                        delivered++;
                                        EXPECT_EQ(s.disconnect(), Result());
                                    }),
                  Result());
        const int stream = connect(subscriber);
        ASSERT_TRUE(pexor::test::write_all(stream, scene(1, {0}) + scene(2, {0})));

        EXPECT_EQ(subscriber.listen(), Result());
        EXPECT_EQ(delivered, 1);
        EXPECT_FALSE(subscriber.connected());
        EXPECT_TRUE(peer_closed(stream));
        close(stream);
    }
    EXPECT_EQ(count_calls(service_, "UnsubscribeSocket"), 1u);
}

TEST_F(CppFace, DestroyingAConnectedSubscriberUnsubscribesItsSessionAndClosesTheStream) {
    service_.set_next_session_id(77);
    const size_t fds_before = pexor::test::open_fd_count();
    int stream = -1;
    {
        Subscriber subscriber;
        ASSERT_EQ(subscriber.create(kChannel, {}), Result());
        stream = connect(subscriber);
    }
    EXPECT_TRUE(peer_closed(stream));
    close(stream);
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
    const auto calls = service_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().member, "UnsubscribeSocket");
    EXPECT_EQ(calls.back().session_id, 77u);
}

TEST_F(CppFace, AfterTheServiceEndedTheStreamCloseWaitsForDisconnectAndDestructionReleasesTheSocket) {
    const size_t fds_before = pexor::test::open_fd_count();
    {
        Subscriber subscriber;
        ASSERT_EQ(subscriber.create(kChannel, {}), Result());
        close(connect(subscriber));
        EXPECT_EQ(subscriber.listen(), Result());
        EXPECT_TRUE(subscriber.connected());
        // Closing now would leave the library's stream socket open.
        EXPECT_EQ(subscriber.close().code(), PEXOR_SUBSCRIBER_ERR_GENERIC);
    }
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
}

TEST_F(CppFace, AMovedSubscriberHandsFramesToTheHandlerAsItsNewOwner) {
    std::vector<const Subscriber *> seen;
    Subscriber first;
    ASSERT_EQ(first.create(kChannel, [&](pexor::Detections, Subscriber &s) { seen.push_back(&s); }), Result());

    Subscriber second(std::move(first));
    EXPECT_TRUE(first.empty());
    int stream = connect(second);
    ASSERT_TRUE(pexor::test::write_all(stream, scene(5, {1})));
    close(stream);
    EXPECT_EQ(second.listen(), Result());
    EXPECT_EQ(second.disconnect(), Result());

    Subscriber third;
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    stream = connect(third);
    ASSERT_TRUE(pexor::test::write_all(stream, scene(6, {1})));
    close(stream);
    EXPECT_EQ(third.listen(), Result());

    EXPECT_EQ(seen, (std::vector<const Subscriber *>{&second, &third}));
}

// What a frame handler might do to its own subscriber to switch channels;
// each must be refused while the listener runs on the handle.
struct Replacement {
    const char *name;
    void (*attempt)(Subscriber &self);
};


const Replacement kReplacements[] = {
    {"Create", [](Subscriber &self) { EXPECT_EQ(self.create(kChannel + 1, {}).code(), PEXOR_SUBSCRIBER_ERR_GENERIC); }},
    {"MoveAssignmentOfAnEmptySubscriber", [](Subscriber &self) { self = Subscriber(); }},
    {"MoveAssignmentOfACreatedSubscriber",
     [](Subscriber &self) {
         Subscriber other;
         ASSERT_EQ(other.create(kChannel + 1, {}), Result());
         const pexor_subscriber *theirs = other.native_handle();
         self = std::move(other);
         EXPECT_EQ(other.native_handle(), theirs);  // left as it was
     }},
    {"Close", [](Subscriber &self) { EXPECT_EQ(self.close().code(), PEXOR_SUBSCRIBER_ERR_GENERIC); }},
};

class CppFaceFromTheHandler : public CppFace, public ::testing::WithParamInterface<Replacement> {};

TEST_P(CppFaceFromTheHandler, ReplacingTheSubscriberIsRefusedAndListeningGoesOnToTheEndOfTheStream) {
    std::vector<uint64_t> timestamps;
    std::vector<const pexor_subscriber *> handles;
    int teardowns = 0;
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(
                  kChannel,
                  [&](pexor::Detections frame, Subscriber &s) {
                      timestamps.push_back(frame->timestamp);
                      GetParam().attempt(s);
                      handles.push_back(s.native_handle());
                  },
                  [&] { teardowns++; }),
              Result());
    const pexor_subscriber *handle = subscriber.native_handle();
    const int stream = connect(subscriber);
    ASSERT_TRUE(pexor::test::write_all(stream, scene(1, {0}) + scene(2, {1}) + scene(3, {2})));
    close(stream);

    EXPECT_EQ(subscriber.listen(), Result());
    EXPECT_EQ(timestamps, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(handles, (std::vector<const pexor_subscriber *>(3, handle)));
    EXPECT_EQ(teardowns, 1);
    EXPECT_EQ(subscriber.native_handle(), handle);
    EXPECT_EQ(count_calls(service_, "SubscribeSocket"), 1u);
    EXPECT_EQ(count_calls(service_, "UnsubscribeSocket"), 0u);
    // Once listening is over, the switch goes through.
    EXPECT_EQ(subscriber.create(kChannel + 1, {}), Result());
    EXPECT_NE(subscriber.native_handle(), nullptr);
    EXPECT_EQ(count_calls(service_, "UnsubscribeSocket"), 1u);
}

INSTANTIATE_TEST_SUITE_P(, CppFaceFromTheHandler, ::testing::ValuesIn(kReplacements),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CppFace, ASecondConnectIsRefusedWithoutOpeningASecondSubscription) {
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(kChannel, {}), Result());
    close(connect(subscriber));
    EXPECT_EQ(subscriber.connect().code(), PEXOR_SUBSCRIBER_ERR_GENERIC);
    EXPECT_EQ(count_calls(service_, "SubscribeSocket"), 1u);
    EXPECT_EQ(service_.stream_count(), 1u);
}

TEST_F(CppFace, CloseIsRefusedWhileConnectedAndEmptiesTheSubscriberAfterDisconnect) {
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(kChannel, {}), Result());
    close(connect(subscriber));
    EXPECT_EQ(subscriber.close().code(), PEXOR_SUBSCRIBER_ERR_GENERIC);
    EXPECT_FALSE(subscriber.empty());
    EXPECT_EQ(subscriber.disconnect(), Result());
    EXPECT_EQ(subscriber.close(), Result());
    EXPECT_TRUE(subscriber.empty());
    EXPECT_EQ(subscriber.close(), Result());
}

TEST_F(CppFace, DisconnectHandsBackTheServicesMappedErrorAndStillEndsTheSubscription) {
    service_.set_error("UnsubscribeSocket", pexor::bus::error::kInvalidSession);
    Subscriber subscriber;
    ASSERT_EQ(subscriber.create(kChannel, {}), Result());
    const int stream = connect(subscriber);
    const Result result = subscriber.disconnect();
    EXPECT_EQ(result.code(), PEXOR_SUBSCRIBER_ERR_INVALID_SESSION);
    EXPECT_EQ(result.describe(), "invalid session");
    EXPECT_FALSE(subscriber.connected());
    EXPECT_TRUE(peer_closed(stream));
    close(stream);
    EXPECT_EQ(subscriber.close(), Result());
}

TEST_F(CppFace, TheVersionIsReadWithoutASubscriber) {
    service_.set_version(3, 14);
    pexor::Version version;
    ASSERT_EQ(pexor::get_version(version), Result());
    EXPECT_EQ(version.major, 3u);
    EXPECT_EQ(version.minor, 14u);
}

}  // namespace
