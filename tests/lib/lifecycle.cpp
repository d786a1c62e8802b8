// Creating and closing subscribers, and the object class table read at create.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "alloc.hpp"
#include "cases.hpp"
#include "io.hpp"
#include "lines.hpp"
#include "pexor_bus.hpp"
#include "private_bus.hpp"
#include "std_capture.hpp"
#include "pexor_service/service.hpp"
#include "subscriber_internal.hpp"

namespace {

using pexor::standin::ClassEntry;
using pexor::standin::Service;
using namespace pexor::test;
using pexor::test::PrintTo;


class Lifecycle : public ::testing::Test {
protected:
    void start_service(std::vector<ClassEntry> classes) {
        service_.set_classes(std::move(classes));
        ASSERT_TRUE(service_.start());
    }
    void TearDown() override {
        pexor::alloc_hook::disarm();
        for (pexor_subscriber *&handle : handles_) {
            if (handle)
                handle->running = false;
            EXPECT_EQ(pexor_subscriber_close(&handle), 0);
        }
    }
    pexor_subscriber *&new_handle_slot() { return handles_.emplace_back(nullptr); }

    Service service_;
    std::deque<pexor_subscriber *> handles_;  // references stay valid as it grows
};

TEST_F(Lifecycle, CreateWithoutAVariableFailsWithoutContactingTheService) {
    start_service({{0, "person"}});
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_create(nullptr, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(capture.err(), kNullSubscriber);
    EXPECT_TRUE(service_.calls().empty());
}

TEST_F(Lifecycle, SuccessfulCreateYieldsAnIdleHandleHoldingTheTableInReplyOrder) {
    start_service({{2, "car"}, {0, "person"}, {1, "bicycle"}});
    int context = 0;
    auto teardown = [](void *) {};
    auto frames = [](pexor_detections **, pexor_subscriber *, void *) {};
    pexor_subscriber *&handle = new_handle_slot();
    StdCapture capture;
    ASSERT_EQ(pexor_subscriber_create(&handle, &context, frames, teardown, 7), 0);
    capture.stop();
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "");
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(handle->channel, 7);
    EXPECT_FALSE(handle->receive_empty_hits);
    EXPECT_EQ(handle->user_data, &context);
    EXPECT_FALSE(handle->running);
    EXPECT_EQ(handle->session_id, 0u);
    EXPECT_EQ(handle->socket_fd, -1);
    EXPECT_EQ(handle->detections_cb, static_cast<pexor_detections_callback>(frames));
    EXPECT_EQ(handle->teardown_cb, static_cast<pexor_teardown_callback>(teardown));
    ASSERT_EQ(handle->buffer_size, 8192u);
    EXPECT_EQ(std::vector<uint8_t>(handle->buffer, handle->buffer + 8192), std::vector<uint8_t>(8192, 0));

    const pexor_det_classes *table = pexor_subscriber_available_det_classes(handle);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, handle->classes);
    EXPECT_EQ(pexor_subscriber_available_det_classes(handle), table);
    ASSERT_EQ(table->num_classes, 3u);
    const std::vector<std::pair<uint32_t, std::string>> expected = {{2, "car"}, {0, "person"}, {1, "bicycle"}};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(table->classes[i].id, expected[i].first);
        EXPECT_EQ(table->classes[i].name, expected[i].second);
    }
    const auto calls = service_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "Get");
    EXPECT_EQ(calls[0].property, "ObjectClasses");
}

TEST_F(Lifecycle, CreateOverAVariableHoldingAHandleOverwritesItWithoutClosingIt) {
    start_service({{0, "person"}});
    pexor_subscriber *&first = new_handle_slot();
    ASSERT_EQ(pexor_subscriber_create(&first, nullptr, nullptr, nullptr, 1), 0);
    pexor_subscriber *&second = new_handle_slot();
    second = first;
    ASSERT_EQ(pexor_subscriber_create(&second, nullptr, nullptr, nullptr, 2), 0);
    EXPECT_NE(second, first);
    // The earlier handle is still intact and usable.
    EXPECT_EQ(first->channel, 1);
    EXPECT_STREQ(pexor_subscriber_det_class_string(first, 0), "person");
}

struct CreateFailure {
    const char *name;
    bool service_present;
    std::vector<ClassEntry> classes;
    const char *error_name;  // answer to the ObjectClasses read
    std::string first_line_prefix;
};

class CreateFails : public Lifecycle, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFails, WithItsLinesEmptyVariableAndNothingLeftOpen) {
    const CreateFailure &c = GetParam();
    if (c.service_present) {
        if (c.error_name)
            service_.set_error("ObjectClasses", c.error_name);
        start_service(c.classes);
    }
    const size_t fds_before = pexor::test::open_fd_count();
    pexor_subscriber *handle = reinterpret_cast<pexor_subscriber *>(0x1);
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), -7);
    capture.stop();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
    EXPECT_EQ(capture.out(), "");
    const std::string tail = kClassesFailed + kAlreadyFreed;
    const std::string &err = capture.err();
    ASSERT_GT(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    const std::string first = err.substr(0, err.size() - tail.size());
    EXPECT_EQ(first.rfind(kErrorPrefix + c.first_line_prefix, 0), 0u) << first;
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, CreateFails,
    ::testing::Values(
        CreateFailure{"ServiceAbsent", false, {}, nullptr, "Failed to get properties: "},
        CreateFailure{"EmptyClassMap", true, {}, nullptr, "Failed to get detection classes\n"},
        CreateFailure{"PropertyReadAnsweredWithError", true, {{0, "person"}},
                      pexor::bus::error::kInternal, "Failed to get properties: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, CreateWithoutAnyBusFailsWithoutALineOfTheRead) {
    pexor::test::ScopedBusAddress nowhere("unix:path=/nonexistent/pexor-test-bus");
    pexor_subscriber *handle = nullptr;
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), -7);
    EXPECT_EQ(capture.err(), kClassesFailed + kAlreadyFreed);
    EXPECT_EQ(handle, nullptr);
}

struct ProbeCase {
    const char *name;
    std::vector<ClassEntry> classes;
    std::vector<std::pair<int32_t, const char *>> lookups;
};


class ClassLookup : public Lifecycle, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ClassLookup, FindsTheFirstMatchFromTheStartSlotAroundSilently) {
    start_service(GetParam().classes);
    pexor_subscriber *&handle = new_handle_slot();
    ASSERT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), 0);
    StdCapture capture;
    for (const auto &[id, name] : GetParam().lookups)
        EXPECT_STREQ(pexor_subscriber_det_class_string(handle, id), name) << "class id " << id;
    capture.stop();
    EXPECT_EQ(capture.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, ClassLookup,
    ::testing::Values(
        ProbeCase{"InOrder", {{0, "zero"}, {1, "one"}, {2, "two"}},
                  {{0, "zero"}, {1, "one"}, {2, "two"}, {3, "None"}}},
        ProbeCase{"WrapsAround", {{7, "seven"}, {3, "three"}}, {{3, "three"}, {7, "seven"}, {5, "None"}}},
        // With duplicate ids the start slot decides which entry wins.
        ProbeCase{"DuplicatesPairStartAtSlotOne", {{1, "first"}, {1, "second"}}, {{1, "second"}}},
        ProbeCase{"DuplicatesWinInProbeOrder", {{5, "a"}, {2, "b"}, {5, "c"}}, {{5, "c"}, {2, "b"}}},
        ProbeCase{"SingleEntry", {{9, "nine"}}, {{9, "nine"}, {0, "None"}, {18, "None"}}},
        ProbeCase{"IdsAboveInt32AreNeverFound",
                  {{2147483648u, "high"}, {4294967295u, "max"}, {0, "zero"}},
                  {{INT32_MIN, "None"}, {-1, "None"}, {0, "zero"}, {INT32_MAX, "None"}}},
        ProbeCase{"NegativeIds", {{0, "zero"}}, {{-1, "None"}, {INT32_MIN, "None"}}},
        ProbeCase{"EmptyName", {{4, ""}, {5, "five"}}, {{4, ""}, {5, "five"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, OperationsWithoutAHandleWriteTheirLine) {
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_available_det_classes(nullptr), nullptr);
    EXPECT_STREQ(pexor_subscriber_det_class_string(nullptr, 0), "None");
    EXPECT_STREQ(pexor_subscriber_det_class_string(nullptr, -1), "None");
    EXPECT_EQ(pexor_subscriber_set_receive_empty_hits(nullptr, true), -1);
    EXPECT_EQ(capture.err(), kNullSubscriber + kNullSubscriber + kNullSubscriber + kNullSubscriber);
    EXPECT_EQ(capture.out(), "");
}

TEST_F(Lifecycle, ReleasingAnEmptyTableVariableWritesAlreadyFreed) {
    pexor_det_classes *table = nullptr;
    StdCapture capture;
    det_classes_free(&table);
    EXPECT_EQ(capture.err(), kAlreadyFreed);
    EXPECT_EQ(table, nullptr);
}

TEST_F(Lifecycle, CloseInEachStateOfTheHandle) {
    start_service({{0, "person"}});
    StdCapture capture;
    // Absent: no variable, or a variable holding none.
    EXPECT_EQ(pexor_subscriber_close(nullptr), 0);
    pexor_subscriber *handle = nullptr;
    EXPECT_EQ(pexor_subscriber_close(&handle), 0);
    capture.stop();
    EXPECT_EQ(capture.err(), "");

    // Running: refused, nothing changed; after disconnect it goes through.
    ASSERT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), 0);
    ASSERT_EQ(pexor_subscriber_connect(handle), 0);
    pexor_subscriber *const running = handle;
    {
        StdCapture refused;
        EXPECT_EQ(pexor_subscriber_close(&handle), -1);
        EXPECT_EQ(refused.err(), kStillRunning);
    }
    EXPECT_EQ(handle, running);
    EXPECT_STREQ(pexor_subscriber_det_class_string(handle, 0), "person");
    EXPECT_EQ(pexor_subscriber_disconnect(handle), 0);

    // Idle: released; a second close through the same variable finds none.
    StdCapture idle;
    EXPECT_EQ(pexor_subscriber_close(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(pexor_subscriber_close(&handle), 0);
    idle.stop();
    EXPECT_EQ(idle.err(), "");
    EXPECT_EQ(service_.calls().size(), 3u);  // Get, Subscribe, Unsubscribe: close sent nothing
}

TEST_F(Lifecycle, EmptyHitsFlagIsStoredInEveryStateAndSentOnlyByTheNextConnect) {
    start_service({{0, "person"}});
    pexor_subscriber *&handle = new_handle_slot();
    ASSERT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(pexor_subscriber_set_receive_empty_hits(handle, true), 0);
    ASSERT_EQ(pexor_subscriber_connect(handle), 0);
    EXPECT_EQ(pexor_subscriber_set_receive_empty_hits(handle, false), 0);  // while running
    EXPECT_FALSE(handle->receive_empty_hits);
    EXPECT_EQ(pexor_subscriber_disconnect(handle), 0);
    ASSERT_EQ(pexor_subscriber_connect(handle), 0);
    EXPECT_EQ(pexor_subscriber_disconnect(handle), 0);

    std::vector<int32_t> sent;
    for (const auto &call : service_.calls()) {
        if (call.member == "SubscribeSocket") {
            ASSERT_EQ(call.options.size(), 1u);
            sent.push_back(call.options[0].second);
        }
    }
    EXPECT_EQ(sent, (std::vector<int32_t>{1, 0}));
}

TEST_F(Lifecycle, CreateAndCloseLeaveNoBusConnectionOpen) {
    start_service({{0, "person"}});
    const size_t before = pexor::test::open_fd_count();
    pexor_subscriber *handle = nullptr;
    ASSERT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(pexor::test::open_fd_count(), before);
    ASSERT_EQ(pexor_subscriber_close(&handle), 0);
    EXPECT_EQ(pexor::test::open_fd_count(), before);
}

}  // namespace

namespace {

// Once the service has ended the stream the handle is Idle: close goes
// through at once, sends nothing, and gives the stream socket back instead of
// leaving it open for the rest of the process.
TEST_F(Lifecycle, CloseAfterTheServiceEndedTheStreamSendsNothingAndReleasesTheSocket) {
    start_service({{0, "person"}});
    pexor_subscriber *handle = nullptr;
    ASSERT_EQ(pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0), 0);
    const size_t fds_before = pexor::test::open_fd_count();
    ASSERT_EQ(pexor_subscriber_connect(handle), 0);
    const int server = service_.take_stream(0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(shutdown(server, SHUT_WR), 0);
    {
        StdCapture capture;
        EXPECT_EQ(pexor_subscriber_event_listener(handle), 0);
        EXPECT_EQ(capture.out(),
                  "[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown.\n");
    }
    EXPECT_FALSE(handle->running);
    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_close(&handle), 0);
    capture.stop();
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(handle, nullptr);
    char byte;
    EXPECT_EQ(recv(server, &byte, 1, 0), 0);  // the library's end is gone
    close(server);
    EXPECT_EQ(pexor::test::open_fd_count(), fds_before);
    EXPECT_EQ(service_.calls().size(), 2u);  // Get and SubscribeSocket only
}

}  // namespace
