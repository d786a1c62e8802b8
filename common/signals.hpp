// The signal pieces every program shares. libc only, header only: no
// exceptions, nothing of the C++ runtime, since pexor-client links without it.
//
// Ending a wait for frames. pexor_subscriber_event_listener() looks at its
// running flag after each frame and then blocks in recv. A handler installed
// without SA_RESTART (install_interrupting) makes a signal end that recv, and
// with it the listener; but a stop that lands after the check and before the
// recv interrupts nothing, and the listener then waits for a frame that may
// never come. So a stop that comes while the listener runs also arms a
// WakeTimer: its signal goes to the listening thread at once, and again every
// 20 ms until that thread, back in its own flow, disarms it. The first wake
// ends a recv that is already waiting, which is the usual case; the retries
// are for a stop that landed in the window, whose first wake came too early.
//
// - Aimed at one thread (SIGEV_THREAD_ID): a process-directed signal goes to
//   whichever thread leaves it unblocked, and under qemu-user it stays with
//   the main thread even where that thread blocks it.
// - Armed from anywhere: arm() is timer_settime, which is async-signal-safe,
//   so a signal handler may arm it as well as another thread.
// - Disarmed before the unsubscribe call: a signal that lands while sd-bus
//   waits for a reply fails the call with -EINTR, and the service may keep a
//   session nobody ends. Every bus call is made with the wake signal held
//   (SignalsHeld); disarm_and_drain() also throws away a wake signal still
//   pending, which would otherwise end the next listen at once.
//
// listener_wake.hpp puts this together for a listener on a thread of its own
// that other threads ask to stop.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace pexor::common {

// The one wake signal of every program and of the Python module: what the
// WakeTimer below sends to a listening thread. A real-time signal, well
// clear of the ones programs and Python code reach for (SIGALRM behind
// signal.alarm and test timeouts, SIGUSR1/2 for a program's own use), and
// above the first few real-time ones that older thread libraries took. Not
// a constant: SIGRTMIN is known at run time only.
inline int wake_signal() { return SIGRTMIN + 5; }

// The wake signal's handler does nothing: it is there to end a wait.
inline void on_wake_signal(int) {}

// The set of the given signals.
template <class... Signo>
inline sigset_t signal_set(Signo... signo) {
    sigset_t set;
    sigemptyset(&set);
    (sigaddset(&set, signo), ...);
    return set;
}

// The signals that stop a program: SIGINT, SIGTERM, SIGHUP. One set, so that
// the stop receiver and the reading of a file of options see the same.
inline sigset_t stop_signal_set() { return signal_set(SIGINT, SIGTERM, SIGHUP); }

// A handler whose signal ends a waiting read, recv or open (no SA_RESTART);
// `mask` is blocked while it runs.
inline bool install_interrupting(int signo, void (*handler)(int), const sigset_t &mask = signal_set()) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = mask;
    action.sa_flags = 0;  // no SA_RESTART
    return sigaction(signo, &action, nullptr) == 0;
}

// The wake signal's empty handler, without SA_RESTART.
inline bool install_wake_handler() { return install_interrupting(wake_signal(), on_wake_signal); }

// Holds `set` back on the calling thread for a scope around a bus call;
// what came meanwhile arrives when the scope ends.
class SignalsHeld {
public:
    explicit SignalsHeld(const sigset_t &set) { pthread_sigmask(SIG_BLOCK, &set, &saved_); }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

// The wake mechanism described above. Its signal's handler is the program's
// (an empty one, installed with install_interrupting).
class WakeTimer {
public:
    static constexpr long kPeriodNs = 20L * 1000 * 1000;

    WakeTimer() = default;
    ~WakeTimer() {
        if (created_)
            timer_delete(timer_);
    }
    WakeTimer(const WakeTimer &) = delete;
    WakeTimer &operator=(const WakeTimer &) = delete;

    // Called on the thread that listens: the timer's signal `signo` goes to
    // it alone. False (errno set) when the timer cannot be had.
    bool create(int signo) {
        if (created_)
            timer_delete(timer_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signo;
        pid_ = getpid();
        tid_ = gettid();
        event._sigev_un._tid = tid_;  // glibc 2.36 has no name for the field
        created_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        signo_ = signo;
        return created_;
    }

    // Async-signal-safe. The first wake is sent here, before arm() returns
    // (tgkill, so it is pending on the listening thread even where that
    // thread blocks it now); the timer sends the retries.
    void arm() const {
        // A forked child has no such timer, and its pid and thread ids are
        // its own: the first wake would reach the parent's listener.
        if (!created_ || getpid() != pid_)
            return;
        tgkill(pid_, tid_, signo_);
        set(kPeriodNs);
    }
    void disarm() const { set(0); }

    // On the woken thread, with the signal blocked there: stops the timer and
    // takes a signal it sent that is still pending.
    void disarm_and_drain() const {
        disarm();
        if (!created_)
            return;
        const sigset_t wake = signal_set(signo_);
        const timespec now{};
        while (sigtimedwait(&wake, nullptr, &now) == signo_) {
        }
    }

private:
    void set(long period_ns) const {
        if (!created_)
            return;
        itimerspec period{};
        period.it_value.tv_nsec = period_ns;
        period.it_interval.tv_nsec = period_ns;
        timer_settime(timer_, 0, &period, nullptr);
    }

    timer_t timer_{};
    pid_t pid_ = 0, tid_ = 0;
    int signo_ = 0;
    bool created_ = false;
};

}  // namespace pexor::common
