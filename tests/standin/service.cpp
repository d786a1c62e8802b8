// The service stand-in in-process, seen from a plain sd-bus client on the
// private bus: what the library's tests build on has to speak the service's
// interface faithfully.
#include <gtest/gtest.h>

#include "service_client.hpp"

namespace pexor::test::service_client {
namespace {

using pexor::test::PrintTo;

// --- the in-process service ---

class StandinService : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so tests may rely on a started
    // service. Each test gets its own, with fresh scripts and an empty call record.
    void SetUp() override { ASSERT_TRUE(service.start()); }
    Service service;
};

struct ClassMapCase {
    // Used as the test's name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char *what;
    std::vector<ClassEntry> classes;
};

void PrintTo(const ClassMapCase &c, std::ostream *os) { *os << c.what << ": " << describe(c.classes); }

// StandinService is already a ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StandinClassMap : public StandinService, public ::testing::WithParamInterface<ClassMapCase> {};

TEST_P(StandinClassMap, ObjectClassesGoOutExactlyAsScriptedAndTheGetIsRecorded) {
    service.set_classes(GetParam().classes);
    // Both sides are compared as text in their given order, so sorting the entries or merging the
    // two with id 9 would fail.
    EXPECT_EQ(describe(get_classes()), describe(GetParam().classes));
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "Get");
    EXPECT_EQ(calls[0].property, "ObjectClasses");
}

// 2147483648 is the first id that would turn negative as a signed 32-bit value, and 4294967295 is
// the largest unsigned one.
INSTANTIATE_TEST_SUITE_P(
    Maps, StandinClassMap,
    ::testing::Values(ClassMapCase{"default", {{0, "person"}, {1, "car"}, {2, "bicycle"}}},
                      ClassMapCase{"empty", {}},
                      ClassMapCase{"unordered_with_duplicates_high_ids_and_empty_names",
                                   {{9, "z"}, {2147483648u, "high"}, {4294967295u, ""}, {9, "again"}, {0, "a"}}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(StandinService, VersionIsAnsweredAsScripted) {
    EXPECT_EQ(get_version(), std::make_pair(1u, 0u));
    service.set_version(4294967295u, 7);
    EXPECT_EQ(get_version(), std::make_pair(4294967295u, 7u));
}

TEST_F(StandinService, EveryMemberAnswersAnyScriptedErrorNameUntilTheErrorIsCleared) {
    const char *names[] = {error::kInvalidChannel,
                           error::kInvalidSession,
                           error::kUnauthorized,
                           error::kInvalidConfiguration,
                           error::kInternal,
                           "org.freedesktop.systemd1.ShuttingDown",
                           "org.example.Made.Up"};
    // Errors for the two properties are scripted under the property's name, although such a read
    // is recorded with "Get" as its member.
    const struct {
        const char *member;
        std::function<Outcome()> call;
    } members[] = {
        {"SubscribeSocket", [] { return call_subscribe({{"RECEIVE_EMPTY_HITS", 0}}, 0); }},
        {"UnsubscribeSocket", [] { return call_unsubscribe(1); }},
        {"ObjectClasses", [] { return call_get("ObjectClasses"); }},
        {"Version", [] { return call_get("Version"); }},
    };
    for (const auto &m : members) {
        for (const char *name : names) {
            // A new name replaces the one before it; the script is cleared only after the last
            // name, by the empty string.
            service.set_error(m.member, name);
            EXPECT_EQ(m.call().error, name) << m.member;
        }
        service.set_error(m.member, "");
        EXPECT_EQ(m.call().error, "") << m.member;
    }
    // Seven SubscribeSocket calls were answered with errors and one normally, so a count above 1
    // would mean that an error reply also made a stream.
    EXPECT_EQ(service.stream_count(), 1u) << "only the unscripted SubscribeSocket made a stream";
}

TEST_F(StandinService, SubscribeSocketHandsOverAConnectedStreamAndRecordsEveryArgument) {
    // The hooks hand their arguments over through promises, which the test then waits on. They
    // capture these locals by reference, and the fixture's service outlives them, so no subscribe
    // or unsubscribe may come after the test body.
    std::promise<std::tuple<std::size_t, bool, int32_t>> hooked;
    service.set_on_subscribe([&](std::size_t index, bool empty_hits, int32_t channel) {
        // A promise takes one value only, and the second subscription calls the hook again with
        // index 1.
        if (index == 0)
            hooked.set_value({index, empty_hits, channel});
    });
    std::promise<uint32_t> unsubscribed;
    service.set_on_unsubscribe([&](uint32_t session) { unsubscribed.set_value(session); });
    // Ids count up from here: 41 for the first subscription and 42 for the second.
    service.set_next_session_id(41);

    const Subscription first = subscribe({{"RECEIVE_EMPTY_HITS", 1}, {"ANY.OTHER key", -5}}, -3);
    const Subscription second = subscribe({}, 2);
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(first.session, 41u);
    EXPECT_EQ(second.session, 42u);

    auto hook = hooked.get_future();
    // Waiting with a limit first turns a hook that never ran into a failure; get() alone would
    // block for good.
    ASSERT_EQ(hook.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(hook.get(), std::make_tuple(std::size_t{0}, true, -3));

    const int server = service.take_stream(0);
    ASSERT_GE(server, 0);
    // The 0ms limit keeps this from waiting for a stream that is not going to come.
    EXPECT_EQ(service.take_stream(0, 0ms), -1) << "a stream end is handed over once";
    EXPECT_EQ(service.stream_session(0), 41u);
    const std::string bytes = pexor::test::frame("scene bytes");
    ASSERT_TRUE(pexor::test::write_all(server, bytes));
    EXPECT_EQ(read_exactly(first.fd, bytes.size()), bytes);
    // The taken end belongs to the test, so this close is what brings the client its end of file.
    close(server);
    EXPECT_EQ(read_to_eof(first.fd), "") << "closing the server end ends the client's stream";

    EXPECT_EQ(call_unsubscribe(41).error, "");
    auto session = unsubscribed.get_future();
    ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(session.get(), 41u);

    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, "SubscribeSocket");
    EXPECT_EQ(calls[0].options, (Options{{"RECEIVE_EMPTY_HITS", 1}, {"ANY.OTHER key", -5}}));
    EXPECT_EQ(calls[0].channel, -3);
    EXPECT_EQ(calls[1].member, "SubscribeSocket");
    EXPECT_TRUE(calls[1].options.empty());
    EXPECT_EQ(calls[1].channel, 2);
    EXPECT_EQ(calls[2].member, "UnsubscribeSocket");
    EXPECT_EQ(calls[2].session_id, 41u);
    close(first.fd);
    close(second.fd);
}

TEST_F(StandinService, ADelayedReplyKeepsTheServiceAnsweringOthersAndStillCarriesTheScript) {
    service.set_reply_delay("SubscribeSocket", 1500ms);
    service.set_reply_delay("Version", 300ms);
    service.set_version(3, 9);
    // subscribe blocks until its reply arrives, so it needs a thread of its own while the test
    // makes other calls.
    auto delayed = std::async(std::launch::async, [] { return subscribe({{"RECEIVE_EMPTY_HITS", 1}}, 5); });
    // Without this wait the reads below could be answered before the subscription had arrived, and
    // would show nothing about a parked call.
    ASSERT_TRUE(service.wait_for_calls("SubscribeSocket", 1));

    // Answered while the subscription is parked; Version itself is delayed too.
    EXPECT_EQ(get_version(), std::make_pair(3u, 9u));
    EXPECT_EQ(describe(get_classes()), "0=person;1=car;2=bicycle;");
    // The Version read takes about 300 ms of the subscription's 1500 ms, so roughly 1200 ms are
    // left at this point. Keep that distance when changing either delay.
    EXPECT_EQ(service.stream_count(), 0u) << "the delayed reply came early";

    ASSERT_EQ(delayed.wait_for(10s), std::future_status::ready);
    const Subscription s = delayed.get();
    // With no id scripted, the first session is 1.
    EXPECT_EQ(s.session, 1u);
    // The stream is recorded just after the reply went out: wait for it.
    const int server_end = service.take_stream(0);
    EXPECT_GE(server_end, 0);
    close(server_end);
    close(s.fd);

    // The delay on Version has not been reset, so here a scripted error goes together with a
    // delayed reply.
    service.set_error("Version", error::kInternal);
    EXPECT_EQ(call_get("Version").error, error::kInternal);
    std::vector<std::string> gets;
    for (const ReceivedCall &c : service.calls())
        if (c.member == "Get")
            gets.push_back(c.property);
    // Each read appears once and in order of arrival; a delayed answer adds no second record.
    EXPECT_EQ(gets, (std::vector<std::string>{"Version", "ObjectClasses", "Version"}));
}

TEST(StandinServiceLifetime, ManyShortLivedClientsAreServedAndNoDescriptorOutlivesTheService) {
    // Counted before the first service exists and again after the inner block, when the
    // destructors of both services and of the pending call have run.
    const std::size_t before = pexor::test::open_fd_count();
    {
        Service service;
        ASSERT_TRUE(service.start());
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(get_version(), std::make_pair(1u, 0u)) << "call " << i;
        // Stream ends left untaken and a call parked at stop are released too.
        Subscription s = subscribe({}, 0);
        // Only the client's end is closed here. The service's end is deliberately not taken, so
        // the service has to release it.
        close(s.fd);
        service.set_reply_delay("UnsubscribeSocket", 5000ms);
        auto parked = std::async(std::launch::async, [] { return call_unsubscribe(1); });
        // The call must have arrived before stop(), or it would not be parked when the service
        // ends.
        ASSERT_TRUE(service.wait_for_calls("UnsubscribeSocket", 1));
        service.stop();
        // The 5000 ms delay is far from over, so the error comes from stopping; get() also waits
        // here until the call has returned.
        EXPECT_NE(parked.get().error, "") << "a call parked at stop is never answered normally";

        // The name is free again for the next service.
        Service next;
        // The first Service object still exists, so it is stop(), not the destructor, that has to
        // give up the name.
        ASSERT_TRUE(next.start());
        EXPECT_EQ(get_version(), std::make_pair(1u, 0u));
    }
    EXPECT_EQ(pexor::test::open_fd_count(), before);
}

}  // namespace
}  // namespace pexor::test::service_client
