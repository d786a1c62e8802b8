// Signal handlers for the tools that stay subscribed. A stop or wake signal
// must end a read or recv that is waiting, so that the main flow sees it:
// the handler is installed without SA_RESTART.
#pragma once

#include <signal.h>

namespace pexor::tools {

inline bool install_interrupting(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    return sigaction(signo, &action, nullptr) == 0;
}

}  // namespace pexor::tools
