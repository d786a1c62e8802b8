// Signal storms against the real pexor-client: SIGINT at a random moment of
// runs whose stream ends by itself, many runs in a row; and bursts of SIGHUP
// and SIGINT from several processes at once while it streams. Every run must
// exit 0 within a bound, leave no zombie and leave the service with no live
// session.
//
// PEXOR_SIGNAL_STORM_RUNS sets the number of runs (default 50) and
// PEXOR_SIGNAL_STORM_BURSTS the rounds of bursts (default 5);
// scripts/signal-storm runs 1,000 and reports the worst exit time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "client_run.hpp"
#include "files.hpp"
#include "proc.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kExitBound = 10s;

// Children of this process that have ended but were not reaped.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc ? readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto paren = line.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(line.substr(paren + 2));
        char state = 0;
        int ppid = 0;
        fields >> state >> ppid;
        if (state == 'Z' && ppid == getpid())
            zombies.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return zombies;
}

std::vector<std::string> lines_of(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    }
    return out;
}

// The session id the service answers to the next subscription: it counts
// up from 42 (the Sim's --session-id).
uint32_t next_session(const std::string &record) {
    return 42 + static_cast<uint32_t>(lines_of(record, "SubscribeSocket ").size());
}

// The service's view of one run: at most one subscription, and unless its
// stream ended by itself, every subscription was ended by the client.
void expect_no_live_session(const std::string &calls, uint32_t session, const ProcessResult &r,
                            const std::string &what) {
    const auto subscribed = lines_of(calls, "SubscribeSocket ");
    const auto unsubscribed = lines_of(calls, "UnsubscribeSocket ");
    ASSERT_LE(subscribed.size(), 1u) << what << "\n" << calls;
    const bool stream_ended = r.out.find("No data received from service") != std::string::npos;
    if (subscribed.size() == 1 && !stream_ended && r.out.find("Connect failed") == std::string::npos) {
        EXPECT_FALSE(unsubscribed.empty()) << what << ": the session was left live\n" << calls << r.out << r.err;
    }
    const std::string own = "UnsubscribeSocket session=" + std::to_string(session);
    // A SIGINT serviced before the subscription's reply was read ends a
    // handle that still holds session id 0.
    for (const auto &line : unsubscribed)
        EXPECT_TRUE(line == own || line == "UnsubscribeSocket session=0") << what << ": " << line;
    if (subscribed.size() == 1 && !stream_ended && r.out.find("Connect failed") == std::string::npos) {
        EXPECT_NE(std::find(unsubscribed.begin(), unsubscribed.end(), own), unsubscribed.end())
            << what << ": the session was not ended\n" << calls;
    }
}

void expect_clean_exit(const ProcessResult &r, const std::string &what) {
    ASSERT_FALSE(r.timed_out) << what << ": the client hung\n" << r.out << r.err;
    ASSERT_TRUE(r.exited) << what << ": ended by signal " << r.term_signal << "\n" << r.err;
    EXPECT_EQ(r.exit_status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out.find("Disconnect failed"), std::string::npos) << what << "\n" << r.out << r.err;
    EXPECT_LE(count_of(r.out, "Destroy failed"), 1u) << what << "\n" << r.out;
    EXPECT_TRUE(zombie_children().empty()) << what << ": a zombie was left";
}

int from_env(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

TEST(SignalStorm, SigintAtARandomMomentOfEveryRunEndsItCleanlyWithNoLiveSession) {
    TempDir dir;
    // A run lasts about 50 ms of streaming; the delays reach past its end.
    Sim sim(dir, {"--fps", "400", "--frames", "20", "--detections", "3"});
    ASSERT_TRUE(sim.ready());
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delay_us(0, 90000);
    const int runs = from_env("PEXOR_SIGNAL_STORM_RUNS", 50);
    auto worst = Clock::duration::zero();
    int interrupted = 0;
    int completed = 0;
    for (int run = 0; run < runs; run++, completed++) {
        const std::string before = sim.record();
        Subprocess client(client_options({}, dir.path()));
        ASSERT_TRUE(wait_until_catching(client.pid(), SIGINT)) << client.err_so_far();
        const int delay = delay_us(random);
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        const auto sent = Clock::now();
        client.send_signal(SIGINT);
        const ProcessResult r = client.wait(kExitBound);
        worst = std::max(worst, Clock::now() - sent);
        const std::string what = "run " + std::to_string(run) + ", SIGINT after " + std::to_string(delay) + " us";
        expect_clean_exit(r, what);
        expect_no_live_session(sim.record().substr(before.size()), next_session(before), r, what);
        EXPECT_LE(count_of(r.err, "Caught SIGINT signal"), 1u) << what;
        interrupted += r.err.find("Caught SIGINT signal") != std::string::npos;
        if (HasFailure())
            break;
    }
    // The delays must really spread over the run, not all fall after it.
    EXPECT_GT(interrupted, 0);
    const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    RecordProperty("runs", completed);
    RecordProperty("worst_exit_ms", static_cast<int>(worst_ms));
    std::cout << "signal storm: " << completed << " runs, " << interrupted << " interrupted, worst exit " << worst_ms
              << " ms after SIGINT\n";
}

TEST(SignalStorm, BurstsOfSighupAndSigintFromSeveralProcessesGiveOneCleanShutdown) {
    TempDir dir;
    Sim sim(dir, {"--fps", "200", "--detections", "3"});  // streams until told to stop
    ASSERT_TRUE(sim.ready());
    const int rounds = from_env("PEXOR_SIGNAL_STORM_BURSTS", 5);
    for (int round = 0; round < rounds; round++) {
        const std::string before = sim.record();
        Subprocess client(client_options({}, dir.path()));
        ASSERT_TRUE(client.wait_for_stderr("detections!", 10s)) << client.err_so_far();
        const std::string pid = std::to_string(client.pid());
        // The client stays a zombie until reaped below, so its pid cannot be
        // reused by another process while the bursts run.
        const std::string burst = "i=0; while [ $i -lt 25 ]; do kill -HUP " + pid + " 2>/dev/null; kill -INT " + pid +
                                  " 2>/dev/null; i=$((i+1)); done";
        std::vector<std::unique_ptr<Subprocess>> senders;
        for (int s = 0; s < 4; s++)
            senders.push_back(std::make_unique<Subprocess>(Subprocess::Options{{"/bin/sh", "-c", burst}}));
        for (auto &sender : senders)
            sender->wait(10s);
        const ProcessResult r = client.wait(kExitBound);
        const std::string what = "round " + std::to_string(round);
        expect_clean_exit(r, what);
        const std::string calls = sim.record().substr(before.size());
        EXPECT_EQ(lines_of(calls, "SubscribeSocket ").size(), 1u) << what << "\n" << calls;
        EXPECT_FALSE(lines_of(calls, "UnsubscribeSocket ").empty()) << what << ": the session was left live\n" << calls;
        expect_no_live_session(calls, next_session(before), r, what);
        // Whichever signal is serviced first ends the run: SIGINT by its
        // disconnect, SIGHUP through the shutdown fallback.
        EXPECT_GE(count_of(r.err, "Caught SIGINT signal") + count_of(r.err, "Caught SIGHUP signal"), 1u)
            << what << "\n" << r.err;
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace pexor::test::client
