// Signals and the GIL: what a call into the library needs around it so that
// neither Python's signal handling nor its lock gets in the way.
#pragma once

#include <Python.h>
#include <signal.h>

#include "signals.hpp"

namespace pexor::python {

// The wake signal (WAKE_SIGNAL) is every program's, common/signals.hpp's
// wake_signal(); its empty handler, without SA_RESTART, so that the
// reader's recv returns, is installed once, on the first read.
using pexor::common::wake_signal;
void install_wake_handler_once();

// The asynchronous signals, held on the calling thread for the length of a
// bus call: a Ctrl-C would otherwise cut the call short (EINTR) and, say,
// leave the subscription open at the service. Python's handler runs when
// the hold ends, and the caller then checks.
class SignalsHeld : public pexor::common::SignalsHeld {
public:
    SignalsHeld()
        : pexor::common::SignalsHeld(pexor::common::signal_set(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1,
                                                                SIGUSR2, SIGCHLD, SIGPIPE)) {}
};

bool interpreter_finalizing();

// Releases the GIL unless the interpreter is being torn down, when other
// threads may no longer take it back.
class MaybeRelease {
public:
    MaybeRelease();
    ~MaybeRelease();
    MaybeRelease(const MaybeRelease &) = delete;
    MaybeRelease &operator=(const MaybeRelease &) = delete;

private:
    PyThreadState *state_ = nullptr;
};

}  // namespace pexor::python
