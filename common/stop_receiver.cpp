#include "stop_receiver.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "signals.hpp"

namespace pexor::common {

namespace {

// One per process and never freed: the receiver's thread waits for signals
// until the process ends, after the StopReceiver that started it is gone.
struct Shared {
    std::mutex mutex;  // the config and the count
    StopReceiver::Config config;
    unsigned stops = 0;
    unsigned acting = 0;  // actions under way, which ~StopReceiver waits for
    std::condition_variable acted;
    int pipe[2] = {-1, -1};
    std::atomic<bool> stopped{false};
};

Shared &shared() {
    static Shared *const one = new Shared;
    return *one;
}

// Nothing is called under the lock: a quit key on a thread that holds what
// before_exit needs must not wait for the receiver's thread, nor it for us.
void take_stop() {
    Shared &s = shared();
    std::unique_lock lock(s.mutex);
    const bool again = ++s.stops > 1;
    const StopReceiver::Config config = s.config;
    if (!again) {
        s.stopped.store(true);
        const char byte = 0;
        (void)!write(s.pipe[1], &byte, 1);
    }
    s.acting++;
    lock.unlock();
    const auto &call = again ? config.before_exit : config.action;
    if (call) {
        try {
            call();
        } catch (...) {
        }
    }
    lock.lock();
    s.acting--;
    s.acted.notify_all();
    lock.unlock();
    if (again) {
        const std::string line = config.again_line + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        _exit(config.again_status);
    }
}

[[noreturn]] void receive() {
    const sigset_t set = stop_signal_set();
    for (;;)
        if (sigwaitinfo(&set, nullptr) > 0)
            take_stop();
}

}  // namespace

bool StopReceiver::block_signals() {
    sigset_t blocked = stop_signal_set();
    sigaddset(&blocked, wake_signal());
    if (pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0)
        return false;
    return install_wake_handler() && signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

// An action under way may still use what the program is about to destroy.
StopReceiver::~StopReceiver() {
    Shared &s = shared();
    std::unique_lock lock(s.mutex);
    s.config.action = nullptr;
    s.config.before_exit = nullptr;
    s.acted.wait(lock, [&s] { return s.acting == 0; });
}

bool StopReceiver::start(Config config) {
    Shared &s = shared();
    {
        std::lock_guard lock(s.mutex);
        if (s.pipe[0] < 0 && pipe2(s.pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        s.config = std::move(config);
    }
    try {
        std::thread(receive).detach();
    } catch (...) {
        errno = EAGAIN;
        return false;
    }
    return true;
}

void StopReceiver::request_stop() { take_stop(); }

void StopReceiver::set_again_status(int status) {
    Shared &s = shared();
    std::lock_guard lock(s.mutex);
    s.config.again_status = status;
}

bool StopReceiver::stopped() const { return shared().stopped.load(); }

int StopReceiver::fd() const { return shared().pipe[0]; }

}  // namespace pexor::common
