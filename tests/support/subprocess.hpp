// A program run as a subprocess of a test, with its output captured, waits
// that time out, and real signals. Target programs of a cross build run
// under the emulator (emulator.hpp) without the caller doing anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexor::test {

using namespace std::chrono_literals;

struct ProcessResult {
    bool timed_out = false;   // killed with SIGKILL after the timeout
    bool exited = false;      // exited normally
    int exit_status = -1;     // when exited
    int term_signal = 0;      // when killed by a signal
    std::string out, err;
};

// Its standard input is /dev/null; it inherits no other descriptor and no
// ignored or blocked signal. It is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), so start it from the test's own thread.
class Subprocess {
public:
    struct Options {
        // The defaults let callers write Subprocess({{"prog", "arg"}}) under -Wextra.
        std::vector<std::string> argv;                 // argv[0] is the program path (or a name found on PATH)
        std::map<std::string, std::string> env = {};   // added to (or replacing in) the environment
        std::string cwd = {};                          // empty: inherit
        std::vector<int> closed = {};                  // of descriptors 0, 1, 2: closed at the start
        // Set: the program runs as this user and group (with no supplementary
        // groups but this one), as a service manager would start it.
        std::optional<std::pair<uid_t, gid_t>> run_as = {};
    };
    explicit Subprocess(Options options);  // starts the process; aborts the test binary if fork fails
    ~Subprocess();                         // kills (SIGKILL) and reaps if still running
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;

    int pid() const { return pid_; }
    // Wait until `text` has appeared in stdout (or stderr), or the process
    // ended, or the timeout passed. True if the text appeared.
    bool wait_for_stdout(const std::string &text, std::chrono::milliseconds timeout = 10s);
    bool wait_for_stderr(const std::string &text, std::chrono::milliseconds timeout = 10s);
    void send_signal(int signo);
    // Take what the program wrote so far and close the reading end of its
    // standard output, as a reader that goes away does; later writes of the
    // program to it fail with EPIPE (or raise SIGPIPE).
    void close_stdout();
    // Wait for the end (SIGKILL after the timeout) and collect everything.
    ProcessResult wait(std::chrono::milliseconds timeout = 20s);
    // Output collected so far.
    std::string out_so_far();
    std::string err_so_far();

private:
    void pump(std::chrono::milliseconds max_wait);
    bool wait_for_text(const std::string &text, bool on_stdout, std::chrono::milliseconds timeout);
    int pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    int pid_fd_ = -1;  // readable once the process has ended
    std::string out_, err_;
    bool reaped_ = false;
    int wait_status_ = 0;
    bool timed_out_ = false;
};

}  // namespace pexor::test
