// Shared pieces of pexor-client: the callbacks' user data, the program-wide
// subscriber handle, the report helper and the signal plumbing.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "logger.h"
#include "pexor_subscriber.h"
#include "signals.hpp"

// The user data of both library callbacks; settings are copied in once.
struct client_context {
    int32_t format;  // 0 normalized, 1 pixels, -1 unusable -o value
    int32_t width;   // -1: no pixel size
    int32_t height;  // -1: no pixel size
    FILE *file;      // output file with -t; closed and cleared at teardown
};

// Written by create and close; read when a SIGINT is serviced.
extern pexor_subscriber *subscriber_handle;

void get_detections_callback(pexor_detections **detections, pexor_subscriber *subscriber,
                             void *user_data);
void teardown_callback(void *user_data);
void signal_handler(int signo);

namespace pexor_client {

// The whole run of pexor-client, from the signal set-up to the logger's
// close; main's return value.
int run(int argc, char **argv);

inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelError = -2;

// logger_reporter as a printf-checked pointer, so formats and arguments are
// verified at compile time.
typedef int (*checked_report_fn)(int level, const char *file, const char *function, int line,
                                 const char *format, ...) __attribute__((format(printf, 5, 6)));
inline checked_report_fn reporter() { return logger_reporter; }

// Installs the handlers for SIGHUP and SIGINT and the wake-up timer that
// closes the race with the library's blocking read, and ignores SIGPIPE. False (after printing
// the failure) when the set-up fails.
bool install_signal_handling();

// Runs the work of the signals caught so far: their reports and, for SIGINT,
// the end of the subscription. Called only from the main flow at points
// where the bus, the allocator, stdio and the logger may be used. True once
// a SIGINT has been serviced.
bool handle_pending_signals();

// The wake timer's signal: the one every program shares (common/signals.hpp).
inline int wake_signal() { return pexor::common::wake_signal(); }

// Holds SIGHUP, SIGINT and the wake signal back for a scope around a bus
// call: a signal landing while sd-bus waits for the reply fails the call
// with -EINTR, and the service may then hold a session the client never
// learnt of or never ends. Held signals arrive when the scope ends and are
// serviced at the next safe point.
class SignalsHeld : public pexor::common::SignalsHeld {
public:
    SignalsHeld() : pexor::common::SignalsHeld(pexor::common::signal_set(SIGHUP, SIGINT, wake_signal())) {}
};

// Brackets pexor_subscriber_event_listener(): while it runs, a SIGINT also
// starts the wake-up timer.
void set_listening(bool listening);

}  // namespace pexor_client

// A report is made only when logger_level admits its level; the arguments
// (class names, pixel values) are evaluated only then. Error reports are
// followed by a backtrace when logger_backtrace asks for one.
#define CLIENT_REPORT(level, function, ...)                                                  \
    do {                                                                                     \
        if (logger_level >= (level)) {                                                       \
            pexor_client::reporter()((level), logger_strip(__FILE__), (function), __LINE__, \
                                     __VA_ARGS__);                                           \
            if ((level) == pexor_client::kLevelError && logger_backtrace >= 1)               \
                logger_backtrace_stderr();                                                   \
        }                                                                                    \
    } while (0)
