// Allocation failures in the client's run: pexor-client's own main flow runs
// in a forked child of this test, linked with the library's objects so that
// the library's allocation hook can fail allocation k of the run, for
// k = 1 … N+1, alone and with the next one or two. Every run must end with
// the client's documented lines and status 0, with every descriptor it
// opened closed again and nothing leaked (LeakSanitizer checks the child at
// its exit in the sanitizer build).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc.hpp"
#include "client.hpp"
#include "client_run.hpp"
#include "files.hpp"
#include "io.hpp"
#include "lines.hpp"
#include "sim.hpp"

namespace pexor::test::client {
namespace {

struct ChildRun {
    bool exited = false;
    int status = -1;
    unsigned long allocations = 0;
    long fds_before = -1, fds_after = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Runs the client's main flow in a child: allocation `first` of the run and
// the `count` - 1 after it fail (count 0: none fails, all are counted).
ChildRun run_client_in_child(const std::vector<std::string> &args, const std::string &cwd, unsigned long first,
                             unsigned long count) {
    int out[2], err[2], facts[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(facts, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1], facts[0]})
            ::close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
        setenv("LOGGER_LEVEL", "", 1);
        setenv("LOGGER_BACKTRACE", "", 1);
        std::vector<std::string> storage{"pexor-client"};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : storage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const long before = static_cast<long>(open_fd_count());
        pexor::alloc_hook::arm(first, count);
        const int status = pexor_client::run(static_cast<int>(argv.size() - 1), argv.data());
        const unsigned long attempts = pexor::alloc_hook::attempts();
        pexor::alloc_hook::disarm();
        const long after = static_cast<long>(open_fd_count());
        dprintf(facts[1], "%lu %ld %ld", attempts, before, after);
        ::close(facts[1]);
        exit(status);  // stdio flushed; LeakSanitizer runs here
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(facts[1]);
    ChildRun r;
    // A run writes far less than a pipe holds, so the streams can be
    // drained one after the other.
    r.err = drain(err[0]);
    r.out = drain(out[0]);
    const std::string f = drain(facts[0]);
    sscanf(f.c_str(), "%lu %ld %ld", &r.allocations, &r.fds_before, &r.fds_after);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(wstatus);
    r.status = r.exited ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return r;
}

constexpr int kFrames = 5;

TEST(ClientAllocationSweep, FailingAnyLibraryAllocationOfARunEndsItWithTheDocumentedLinesAndStatus0) {
    TempDir dir;
    Sim sim(dir, {"--fps", "0", "--frames", std::to_string(kFrames), "--detections", "2"});
    ASSERT_TRUE(sim.ready());

    const ChildRun good = run_client_in_child({}, dir.path(), 0, 0);
    ASSERT_TRUE(good.exited);
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(count_of(good.err, "detections!"), static_cast<size_t>(kFrames)) << good.err;
    // create: the handle, the buffer, the table, two per class; then one
    // record per frame.
    const unsigned long create_sites = 3 + 2 * 3;
    ASSERT_EQ(good.allocations, create_sites + kFrames) << good.err;

    for (unsigned long run : {1ul, 2ul, 3ul}) {
        for (unsigned long k = 1; k <= good.allocations + 1; k++) {
            const std::string what = "allocation " + std::to_string(k) + ", " + std::to_string(run) + " failing";
            const ChildRun r = run_client_in_child({}, dir.path(), k, run);
            ASSERT_TRUE(r.exited) << what << ": ended by signal " << -r.status << "\n" << r.err;
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_EQ(r.fds_after, r.fds_before) << what << ": the run left a descriptor open";
            EXPECT_EQ(r.out.find("Destroy failed"), std::string::npos) << what << "\n" << r.out;
            if (k <= create_sites) {
                EXPECT_NE(r.out.find("Creation failed"), std::string::npos) << what << "\n" << r.out;
                EXPECT_EQ(count_of(r.err, "detections!"), 0u) << what;
                // Only the handle's own allocation fails before there is a
                // half-built handle to discard.
                EXPECT_EQ(r.err.find("[PEXOR Subscriber ERROR]: Already freed.") != std::string::npos, k > 1) << what;
            } else if (k <= good.allocations) {
                const size_t delivered = k - create_sites - 1;
                EXPECT_EQ(count_of(r.err, "detections!"), delivered) << what << "\n" << r.err;
                EXPECT_NE(r.err.find("[PEXOR Subscriber ERROR]: Out of memory, was not able to get detections"),
                          std::string::npos)
                    << what << "\n" << r.err;
                EXPECT_EQ(r.err.find("Teardown"), std::string::npos) << what;
            } else {
                EXPECT_EQ(count_of(r.err, "detections!"), static_cast<size_t>(kFrames)) << what;
                EXPECT_NE(r.err.find("Teardown"), std::string::npos) << what;
            }
            if (HasFailure())
                return;
        }
    }
    RecordProperty("allocation_sites", static_cast<int>(good.allocations));
}

}  // namespace
}  // namespace pexor::test::client
