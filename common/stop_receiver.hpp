// The stop receiver of every program but pexor-client (whose signal set-up
// is its own, fixed by its interface): SIGINT, SIGTERM and SIGHUP (a
// terminal or an ssh session that went away) are stops. They are blocked
// from the start of main in every thread, and taken by one thread of the
// receiver's own in sigwaitinfo, so that a stop never cuts a bus call short
// and its action may take locks and call anything.
//
// The first stop runs the program's action on that thread and makes fd()
// readable for a poll loop. A second one, while the first is being carried
// out (a service that does not answer the unsubscribe), exits at once with
// the program's one line and status, without waiting for anything.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace pexor::common {

class StopReceiver {
public:
    struct Config {
        std::string again_line{};  // the second stop's line, without the newline
        int again_status = 0;    // and the program's status then
        // The first stop, on the receiver's thread (or the one of
        // request_stop()). It must not block: the receiver takes the next
        // stop once it returns. Optional; what it throws ends there.
        std::function<void()> action{};
        // The second stop, before the line: puts back what the line needs
        // (a terminal, standard error). Optional.
        std::function<void()> before_exit{};
    };

    // First thing in main, before any thread: blocks the stops and the wake
    // signal in the calling thread, which every later thread inherits,
    // installs the wake signal's handler and ignores SIGPIPE (a reader that
    // went away is an error to handle, not an end). False with errno set.
    static bool block_signals();

    StopReceiver() = default;
    // Forgets the action; a later stop still counts, a second still exits.
    ~StopReceiver();
    StopReceiver(const StopReceiver &) = delete;
    StopReceiver &operator=(const StopReceiver &) = delete;

    // Starts taking stops. One receiver per program. False with errno set.
    bool start(Config config);

    // A stop the program asks for itself (a quit key), counted as a signal is.
    void request_stop();

    // The status a second stop exits with from now on.
    void set_again_status(int status);

    bool stopped() const;
    // Readable from the first stop on; -1 before start().
    int fd() const;
};

}  // namespace pexor::common
