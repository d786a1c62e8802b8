// Allocation failures below the library: every allocation that sd-bus and
// the C library make during create, connect, disconnect and get version is
// failed in turn (k = 1 … N+1, alone and two or three in a row) through a
// malloc of this test binary that the whole process resolves to. Each call
// must still end with one of its documented codes and lines, leave no
// descriptor open and free every block allocated during it.
// How many allocations a call makes depends a little on how the bus's bytes
// arrive, so N is the count of one good run, not a constant.
//
// Not in the sanitizer build: ASan owns malloc there.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "io.hpp"
#include "leaks.hpp"  // PEXOR_TEST_LSAN: the sanitizer owns malloc
#include "lines.hpp"
#include "std_capture.hpp"
#include "subscriber_internal.hpp"
#include "pexor_service/service.hpp"

#if !defined(PEXOR_TEST_LSAN)
#define PEXOR_TEST_INTERPOSED_MALLOC 1

namespace {

// The plan belongs to the calling thread, so that the service's thread and
// the bus daemon's replies are not disturbed.
thread_local unsigned long g_attempts = 0;
thread_local unsigned long g_first = 0;
thread_local unsigned long g_count = 0;
thread_local bool g_armed = false;
thread_local bool g_tracking = false;

bool next_fails() {
    if (!g_armed)
        return false;
    const unsigned long n = ++g_attempts;
    return g_first != 0 && n >= g_first && n - g_first < g_count;
}

// Blocks allocated while armed and not freed yet: an open-addressing set
// that needs no allocation of its own.
constexpr size_t kSlots = 1 << 15;
thread_local void *g_live[kSlots];
thread_local size_t g_live_count = 0;

size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kSlots; }

void remember(void *p) {
    if (!p || !g_tracking || g_live_count + 1 >= kSlots)
        return;
    size_t i = slot_of(p);
    while (g_live[i])
        i = (i + 1) % kSlots;
    g_live[i] = p;
    g_live_count++;
}

bool forget(void *p) {
    if (!p || g_live_count == 0)
        return false;
    for (size_t i = slot_of(p); g_live[i]; i = (i + 1) % kSlots) {
        if (g_live[i] == p) {
            // Re-insert the rest of the run so that lookups stay correct.
            g_live[i] = nullptr;
            g_live_count--;
            for (size_t j = (i + 1) % kSlots; g_live[j]; j = (j + 1) % kSlots) {
                void *moved = g_live[j];
                g_live[j] = nullptr;
                g_live_count--;
                const bool saved = g_tracking;
                g_tracking = true;
                remember(moved);
                g_tracking = saved;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    if (next_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    remember(p);
    return p;
}

void *calloc(size_t count, size_t size) {
    if (next_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(count, size);
    remember(p);
    return p;
}

void *realloc(void *pointer, size_t size) {
    if (size != 0 && next_fails()) {
        errno = ENOMEM;
        return nullptr;
    }
    // Only blocks of the window are followed through a reallocation.
    const bool ours = pointer == nullptr || forget(pointer);
    void *p = __libc_realloc(pointer, size);
    if (ours && size != 0)
        remember(p);
    return p;
}

void free(void *pointer) {
    forget(pointer);
    __libc_free(pointer);
}
}

#endif

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

#ifdef PEXOR_TEST_INTERPOSED_MALLOC
// Arms the plan for the calls made inside `body` on this thread.
// Blocks allocated in the window stay remembered until freed.
template <typename F>
unsigned long with_failures(unsigned long first, unsigned long count, F body) {
    g_attempts = 0;
    g_first = first;
    g_count = count;
    g_armed = g_tracking = true;
    body();
    g_armed = g_tracking = false;
    return g_attempts;
}
#endif

[[maybe_unused]] std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every line of `err` matches the next pattern of one of the documented
// sequences; `sequences` are lists of patterns (the prefix is added).
[[maybe_unused]] bool is_documented(const std::string &err, const std::vector<std::vector<std::string>> &sequences) {
    const std::vector<std::string> got = lines(err);
    for (const auto &sequence : sequences) {
        if (sequence.size() != got.size())
            continue;
        bool all = true;
        for (size_t i = 0; i < got.size() && all; i++)
            all = got[i].rfind(kErrorPrefix, 0) == 0 &&
                  std::regex_match(got[i].substr(kErrorPrefix.size()), std::regex(sequence[i]));
        if (all)
            return true;
    }
    return false;
}

struct Entry {
    const char *name;
    // Prepares the handle the call needs (outside the armed window).
    bool needs_handle, needs_connection;
    // The call makes the handle: it is set exactly when the call succeeds.
    bool makes_handle;
    // The call closes the handle's socket, whatever its result.
    bool closes_socket;
    // The call under test; returns its code.
    int (*call)(pexor_subscriber **);
    std::vector<int> failure_codes;
    std::vector<std::vector<std::string>> failure_lines;
};

const std::string kText = ".+";  // a system error text

std::vector<Entry> entries() {
    const std::vector<std::string> classes_lines{
        "Failed to get properties: " + kText, "Failed to allocate object classes\\.", "Failed to read properties: " + kText,
        "Failed to allocate classes", "Failed to allocate class name", "Failed to get detection classes"};
    std::vector<std::vector<std::string>> create_lines{{}, {"Already freed\\."},
                                                       {"Setting object classes failed", "Already freed\\."}};
    for (const auto &line : classes_lines)
        create_lines.push_back({line, "Setting object classes failed", "Already freed\\."});

    const std::string connect_end = "Error connecting to object detect socket: -?[0-9]+";
    return {
        Entry{"create", false, false, true, false,
              [](pexor_subscriber **sub) { return pexor_subscriber_create(sub, nullptr, nullptr, nullptr, 0); },
              {PEXOR_SUBSCRIBER_ERR_INTERNAL}, create_lines},
        Entry{"connect", true, false, false, false, [](pexor_subscriber **sub) { return pexor_subscriber_connect(*sub); },
              {PEXOR_SUBSCRIBER_ERR_INTERNAL},
              {{connect_end},
               {"Failed to do method call: " + kText, connect_end},
               {"Failed to create message", connect_end},
               {"Failed to parse response message: " + kText, connect_end},
               {"socket failed " + kText}}},
        // The bus library's own negative result, or a mapped error name.
        Entry{"disconnect", true, true, false, true, [](pexor_subscriber **sub) { return pexor_subscriber_disconnect(*sub); },
              {},
              {{"Error unsubscribing from pexor detections: -[0-9]+"}}},
        Entry{"get_version", false, false, false, false,
              [](pexor_subscriber **) {
                  uint32_t major = 0, minor = 0;
                  return pexor_subscriber_get_version(&major, &minor);
              },
              {PEXOR_SUBSCRIBER_ERR_INTERNAL},
              {{}, {"Failed to get property: " + kText}, {"Failed to read property: " + kText}}},
    };
}

class BusAllocationSweep : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()); }

    // Closes the service's ends of every stream it opened so far.
    void drop_streams() {
        while (taken_ < service_.stream_count()) {
            const int fd = service_.take_stream(taken_++, 1s);
            if (fd >= 0)
                ::close(fd);
        }
    }

    // True once this process is back at `fds` open descriptors. A call that
    // failed while waiting for its reply may have left the service answering
    // it, and the stream it opens shows up only then.
    bool settles_at(std::size_t fds) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            drop_streams();
            if (open_fd_count() == fds)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    pexor::standin::Service service_;
    std::size_t taken_ = 0;
};

TEST_P(BusAllocationSweep, FailingAnyAllocationInsideTheCallGivesADocumentedCodeAndLineAndNoOpenDescriptor) {
#ifndef PEXOR_TEST_INTERPOSED_MALLOC
    GTEST_SKIP() << "the sanitizer owns malloc in this build";
#else
    const Entry &e = GetParam();
    const std::size_t fds = open_fd_count();

    auto prepare = [&](pexor_subscriber **sub) {
        if (e.needs_handle) {
            ASSERT_EQ(pexor_subscriber_create(sub, nullptr, nullptr, nullptr, 0), 0);
        }
        if (e.needs_connection) {
            ASSERT_EQ(pexor_subscriber_connect(*sub), 0);
        }
    };
    auto finish = [&](pexor_subscriber **sub) {
        if (*sub && ((*sub)->running || (*sub)->socket_fd >= 0))
            pexor_subscriber_disconnect(*sub);
        if (*sub) {
            EXPECT_EQ(pexor_subscriber_close(sub), 0);
        }
        drop_streams();
    };

    pexor_subscriber *sub = nullptr;
    prepare(&sub);
    int good = -1;
    const unsigned long n = with_failures(0, 0, [&] { good = e.call(&sub); });
    ASSERT_EQ(good, 0);
    finish(&sub);
    if (n == 0)
        GTEST_SKIP() << "malloc is not this test's here (valgrind replaces it)";
    // What the good run keeps (caches made once) is not counted as a leak.
    g_live_count = 0;
    std::fill(std::begin(g_live), std::end(g_live), nullptr);

    size_t failed_runs = 0;
    for (unsigned long run : {1ul, 2ul, 3ul}) {
        for (unsigned long k = 1; k <= n + 1; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n) + ", " +
                         std::to_string(run) + " failing");
            sub = nullptr;
            prepare(&sub);
            if (HasFatalFailure())
                return;
            int result = 0;
            std::string out, err;
            {
                StdCapture capture;
                with_failures(k, run, [&] { result = e.call(&sub); });
                out = capture.out();
                err = capture.err();
            }
            EXPECT_EQ(out, "");
            if (result == 0) {
                // An allocation whose failure the bus library absorbs (a
                // cache, a retry) must leave the call fully successful.
                EXPECT_EQ(err, "");
            } else {
                failed_runs++;
                if (!e.failure_codes.empty()) {
                    EXPECT_NE(std::find(e.failure_codes.begin(), e.failure_codes.end(), result), e.failure_codes.end())
                        << "code " << result;
                } else {
                    EXPECT_LT(result, 0);
                }
                EXPECT_TRUE(is_documented(err, e.failure_lines)) << "undocumented lines:\n" << err;
            }
            if (e.makes_handle) {
                EXPECT_EQ(sub == nullptr, result != 0);
            } else if (sub) {
                if (result != 0) {
                    EXPECT_FALSE(sub->running);
                }
                if (e.closes_socket) {
                    EXPECT_EQ(sub->socket_fd, -1);
                }
            }
            finish(&sub);
            EXPECT_TRUE(settles_at(fds)) << "a descriptor stayed open";
            EXPECT_EQ(g_live_count, 0u) << "blocks allocated in the call were not freed";
            g_live_count = 0;
            std::fill(std::begin(g_live), std::end(g_live), nullptr);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(failed_runs, 0u) << "no allocation failure reached the caller";
    RecordProperty("allocation_sites", static_cast<int>(n));
#endif
}

INSTANTIATE_TEST_SUITE_P(BusAllocationSweep, BusAllocationSweep, ::testing::ValuesIn(entries()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
