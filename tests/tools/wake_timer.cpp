// The listener's wake (common/signals.hpp) on threads of this process: the
// first wake is there as soon as arm() returns, wherever it is called from,
// the timer sends the retries, and disarm_and_drain() leaves none behind.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "signals.hpp"

namespace pexor::test::wake {
namespace {

using pexor::common::signal_set;
using pexor::common::WakeTimer;

// The wake signal every program uses.
const int kWake = pexor::common::wake_signal();

bool pending_here(int signo) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signo) == 1;
}

// The calling thread with the wake signal held for the test's time.
class WakeHeld : public ::testing::Test {
protected:
    void SetUp() override {
        const sigset_t wake = signal_set(kWake);
        pthread_sigmask(SIG_BLOCK, &wake, &saved_);
        ASSERT_TRUE(timer_.create(kWake)) << strerror(errno);
    }
    void TearDown() override {
        timer_.disarm_and_drain();
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    WakeTimer timer_;
    sigset_t saved_;
};

TEST_F(WakeHeld, TheFirstWakeIsPendingWhenArmReturnsOnTheListeningThread) {
    ASSERT_FALSE(pending_here(kWake));
    timer_.arm();
    EXPECT_TRUE(pending_here(kWake));
}

TEST_F(WakeHeld, TheFirstWakeIsPendingWhenArmReturnsOnAnotherThread) {
    std::thread([this] { timer_.arm(); }).join();
    EXPECT_TRUE(pending_here(kWake));
}

TEST_F(WakeHeld, TheTimerRetriesAfterTheFirstWakeUntilDisarmed) {
    timer_.arm();
    const sigset_t wake = signal_set(kWake);
    ASSERT_EQ(sigwaitinfo(&wake, nullptr), kWake);
    // A retry comes: the one above is taken, the timer sends another.
    const timespec generous{10, 0};
    EXPECT_EQ(sigtimedwait(&wake, nullptr, &generous), kWake);
    timer_.disarm_and_drain();
    EXPECT_FALSE(pending_here(kWake));
}

TEST_F(WakeHeld, DisarmAndDrainTakesAFirstWakeNotYetDelivered) {
    timer_.arm();
    ASSERT_TRUE(pending_here(kWake));
    timer_.disarm_and_drain();
    EXPECT_FALSE(pending_here(kWake));
}

// A child forked from a program that listens (the Python module's users
// fork) may come to stop a subscriber it inherited: the wake must not reach
// the parent's listener.
TEST_F(WakeHeld, ArmingInAForkedChildWakesNoThreadOfTheParent) {
    const pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
        timer_.arm();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(pending_here(kWake));
}

}  // namespace
}  // namespace pexor::test::wake
