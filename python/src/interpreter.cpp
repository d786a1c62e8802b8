#include "interpreter.hpp"

#include <unistd.h>

#include <mutex>

namespace pexor::python {

void install_wake_handler_once() {
    static std::once_flag once;
    std::call_once(once, [] { (void)pexor::common::install_wake_handler(); });
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

MaybeRelease::MaybeRelease() {
    if (!interpreter_finalizing() && PyGILState_Check())
        state_ = PyEval_SaveThread();
}

MaybeRelease::~MaybeRelease() {
    if (!state_)
        return;
    // A thread that asks for the GIL once the interpreter is being torn
    // down is ended with pthread_exit, whose unwinding would pass this
    // noexcept destructor: std::terminate, and the exit status lost. It
    // waits here for the process to end instead. (The sessions were ended
    // before, by close_all_at_exit.)
    while (interpreter_finalizing())
        pause();
    PyEval_RestoreThread(state_);
}

}  // namespace pexor::python
