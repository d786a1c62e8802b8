// pexor-top: a live view of one channel's detections in the terminal.
//
// The main thread owns the terminal: keys, resizes and a redraw a few times
// a second. The session thread owns the subscriber. The library's own lines
// (on fds 1 and 2) are caught in a pipe and shown on the bottom line, so that
// they cannot scribble over the screen.
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "session.hpp"
#include "view.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "standard_descriptors.hpp"

using namespace pexor::top;
using pexor::common::Parsed;

namespace {

constexpr const char *kProgram = "pexor-top";
constexpr auto kRedrawPeriod = std::chrono::milliseconds(250);
// How soon the loop looks again while a request is pending, to leave as
// soon as the session has finished.
constexpr auto kPendingCheck = std::chrono::milliseconds(50);

struct Options {
    int32_t channel = 0;
    bool empty_hits = false;
};

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    CommandLine line{.program = kProgram,
                     .synopsis = "[-c CHANNEL] [-e]\n"
                                 "Live view of the detection service's scenes on one input channel.\n",
                     .options = {
                         {.letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
                          .take = channel(&o->channel), .refused = "invalid channel"},
                         {.letter = 'e', .help = "ask for empty hits (frames without detections) too",
                          .take = flag(&o->empty_hits)},
                     },
                     .epilogue = "Keys: q or Ctrl-C quit (ending the subscription; pressed again, at once),\n"
                                 "p pause the picture, e toggle empty hits. SIGHUP and SIGTERM quit as q does.\n"};
    return parse_command_line(line, argc, argv);
}

volatile sig_atomic_t stop_signals = 0;  // how many came
int signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    stop_signals = stop_signals + 1;
    const char byte = 0;
    (void)!write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void on_wake_signal(int) {}

void drain(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Keeps the last complete line that came through the pipe, with the time it
// came, so that an old complaint is not taken for a new one.
class LineCatcher {
public:
    void read_from(int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            partial_.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = partial_.find('\n')) != std::string::npos) {
                if (newline > 0)
                    last_ = clock_time() + " " + partial_.substr(0, newline);
                partial_.erase(0, newline + 1);
            }
            if (partial_.size() > 4096)
                partial_.clear();
        }
    }
    const std::string &last() const { return last_; }

private:
    static std::string clock_time() {
        char text[16] = "";
        const time_t now = time(nullptr);
        tm local{};
        if (localtime_r(&now, &local))
            strftime(text, sizeof text, "%H:%M:%S", &local);
        return text;
    }
    std::string partial_, last_;
};

// The terminal for curses, and fds 1 and 2 turned into a pipe while the
// screen is up; everything is put back by restore().
class Terminal {
public:
    bool open(std::string *why) {
        saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_out_ < 0 || saved_err_ < 0) {
            *why = strerror(errno);
            return false;
        }
        out_ = fdopen(fcntl(saved_out_, F_DUPFD_CLOEXEC, 3), "w");
        in_ = isatty(STDIN_FILENO) ? stdin : fopen("/dev/tty", "re");
        if (!out_ || !in_) {
            *why = "no terminal to read keys from";
            return false;
        }
        const std::string type = getenv("TERM") ? getenv("TERM") : "";
        // The view is drawn by moving the cursor: a terminal that cannot
        // (TERM=dumb, an editor's shell buffer) would get every screen as
        // one long run of text. Refused before curses writes anything.
        if (!can_address_cursor(fileno(out_))) {
            *why = "the terminal type '" + type +
                   "' cannot move the cursor, which the view needs; set TERM to the terminal's type "
                   "(to follow the detections as lines, use pexor-dump)";
            return false;
        }
        screen_ = newterm(nullptr, out_, in_);
        if (!screen_) {
            *why = "cannot use the terminal type '" + type + "'";
            return false;
        }
        cbreak();
        noecho();
        nonl();
        curs_set(0);
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        init_colours();

        if (pipe2(lines_, O_CLOEXEC) != 0) {
            *why = strerror(errno);
            return false;
        }
        fcntl(lines_[0], F_SETFL, O_NONBLOCK);
        fflush(stdout);
        fflush(stderr);
        // Line-buffered, so that each of the library's lines arrives whole.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        dup2(lines_[1], STDOUT_FILENO);
        dup2(lines_[1], STDERR_FILENO);
        redirected_ = true;
        return true;
    }

    void restore() {
        if (screen_) {
            endwin();
            delscreen(screen_);
            screen_ = nullptr;
        }
        if (redirected_) {
            fflush(stdout);
            fflush(stderr);
            dup2(saved_out_, STDOUT_FILENO);
            dup2(saved_err_, STDERR_FILENO);
            redirected_ = false;
        }
    }

    ~Terminal() {
        restore();
        if (out_)
            fclose(out_);
        if (in_ && in_ != stdin)
            fclose(in_);
        for (int fd : {saved_out_, saved_err_, lines_[0], lines_[1]})
            if (fd >= 0)
                close(fd);
    }

    int input_fd() const { return fileno(in_); }
    int lines_fd() const { return lines_[0]; }

private:
    int saved_out_ = -1, saved_err_ = -1;
    FILE *out_ = nullptr, *in_ = nullptr;
    SCREEN *screen_ = nullptr;
    int lines_[2] = {-1, -1};
    bool redirected_ = false;
};

int run(const Options &options) {
    if (!isatty(STDOUT_FILENO)) {
        fprintf(stderr, "%s: standard output is not a terminal; to record the detections, use pexor-dump\n",
                kProgram);
        return 1;
    }
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "%s: %s\n", kProgram, strerror(errno));
        return 1;
    }
    // Installed before curses starts, so that curses leaves them to us.
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        if (!pexor::common::install_interrupting(signo, on_stop_signal)) {
            fprintf(stderr, "%s: cannot install a signal handler: %s\n", kProgram, strerror(errno));
            return 1;
        }
    if (!pexor::common::install_interrupting(Session::kWakeSignal, on_wake_signal)) {
        fprintf(stderr, "%s: cannot install a signal handler: %s\n", kProgram, strerror(errno));
        return 1;
    }

    Terminal terminal;
    std::string why;
    if (!terminal.open(&why)) {
        terminal.restore();
        fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
        return 1;
    }

    // The session thread starts with every asynchronous signal blocked: they
    // are for the main thread (curses' own handlers for a resize or a
    // suspension included), and the wake signal only for its wait.
    sigset_t all, previous;
    sigemptyset(&all);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT, Session::kWakeSignal})
        sigaddset(&all, signo);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    Session session(options.channel, options.empty_hits);
    session.start();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, Session::kWakeSignal);
    sigset_t main_mask = previous;
    sigaddset(&main_mask, Session::kWakeSignal);
    pthread_sigmask(SIG_SETMASK, &main_mask, nullptr);

    ViewState view;
    LineCatcher library_lines;
    int quit_keys = 0;
    auto next_draw = Clock::now();
    while (!session.finished()) {
        for (int key; (key = getch()) != ERR;) {
            if (key == 'q' || key == 'Q') {
                quit_keys++;
            } else if (key == 'p' || key == 'P') {
                view.paused = !view.paused;
                if (view.paused)
                    view.frozen = session.snapshot(Clock::now()).latest;
            } else if ((key == 'e' || key == 'E') && quit_keys == 0 && stop_signals == 0) {
                session.toggle_empty_hits();
            }
            next_draw = Clock::now();  // KEY_RESIZE included: curses has the new size
        }
        const int quits = quit_keys + stop_signals;
        if (quits >= 2) {
            // The service keeps the unsubscribe (or another call) waiting:
            // asked twice, we leave without it.
            terminal.restore();
            fprintf(stderr, "%s: quit again: exiting at once, without unsubscribing\n", kProgram);
            fflush(stderr);
            _exit(0);
        }
        if (quits > 0)
            session.request_quit();

        const auto now = Clock::now();
        if (now >= next_draw) {
            library_lines.read_from(terminal.lines_fd());
            view.library_line = library_lines.last();
            draw(session.snapshot(now), view, now);
            next_draw = now + kRedrawPeriod;
        }
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next_draw - Clock::now());
        if (session.request_pending())
            timeout = std::min<std::chrono::milliseconds>(timeout, kPendingCheck);
        pollfd fds[] = {{terminal.input_fd(), POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
        poll(fds, 2, static_cast<int>(std::max<long>(0, timeout.count())));
        drain(signal_pipe[0]);
    }
    session.join();
    terminal.restore();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    pexor::common::fill_closed_standard_descriptors();
    setlocale(LC_ALL, "");
    return pexor::common::parse_and_run(argc, argv, parse_argv, run);
}
