// Shared fixtures of the test suites: a private system bus per test binary,
// capture of the standard streams, subprocesses with timeouts and signals.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/syscall.h>

namespace pexor::test {

// True in a cross build, whose tests and the programs they start run under
// qemu-user (see tests/CMakeLists.txt).
#ifdef PEXOR_TEST_EMULATOR
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// System call numbers as /proc/PID/syscall shows them for this build's
// threads and programs: under qemu-user, the host's numbers.
#ifdef PEXOR_TEST_EMULATOR
inline constexpr long kSysWrite = PEXOR_TEST_HOST_SYS_write;
inline constexpr long kSysRecvfrom = PEXOR_TEST_HOST_SYS_recvfrom;
#else
inline constexpr long kSysWrite = SYS_write;
inline constexpr long kSysRecvfrom = SYS_recvfrom;
#endif

using namespace std::chrono_literals;

// The private bus of this test process: started by a GoogleTest global
// environment before the first test (tests/support/main.cpp), ended at exit.
// DBUS_SYSTEM_BUS_ADDRESS points at it for the whole process.
const std::string &bus_address();

// Start the private bus and export its address (empty result), or say why it
// could not be started. End it and remove its files. Called by main.cpp.
std::string start_private_bus();
void stop_private_bus();

// Point DBUS_SYSTEM_BUS_ADDRESS somewhere else for a scope (for example at a
// socket path where nothing listens), restoring it afterwards.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string &address);
    ~ScopedBusAddress();
    ScopedBusAddress(const ScopedBusAddress &) = delete;
    ScopedBusAddress &operator=(const ScopedBusAddress &) = delete;

private:
    std::string saved_;
    bool was_set_ = false;
};

// Capture what this process writes on fd 1 and fd 2 (stdio is flushed at
// start and stop). Nesting is not supported.
class StdCapture {
public:
    StdCapture();   // starts capturing
    ~StdCapture();  // stops if still capturing
    StdCapture(const StdCapture &) = delete;
    StdCapture &operator=(const StdCapture &) = delete;
    void stop();  // idempotent
    const std::string &out();  // stops, then returns standard output
    const std::string &err();  // stops, then returns standard error

private:
    int saved_out_ = -1, saved_err_ = -1, file_out_ = -1, file_err_ = -1;
    bool stopped_ = false;
    std::string out_, err_;
};

// Number of open descriptors of this process (from /proc/self/fd).
std::size_t open_fd_count();

// Write all bytes to fd (retrying short writes and EINTR). False on error.
bool write_all(int fd, const void *data, std::size_t size);
inline bool write_all(int fd, const std::string &bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// Length-prefix a payload: 4-byte big-endian length, then the bytes.
std::string frame(const std::string &payload);

struct ProcessResult {
    bool timed_out = false;   // killed with SIGKILL after the timeout
    bool exited = false;      // exited normally
    int exit_status = -1;     // when exited
    int term_signal = 0;      // when killed by a signal
    std::string out, err;
};

// A program run as a subprocess with captured stdout/stderr. Its standard
// input is /dev/null; it inherits no other descriptor and no ignored or
// blocked signal. It is killed when the thread that started it ends
// (PR_SET_PDEATHSIG), so start it from the test's own thread.
class Subprocess {
public:
    struct Options {
        // The defaults let callers write Subprocess({{"prog", "arg"}}) under -Wextra.
        std::vector<std::string> argv;                 // argv[0] is the program path (or a name found on PATH)
        std::map<std::string, std::string> env = {};   // added to (or replacing in) the environment
        std::string cwd = {};                          // empty: inherit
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
    // Close this end of the program's standard output, after taking what it
    // holds: the program's next write finds no reader.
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

// Paths of built programs and libraries (set by CMake).
std::string client_path();     // pexor-client
std::string sim_path();        // pexor-sim
std::string logger_dir();      // directory holding liblogger.so.0
std::string source_dir();      // the project's source tree
std::string data_dir();        // tests/data

}  // namespace pexor::test
