// Allocation failures, every one in turn: for each allocating entry point, a
// good run counts its N allocations, then allocation k fails for k = 1 … N+1,
// alone and with the next one or two failing too. Every run must end with the
// documented code and lines, leave no descriptor open and leak nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc.hpp"
#include "cases.hpp"
#include "io.hpp"
#include "leaks.hpp"
#include "lines.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "std_capture.hpp"
#include "subscriber_internal.hpp"
#include "stream_model.hpp"
#include "pexor_service/service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;
using pexor::standin::ClassEntry;
namespace hook = pexor::alloc_hook;

// The longer runs also fail an allocation made while handling the first failure, which a single
// failure would let through.
constexpr unsigned long kRuns[] = {1, 2, 3};  // failures in a row

// Counts the allocations of one good run of `body`.
unsigned long count_allocations(const std::function<void()> &body) {
    // Zero for both arguments counts without failing anything.
    hook::arm(0, 0);
    body();
    const unsigned long n = hook::attempts();
    hook::disarm();
    return n;
}

class AllocationSweep : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()); }
    // Also runs when an ASSERT has ended the test early, so a hook left armed doesn't reach into
    // the next test.
    void TearDown() override { hook::disarm(); }

    pexor::standin::Service service_;
};

// --- create, the class read included ---

enum class CreateSite { handle, buffer, table, entries, name };

// The allocations of create, in order, for a class map of n entries.
std::vector<CreateSite> create_sites(size_t n) {
    // Entry k - 1 is the step that allocation k serves. Three classes give 3 + 2 * 3 = 9 entries,
    // where allocation 6 is the array for the second class and 7 its name.
    std::vector<CreateSite> sites{CreateSite::handle, CreateSite::buffer, CreateSite::table};
    for (size_t i = 0; i < n; i++) {
        sites.push_back(CreateSite::entries);
        sites.push_back(CreateSite::name);
    }
    return sites;
}

// The lines show how far create had got: a missing handle is silent, a missing buffer gives one
// line, and the class steps put a line of their own and the class read's failure before that one.
void expect_create_lines(CreateSite site, const std::string &err) {
    switch (site) {
    case CreateSite::handle: EXPECT_EQ(err, ""); return;
    case CreateSite::buffer: EXPECT_EQ(err, kAlreadyFreed); return;
    case CreateSite::table: EXPECT_EQ(err, kNoObjectClasses + kClassesFailed + kAlreadyFreed); return;
    case CreateSite::entries: EXPECT_EQ(err, kNoClassArray + kClassesFailed + kAlreadyFreed); return;
    case CreateSite::name: EXPECT_EQ(err, kNoClassName + kClassesFailed + kAlreadyFreed); return;
    }
}

struct ClassMap {
    const char *name;
    std::vector<ClassEntry> classes;
};

class CreateSweep : public AllocationSweep, public ::testing::WithParamInterface<ClassMap> {};

// A good run fixes n; then each k up to n must fail with the code and lines of its step, and k = n
// + 1 must succeed. That last round shows that the sweep reached past the final allocation.
TEST_P(CreateSweep, FailingAnyAllocationGivesMinus7TheStepsLinesAndLeavesNothingBehind) {
    service_.set_classes(GetParam().classes);
    const std::vector<CreateSite> sites = create_sites(GetParam().classes.size());
    // Taken with the service already running, so what it holds open by then is part of the
    // baseline.
    const std::size_t fds = open_fd_count();

    pexor_subscriber *sub = nullptr;
    const unsigned long n = count_allocations([&] { ASSERT_EQ(pexor_subscriber_create(&sub, nullptr, nullptr, nullptr, 0), 0); });
    ASSERT_EQ(pexor_subscriber_close(&sub), 0);
    // The sweep looks up sites[k - 1] for k up to n, so a differing count would read past the list
    // or blame the wrong step.
    ASSERT_EQ(n, sites.size()) << "create allocates other than the handle, the buffer, the table and two per class";

    for (unsigned long run : kRuns) {
        for (unsigned long k = 1; k <= n + 1; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k) + ", " + std::to_string(run) + " failing");
            pexor_subscriber *made = reinterpret_cast<pexor_subscriber *>(0x1);  // must be overwritten
            int result;
            std::string err;
            {
                StdCapture capture;
                hook::arm(k, run);
                result = pexor_subscriber_create(&made, nullptr, nullptr, nullptr, 0);
                // With k = 4 and three failures in a row the count must still be 4: create gives
                // up at the first failure and its cleanup allocates nothing. For k = n + 1 the
                // count is n.
                EXPECT_EQ(hook::attempts(), std::min(k, n)) << "create went on allocating after a failure";
                hook::disarm();
                err = capture.err();
            }
            if (k > n) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(err, "");
                ASSERT_NE(made, nullptr);
                // Duplicate ids and empty names count as entries of their own, so nothing is
                // merged or dropped.
                EXPECT_EQ(made->classes->num_classes, GetParam().classes.size());
                EXPECT_EQ(pexor_subscriber_close(&made), 0);
            } else {
                EXPECT_EQ(result, PEXOR_SUBSCRIBER_ERR_INTERNAL);
                EXPECT_EQ(made, nullptr);
                expect_create_lines(sites[k - 1], err);
            }
            EXPECT_EQ(open_fd_count(), fds) << "a bus connection or descriptor stayed open";
        }
    }
    expect_no_leaks();
    RecordProperty("allocation_sites", static_cast<int>(n));
}

// The last map has four entries, so n must be 3 + 2 * 4 = 11: the repeated id and the empty name
// cost the same two allocations as the others.
INSTANTIATE_TEST_SUITE_P(
    AllocationSweep, CreateSweep,
    ::testing::Values(ClassMap{"one_class", {{9, "face"}}},
                      ClassMap{"three_classes", {{0, "person"}, {1, "car"}, {2, "bicycle"}}},
                      ClassMap{"duplicates_empty_and_largest_id",
                               {{7, "a"}, {3, ""}, {7, "duplicate"}, {4294967295u, "largest"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- connect, disconnect and get version ---

// These talk to the service through sd-bus, whose allocations are its own;
// whatever the library allocates itself on the way is swept here, so a new
// allocation site cannot go untested.
struct CallCase {
    // Names the test and also steers its setup, which compares it with "connect".
    const char *name;
    // Runs the entry point on a connected (or, for connect, a created) handle
    // and returns its code.
    int (*call)(pexor_subscriber *);
    // What a failure of one of the library's own allocations must give.
    int failure_code;
};

class ServiceCallSweep : public AllocationSweep, public ::testing::WithParamInterface<CallCase> {};

// No list of sites is assumed here: n comes from the good run and may be zero. The inner loop then
// has just k = 1, which must succeed, and descriptors and leaks are still checked.
TEST_P(ServiceCallSweep, FailingAnyOfTheLibrarysAllocationsGivesTheFailureCodeAndLeavesNothingOpen) {
    const CallCase &c = GetParam();
    const std::size_t fds = open_fd_count();
    // Index of the next stream to take from the service. It runs on through all rounds, because
    // one service instance serves the whole test.
    std::size_t streams = 0;

    // Closes the service's end at once, so that it doesn't show up in open_fd_count. A failed
    // ASSERT leaves just the lambda, hence the HasFatalFailure checks after the calls.
    auto prepared = [&](pexor_subscriber **sub) {
        ASSERT_EQ(pexor_subscriber_create(sub, nullptr, nullptr, nullptr, 0), 0);
        if (std::string(c.name) != "connect") {
            ASSERT_EQ(pexor_subscriber_connect(*sub), 0);
            ::close(service_.take_stream(streams++));
        }
    };
    // What is left to undo depends on the call's outcome. A handle that is neither running nor
    // holding a socket is just closed; one that is gets disconnected first. For connect, prepared
    // took no stream, so the service's end is taken and closed here.
    auto finish = [&](pexor_subscriber **sub) {
        if ((*sub)->running || (*sub)->socket_fd >= 0) {
            pexor_subscriber_disconnect(*sub);
            if (std::string(c.name) == "connect")
                ::close(service_.take_stream(streams++));
        }
        EXPECT_EQ(pexor_subscriber_close(sub), 0);
    };

    pexor_subscriber *sub = nullptr;
    prepared(&sub);
    if (HasFatalFailure())
        return;
    // Covers the call alone: creating and connecting the handle happen before the hook is armed.
    const unsigned long n = count_allocations([&] { EXPECT_EQ(c.call(sub), 0); });
    finish(&sub);

    for (unsigned long run : kRuns) {
        for (unsigned long k = 1; k <= n + 1; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k) + ", " + std::to_string(run) + " failing");
            prepared(&sub);
            if (HasFatalFailure())
                return;
            int result;
            {
                StdCapture capture;
                hook::arm(k, run);
                result = c.call(sub);
                hook::disarm();
            }
            EXPECT_EQ(result, k > n ? 0 : c.failure_code);
            finish(&sub);
            EXPECT_EQ(open_fd_count(), fds);
        }
    }
    expect_no_leaks();
    RecordProperty("allocation_sites", static_cast<int>(n));
}

INSTANTIATE_TEST_SUITE_P(
    AllocationSweep, ServiceCallSweep,
    ::testing::Values(CallCase{"connect", pexor_subscriber_connect, PEXOR_SUBSCRIBER_ERR_INTERNAL},
                      CallCase{"disconnect", pexor_subscriber_disconnect, PEXOR_SUBSCRIBER_ERR_INTERNAL},
                      CallCase{"get_version",
                               [](pexor_subscriber *) {
                                   // The version call takes no handle, so the lambda ignores its
                                   // argument to fit the signature of call.
                                   uint32_t major = 0, minor = 0;
                                   return pexor_subscriber_get_version(&major, &minor);
                               },
                               PEXOR_SUBSCRIBER_ERR_INTERNAL}),
    [](const auto &info) { return std::string(info.param.name); });

// --- frames through the listener: buffer growth and records ---

std::string scene(uint64_t timestamp, int detections) {
    SceneData data{timestamp, {}};
    for (int i = 0; i < detections; i++)
        data.detections.push_back({0.25f, 0.5f, 0.75f, 1.0f, static_cast<uint32_t>(i)});
    return encode(data);
}

// Each round listens on a fresh handle, so the buffer starts at its initial size and the
// allocations come in the same order. A failure must leave exactly the records of the frames
// before the one it hit.
TEST_F(AllocationSweep, FailingAnyAllocationOfAFrameDeliversTheFramesBeforeItAndEndsListening) {
    // The second payload forces the one growth. The two after it fit the grown buffer, and the
    // last has no detections but still needs a record.
    const std::vector<std::string> payloads{scene(1, 1), padded(scene(2, 2), 9000), scene(3, 10), scene(4, 0)};
    std::string bytes;
    for (const auto &p : payloads)
        bytes += frame(p);

    // The allocations of a good run: growth where a frame exceeds the
    // buffer, then the record, frame by frame.
    struct Site {
        size_t frame;
        bool growth;
    };
    std::vector<Site> sites;
    // Follows the listener's buffer, which grows to exactly the payload's size and keeps it. The
    // sites come out as record, growth, record, record, record, so n is 5.
    uint32_t capacity = pexor::kInitialBufferSize;
    for (size_t i = 0; i < payloads.size(); i++) {
        if (payloads[i].size() > capacity) {
            sites.push_back({i, true});
            capacity = static_cast<uint32_t>(payloads[i].size());
        }
        sites.push_back({i, false});
    }

    const std::size_t fds = open_fd_count();
    std::size_t streams = 0;
    // Leaves the handle open, so the caller can look at running and buffer_size before
    // disconnecting and closing it.
    auto listen_once = [&](unsigned long first, unsigned long count, Seen *seen, std::string *out, std::string *err,
                           pexor_subscriber **sub) {
        EXPECT_EQ(pexor_subscriber_create(sub, seen, record_frame, count_teardown, 0), 0);
        EXPECT_EQ(pexor_subscriber_connect(*sub), 0);
        const int service_end = service_.take_stream(streams++);
        set_timeout((*sub)->socket_fd, SO_RCVTIMEO, 10s);
        // Written in full before anybody reads, so the bytes have to fit the socket's buffer or
        // this call would block.
        EXPECT_TRUE(write_all(service_end, bytes));
        ::close(service_end);
        StdCapture capture;
        // Armed after create and connect, so allocation 1 is the listener's first.
        hook::arm(first, count);
        const int result = pexor_subscriber_event_listener(*sub);
        const unsigned long attempts = hook::attempts();
        hook::disarm();
        *out = capture.out();
        *err = capture.err();
        // The listener returns 0 after a failed allocation too; the failure shows in the error
        // line and the cleared running flag.
        EXPECT_EQ(result, 0);
        return attempts;
    };

    Seen good;
    std::string out, err;
    pexor_subscriber *sub = nullptr;
    const unsigned long n = listen_once(0, 0, &good, &out, &err, &sub);
    ASSERT_EQ(n, sites.size());
    ASSERT_EQ(good.records.size(), payloads.size());
    EXPECT_EQ(pexor_subscriber_disconnect(sub), 0);
    EXPECT_EQ(pexor_subscriber_close(&sub), 0);

    for (unsigned long run : kRuns) {
        for (unsigned long k = 1; k <= n + 1; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k) + ", " + std::to_string(run) + " failing");
            Seen seen;
            const unsigned long attempts = listen_once(k, run, &seen, &out, &err, &sub);
            if (k > n) {
                EXPECT_EQ(seen.records, good.records);
                EXPECT_EQ(seen.teardowns, 1);
                EXPECT_EQ(out, kStreamEnded);
                EXPECT_EQ(err, "");
            } else {
                const Site &site = sites[k - 1];
                EXPECT_EQ(attempts, k) << "listening went on after a failed allocation";
                // For k = 2, the growth for the second frame, and k = 3, that frame's record,
                // site.frame is 1, so one record is expected in both cases.
                EXPECT_EQ(seen.records, std::vector<Record>(good.records.begin(), good.records.begin() + site.frame));
                EXPECT_EQ(seen.teardowns, 0);
                EXPECT_FALSE(sub->running);
                EXPECT_EQ(out, "");
                if (site.growth) {
                    EXPECT_EQ(err, no_buffer_growth(static_cast<uint32_t>(payloads[site.frame].size())));
                    EXPECT_EQ(sub->buffer_size, pexor::kInitialBufferSize) << "a failed growth changed the size";
                } else {
                    EXPECT_EQ(err, kNoRecord);
                }
            }
            // A handle whose listening failed must still disconnect and close normally, which also
            // brings the descriptor count back to the baseline.
            EXPECT_EQ(pexor_subscriber_disconnect(sub), 0);
            EXPECT_EQ(pexor_subscriber_close(&sub), 0);
            EXPECT_EQ(open_fd_count(), fds);
        }
    }
    expect_no_leaks();
    RecordProperty("allocation_sites", static_cast<int>(n));
}

// --- the decoder's own allocations, through an allocator of the test's ---

// The listener always decodes with the runtime's default allocator; this
// shows that the same unpack, given an allocator that fails, gives no message
// and returns every allocation it made.
struct FailingAllocator {
    // Call numbers start at 1, so first = 0 turns failing off, as the counting run needs.
    unsigned long calls = 0, first = 0, count = 0;
    long live = 0;

    static void *alloc(void *data, size_t size) {
        auto *self = static_cast<FailingAllocator *>(data);
        const unsigned long n = ++self->calls;
        // Fails calls first to first + count - 1: with first = 3 and count = 2, calls 3 and 4 fail
        // and call 5 succeeds.
        if (self->first != 0 && n >= self->first && n - self->first < self->count)
            return nullptr;
        self->live++;
        return malloc(size);
    }
    static void release(void *data, void *pointer) {
        // A null pointer was not added to live, so subtracting for it could hide an allocation
        // that is still held.
        if (!pointer)
            return;
        static_cast<FailingAllocator *>(data)->live--;
        free(pointer);
    }
};

TEST(DecoderAllocationSweep, FailingAnyDecoderAllocationGivesNoMessageAndReturnsEverythingAllocated) {
    int swept = 0;
    for (int detections : {0, 1, 10, 300}) {
        const std::string bytes = scene(42, detections);
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        FailingAllocator counter;
        ProtobufCAllocator allocator{FailingAllocator::alloc, FailingAllocator::release, &counter};
        PEXOR__Scene *s = pexor__scene__unpack(&allocator, bytes.size(), data);
        ASSERT_NE(s, nullptr);
        // Has to go through the allocator that made the message, which also counts what comes
        // back.
        pexor__scene__free_unpacked(s, &allocator);
        // Releases don't raise calls, so n is the number of allocations of one unpack.
        const unsigned long n = counter.calls;
        swept += static_cast<int>(n);
        for (unsigned long run : kRuns) {
            for (unsigned long k = 1; k <= n + 1; k++) {
                SCOPED_TRACE(std::to_string(detections) + " detections, allocation " + std::to_string(k) + ", " +
                             std::to_string(run) + " failing");
                FailingAllocator failing;
                failing.first = k;
                failing.count = run;
                // Points the shared allocator at this round's counter, which lives until the
                // message has been freed.
                allocator.allocator_data = &failing;
                s = pexor__scene__unpack(&allocator, bytes.size(), data);
                if (k > n) {
                    ASSERT_NE(s, nullptr);
                    EXPECT_EQ(s->n_detections, static_cast<size_t>(detections));
                    pexor__scene__free_unpacked(s, &allocator);
                } else {
                    EXPECT_EQ(s, nullptr);
                }
                // Holds for both outcomes: either the message was freed above, or the unpack
                // itself had to return what it took before failing.
                EXPECT_EQ(failing.live, 0) << "allocations not returned";
            }
        }
    }
    RecordProperty("allocation_sites", swept);
}

}  // namespace
