// Signal handling of pexor-client: SIGHUP and SIGINT, the wake timer, and
// SIGPIPE ignored.
//
// Where signals are serviced. The handler only counts signals. Their
// reports and the SIGINT disconnect call the bus, stdio, the logger and the
// allocator, so they run in handle_pending_signals(), called from the main
// flow only: between the steps of the run (interrupted() in
// pexor_client.cpp), before and after each frame in the detections
// callback, and at shutdown.
//
// Why signals are held. A signal that lands while sd-bus waits for a reply
// fails that call with -EINTR, and the service may then keep a session the
// client never learnt of or never ends. SignalsHeld blocks them around
// create's, connect's and disconnect's bus calls; they arrive when it ends
// and are serviced at the next of the points above.
//
// Why the wake timer exists: a SIGINT that lands between the listener's
// check of its running flag and its recv would interrupt nothing. While the
// listener runs (set_listening), a SIGINT also arms the wake timer of
// common/signals.hpp, where the mechanism is described once: the shared
// wake signal every 20 ms, aimed at the main thread, which listens here,
// until the main flow gets to service the SIGINT; servicing stops the timer
// first, so no wake cuts short the UnsubscribeSocket call. The examples use alarm(1)
// for this window instead: one call a caller can copy, at the cost of up to
// a second's delay in that rare case.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "client.hpp"

namespace {

using pexor_client::kLevelInfo;

// Counts written only by the handler; the main flow keeps its own count of
// what it has serviced, so neither side does a read-modify-write on a
// variable the other writes.
volatile sig_atomic_t sighup_caught = 0;
volatile sig_atomic_t sigint_caught = 0;
sig_atomic_t sighup_serviced = 0;
sig_atomic_t sigint_serviced = 0;

// Written only by the main flow.
volatile sig_atomic_t listening = 0;

// Created by the main thread, which is the one that listens.
pexor::common::WakeTimer wake_timer;

// Exists only to interrupt a blocking call.
void wake_handler(int) {}

bool install(int signo, void (*handler)(int), const sigset_t &mask) {
    if (!pexor::common::install_interrupting(signo, handler, mask)) {
        printf("Failed: sigaction %s\n", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

void signal_handler(int signo) {
    const int saved_errno = errno;
    if (signo == SIGHUP) {
        sighup_caught = sighup_caught + 1;
    } else if (signo == SIGINT) {
        sigint_caught = sigint_caught + 1;
        if (listening)
            wake_timer.arm();  // async-signal-safe
    }
    errno = saved_errno;
}

namespace pexor_client {

bool install_signal_handling() {
    sigset_t mask;
    if (sigemptyset(&mask) < 0) {
        printf("Failed: sigemptyset %s\n", strerror(errno));
        return false;
    }
    if (!install(SIGHUP, signal_handler, mask) || !install(SIGINT, signal_handler, mask))
        return false;
    if (!install(pexor_client::wake_signal(), wake_handler, mask))
        return false;
    // A reader of standard output that went away (`pexor-client | head`)
    // must not end the run with the session live: writes then fail with
    // EPIPE, which the client does not look at.
    if (!install(SIGPIPE, SIG_IGN, mask))
        return false;
    if (!wake_timer.create(pexor_client::wake_signal())) {
        printf("Failed: timer_create %s\n", strerror(errno));
        return false;
    }
    return true;
}

void set_listening(bool on) { listening = on ? 1 : 0; }

bool handle_pending_signals() {
    while (sighup_serviced != sighup_caught) {
        sighup_serviced = sighup_serviced + 1;
        CLIENT_REPORT(kLevelInfo, "signal_handler", "Caught SIGHUP signal");
    }
    while (sigint_serviced != sigint_caught) {
        // Stopped first, so no wake interrupts the UnsubscribeSocket call.
        wake_timer.disarm();
        sigint_serviced = sigint_serviced + 1;
        CLIENT_REPORT(kLevelInfo, "signal_handler", "Caught SIGINT signal");
        if (subscriber_handle) {
            SignalsHeld held;
            pexor_subscriber_disconnect(subscriber_handle);
        }
    }
    return sigint_serviced != 0;
}

}  // namespace pexor_client
