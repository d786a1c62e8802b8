// The wake mechanism of signals.hpp for a listener on a thread of its own
// that other threads ask to stop (the subscription runner, the Python reader).
// Whether the thread listens and the timer are kept under one lock, so a
// request that comes as the listener returns cannot arm the timer after the
// thread disarmed it; a wake signal then left pending would end the next
// listen at once. For threaded programs only: it needs the C++ runtime.
#pragma once

#include <pexor_subscriber.h>
#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "signals.hpp"

namespace pexor::common {

class ListenerWake {
public:
    // On the listening thread, before its first listen, with `signo` blocked
    // there. Without the timer a stop still ends the listen, unless it lands
    // in the window before the listener blocks.
    bool create(int signo) {
        signo_ = signo;
        return timer_.create(signo);
    }

    // On the listening thread: runs `listen`, with the wake signal open to
    // it for that time only, so it never cuts a bus call short. `listen`
    // checks the stop flags itself before it blocks.
    template <class Listen>
    void listen(Listen &&listen) {
        const sigset_t wake = signal_set(signo_);
        {
            std::lock_guard lock(mutex_);
            listening_ = true;
        }
        pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
        listen();
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
        std::lock_guard lock(mutex_);
        listening_ = false;
        timer_.disarm_and_drain();
    }

    // From another thread, after it set the flag `listen` checks: a listen
    // that starts later sees the flag before it blocks, one that runs now is
    // woken by the timer.
    void wake() {
        std::lock_guard lock(mutex_);
        if (listening_)
            timer_.arm();
    }

    // From the frame callback, on the listening thread: ends the
    // subscription at the service, and with it listening once the callback
    // returns. While frames come faster than they are read the listener
    // never waits in recv, so the wake signal ends nothing: a stop is seen
    // here, after every frame, instead. The wake signal is held and the
    // timer disarmed for the bus call: a wake landing in it would fail the
    // call (-EINTR) and leave the session at the service.
    void end_session_from_frame(pexor_subscriber *subscriber) {
        const SignalsHeld held(signal_set(signo_));
        {
            std::lock_guard lock(mutex_);
            timer_.disarm_and_drain();
        }
        (void)pexor_subscriber_disconnect(subscriber);
    }

private:
    std::mutex mutex_;
    bool listening_ = false;  // under mutex_
    WakeTimer timer_;
    int signo_ = 0;
};

}  // namespace pexor::common
