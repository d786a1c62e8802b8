// pexor-top: a live view of one channel's detections in the terminal.
//
// The main thread owns the terminal: keys, resizes and a redraw a few times
// a second. The runner's thread owns the subscriber. The library's own lines
// (on fds 1 and 2) are caught in a pipe and shown on the bottom line, so that
// they cannot scribble over the screen.
#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "session.hpp"
#include "view.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "stop_receiver.hpp"
#include "standard_descriptors.hpp"
#include "zones_option.hpp"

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
    std::optional<pexor::events::Config> zones;
};

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    CommandLine line{.program = kProgram,
                     .synopsis = "[-c CHANNEL] [-e] [--zones FILE]\n"
                                 "Live view of the detection service's scenes on one input channel.\n",
                     .options = {
                         {.letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
                          .take = channel(&o->channel), .refused = "invalid channel"},
                         {.letter = 'e', .help = "ask for empty hits (frames without detections) too",
                          .take = flag(&o->empty_hits)},
                         {.name = "zones", .value = "FILE",
                          .help = "draw the zones and lines of FILE, show their\n"
                                  "occupancy and counts (empty hits always on)",
                          .take = pexor::tools::zones_file(kProgram, &o->zones), .says_why = true},
                     },
                     .epilogue = "Keys: q or Ctrl-C quit (ending the subscription; pressed again, at once),\n"
                                 "p pause the picture, e toggle empty hits (not with --zones). SIGHUP and\n"
                                 "SIGTERM quit as q does.\n",
                     .column = 16};
    return parse_command_line(line, argc, argv);
}

void drain(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

int signals_errno = 0;  // why the stops could not be blocked at the start of main, if they could not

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
    if (signals_errno != 0) {
        fprintf(stderr, "%s: cannot install a signal handler: %s\n", kProgram, strerror(signals_errno));
        return 1;
    }

    Terminal terminal;
    std::string why;
    if (!terminal.open(&why)) {
        terminal.restore();
        fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
        return 1;
    }

    // The screen is the main thread's; a second stop on the receiver's
    // thread puts the terminal back first, between two of its turns.
    std::recursive_mutex screen;
    Session session(options.channel, options.empty_hits, options.zones);
    pexor::common::StopReceiver stops;
    // The receiver's and the session's threads start with curses' signals
    // blocked too: a resize or a suspension is for the main thread.
    const sigset_t curses_signals = pexor::common::signal_set(SIGWINCH, SIGTSTP, SIGCONT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &curses_signals, &previous);
    const bool started =
        stops.start({"pexor-top: quit again: exiting at once, without unsubscribing", 0,
                     [&session] { session.request_quit(); },
                     [&terminal, &screen] {
                         std::lock_guard lock(screen);
                         terminal.restore();
                     }}) &&
        session.start();
    const int start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        std::lock_guard lock(screen);
        terminal.restore();
        fprintf(stderr, "%s: cannot install a signal handler: %s\n", kProgram, strerror(start_errno));
        return 1;
    }

    ViewState view;
    LineCatcher library_lines;
    auto next_draw = Clock::now();
    std::unique_lock turn(screen);
    while (!session.finished()) {
        for (int key; (key = getch()) != ERR;) {
            if (key == 'q' || key == 'Q') {
                stops.request_stop();
            } else if (key == 'p' || key == 'P') {
                view.paused = !view.paused;
                if (view.paused)
                    view.frozen = session.snapshot(Clock::now()).latest;
            } else if ((key == 'e' || key == 'E') && !stops.stopped()) {
                session.toggle_empty_hits();
            }
            next_draw = Clock::now();  // KEY_RESIZE included: curses has the new size
        }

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
        pollfd fds[] = {{terminal.input_fd(), POLLIN, 0}, {stops.fd(), POLLIN, 0}};
        turn.unlock();
        poll(fds, 2, static_cast<int>(std::max<long>(0, timeout.count())));
        turn.lock();
        drain(stops.fd());
    }
    turn.unlock();
    session.join();
    // Under the lock: a second stop meanwhile puts the terminal back on the
    // receiver's thread, and curses' screen is freed once.
    turn.lock();
    terminal.restore();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;
    pexor::common::fill_closed_standard_descriptors();
    setlocale(LC_ALL, "");
    return pexor::common::parse_and_run(argc, argv, parse_argv, run);
}
