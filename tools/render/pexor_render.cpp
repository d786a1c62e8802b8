// pexor-render: a contact sheet of a capture, as SVG or as HTML with the SVG
// inline.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "options.hpp"
#include "sheet.hpp"
#include "standard_descriptors.hpp"
#include "zones_option.hpp"

namespace {

using pexor::common::Parsed;
using pexor::render::Layout;

constexpr const char *kProgram = "pexor-render";

struct Options {
    std::string capture;
    std::string output;
    bool html = false;
    bool ignore_torn_end = false;
    uint64_t every = 1;
    bool every_given = false;
    uint64_t first = 1, last = UINT64_MAX;  // 1-based, inclusive
    std::optional<pexor::events::Config> zones;
};

bool parse_range(const std::string &text, uint64_t *first, uint64_t *last) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos)
        return pexor::common::parse_count(text.c_str(), first) && (*last = *first, true);
    if (!pexor::common::parse_count(text.substr(0, dash).c_str(), first))
        return false;
    const std::string rest = text.substr(dash + 1);
    if (rest.empty()) {
        *last = UINT64_MAX;
        return true;
    }
    return pexor::common::parse_count(rest.c_str(), last) && *first <= *last;
}

// The size is compared first, because the subtraction would wrap for a name shorter than the
// suffix. Case counts: "a.HTML" does not match ".html".
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    std::string format;
    CommandLine line{
        .program = kProgram,
        .synopsis = "CAPTURE -o OUT.svg|OUT.html [--every N] [--frames A-B] [--zones FILE]\n"
                    "Draw a capture (as written by pexor-dump) as a contact sheet: one panel per frame\n"
                    "with its boxes, then the count per class over the capture. CAPTURE - reads\n"
                    "standard input.\n",
        .options = {
            {.name = "output", .letter = 'o', .value = "FILE",
             .help = "write SVG, or HTML with the SVG inline when FILE ends in .html;\n- writes standard output",
             .take = text_value(&o->output)},
            {.name = "format", .value = "svg|html",
             .help = "the output's format, whatever its name (default: from the\nname; svg for -)",
             .take = choice(&format, {"svg", "html"}), .expected = "svg or html"},
            {.name = "every", .value = "N", .help = "a panel for every N-th frame only (default 1)",
             .take = [o](const char *n) { return o->every_given = true, count(&o->every)(n); }},
            {.name = "frames", .value = "A-B",
             .help = "panels for frames A to B only, counted from 1 (A- : to the end)",
             .take = [o](const char *range) { return parse_range(range, &o->first, &o->last); },
             .expected = "want A-B, counted from 1"},
            {.name = "ignore-torn-end",
             .help = "draw the frames before a torn final line (one without its\n"
                     "newline that does not read) instead of refusing the capture",
             .take = flag(&o->ignore_torn_end)},
            {.name = "zones", .value = "FILE",
             .help = "draw the zones and lines of FILE on every panel and list the\n"
                     "capture's events under the sheet",
             .take = pexor::tools::zones_file(kProgram, &o->zones), .says_why = true},
        },
        .epilogue = "SIGINT, SIGTERM or SIGHUP remove the unfinished sheet and end the program by the\n"
                    "signal; one the caller ignores (nohup ignores SIGHUP) stays ignored.\n",
        .takes_operands = true};
    const Parsed parsed = parse_command_line(line, argc, argv);
    if (parsed != Parsed::kRun)
        return parsed;
    if (argc - optind != 1 || o->output.empty()) {
        print_usage(line, stderr);
        return Parsed::kBadUsage;
    }
    o->capture = argv[optind];
    if (!format.empty() || o->output == "-") {
        o->html = format == "html";
    } else if (ends_with(o->output, ".html")) {
        o->html = true;
    } else if (!ends_with(o->output, ".svg")) {
        fprintf(stderr, "%s: the output's name must end in .svg or .html (or give --format): '%s'\n", kProgram,
                o->output.c_str());
        return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

// "shots/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string base_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take part of the bytes, as on a pipe, so the loop goes on from where it stopped; a
// call interrupted by a signal is repeated. On failure errno is still that of write, for the
// caller's message.
bool write_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The temporary file's name while one exists, for the signal handler.
char g_temporary[4096];

// Uses only calls allowed in a signal handler, and reads a plain array because a std::string could
// be caught half changed. The signal is blocked while its handler runs, so the raised one waits
// until the return and then ends the program by the default action. The caller thus sees a death
// by signal, not an exit code.
void remove_temporary_and_die(int signo) {
    if (g_temporary[0] != '\0')
        unlink(g_temporary);
    signal(signo, SIG_DFL);
    raise(signo);
}

// The sheet is written to a new file beside the target and renamed over it,
// so that a failed or interrupted run leaves no half-written picture under
// the asked-for name. The name is random and the file created exclusively
// (a name planted in a directory others may write is never followed or
// reused). Otherwise the output goes as cp and sort -o would write it:
// - a new file's mode is what the umask leaves of 0666; a file that is there
//   keeps its mode (and, where we may set it, its owner and group);
// - a file there that we may not write is refused ("Permission denied"),
//   though the directory would let us rename over it;
// - a file we may write in a directory that takes no new file is written
//   in place, with no temporary file beside it;
// - the temporary name is cut to fit the directory's longest name, so any
//   name that can be written at all can be written this way.
class Output {
public:
    explicit Output(const std::string &path) : path_(path) {}
    // Covers the early returns in run: unless commit succeeded, the temporary file is removed
    // here.
    ~Output() { discard(); }
    // A copy would close the same descriptor and unlink the same file a second time.
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool open() {
        if (path_ == "-") {
            fd_ = STDOUT_FILENO;
            return true;
        }
        // A device or FIFO (/dev/stdout, a named pipe) is written as it is:
        // renaming over it would replace it.
        struct stat st {};
        const bool exists = stat(path_.c_str(), &st) == 0;
        if (!exists && errno != ENOENT)
            return false;  // a name too long, a directory we may not search: nothing to write to
        if (exists && !S_ISREG(st.st_mode)) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            direct_ = fd_ >= 0;
            return direct_;
        }
        // The kernel's own answer to whether we may write it, root's included.
        int in_place = -1;
        if (exists && (in_place = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)) < 0)
            return false;
        if (create_temporary(exists ? &st : nullptr)) {
            if (in_place >= 0)
                close(in_place);
            return true;
        }
        const int error = errno;
        if (in_place >= 0 && error == EACCES && ftruncate(in_place, 0) == 0) {
            fd_ = in_place;
            direct_ = true;
            return true;
        }
        if (in_place >= 0)
            close(in_place);
        errno = error;
        return false;
    }

    bool write(const std::string &bytes) { return write_all(fd_, bytes); }

    // Must follow the last write. False leaves errno set, and a temporary file is then still on
    // record for discard to remove.
    bool commit() {
        if (direct_) {
            // Cleared before the close, so that discard does not close the same number again, even
            // if this close fails.
            direct_ = false;
            return close(fd_) == 0;
        }
        if (temporary_.empty())
            return true;
        // The close comes first because some file systems report a failed write only then; in that
        // case the rename is skipped and an older sheet under the asked-for name stays as it was.
        const bool done = close(fd_) == 0 && rename(temporary_.c_str(), path_.c_str()) == 0;
        const int error = errno;
        // The descriptor is given up even when close failed, so discard goes straight to
        // unlinking.
        fd_ = -1;
        if (done)
            forget();
        errno = error;
        return done;
    }

private:
    // The hidden file beside the target, with the mode (and owner) of
    // `existing` when there is one.
    bool create_temporary(const struct stat *existing) {
        const std::size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
        const long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
        constexpr std::size_t kRandom = 10;
        const std::size_t room = static_cast<std::size_t>(name_max > 0 ? name_max : NAME_MAX) - kRandom - 2;
        const std::string stem = dir + "." + base_name(path_).substr(0, room) + ".";
        if (stem.size() + kRandom >= sizeof g_temporary) {
            errno = ENAMETOOLONG;
            return false;
        }
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0; attempt < 100; attempt++) {
            unsigned char random[kRandom];
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return false;
            std::string name = stem;
            for (unsigned char r : random)
                name += kLetters[r % (sizeof kLetters - 1)];
            // Blocked while the name is stored, so that a signal never finds
            // a file without its name.
            sigset_t all, old;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, &old);
            fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temporary_ = name;
                memcpy(g_temporary, name.c_str(), name.size() + 1);
            }
            const int error = errno;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            if (fd_ >= 0) {
                if (existing) {
                    // Owner first: a change of owner may clear the mode's
                    // set-id bits, which are not carried over anyway.
                    (void)!fchown(fd_, existing->st_uid, existing->st_gid);
                    (void)!fchmod(fd_, existing->st_mode & 0777);
                }
                return true;
            }
            if (error != EEXIST) {
                errno = error;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    // Call it once the name is gone from the directory. Signals are blocked so that the handler
    // does not run between the two changes.
    void forget() {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        g_temporary[0] = '\0';
        temporary_.clear();
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

    // Does nothing after a successful commit or on a second call, since both marks are cleared by
    // then.
    void discard() {
        if (direct_)
            close(fd_);
        direct_ = false;
        if (temporary_.empty())
            return;
        const int error = errno;
        if (fd_ >= 0)
            close(fd_);
        unlink(temporary_.c_str());
        forget();
        errno = error;
    }

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    bool direct_ = false;  // fd_ is the output itself
};

// A descriptor this program opened, closed with it.
struct Descriptor {
    int fd = -1;
    // Descriptors 0 to 2 stay open for the rest of the program; -1, meaning none, fails the same
    // test.
    ~Descriptor() {
        if (fd > STDERR_FILENO)
            close(fd);
    }
};

// Standard input that cannot seek is kept for the second pass as the first
// pass read it, written again by the capture's writer (which reads back to
// the same frames) into an unnamed file.
int open_spool() {
    const char *dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::string where = dir && *dir ? dir : "/tmp";
    // O_TMPFILE makes a file without a name, and O_EXCL keeps it from being given one later. Not
    // every kernel and file system supports this, hence the second way below.
    int fd = open(where.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = where + "/pexor-render.XXXXXX";
        // mkostemp writes the chosen name over the X's, so it needs the string's own buffer. The
        // name is unlinked at once; the data lasts until the descriptor is closed.
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    return fd;
}

// On a terminal, a line on standard error that says how far a long run has
// come: shown once the run has taken half a second, redrawn five times a
// second and at each new step, and wiped before anything else is written
// there or the run ends.
class Progress {
public:
    Progress() : on_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // `total` 0: not known yet.
    void frames(const char *what, uint64_t done, uint64_t total = 0) {
        if (!on_ || done % 1024 != 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        // A new step shows at once.
        if (now - start_ < std::chrono::milliseconds(500) || (now < next_ && what == what_))
            return;
        next_ = now + std::chrono::milliseconds(200);
        what_ = what;
        char text[160];
        int n;
        if (total != 0)
            n = snprintf(text, sizeof text, "\r%s: %s: %llu of %llu frames (%llu%%)", kProgram, what,
                         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                         static_cast<unsigned long long>(done * 100 / total));
        else
            n = snprintf(text, sizeof text, "\r%s: %s: %llu frames", kProgram, what,
                         static_cast<unsigned long long>(done));
        if (n <= 0)
            return;
        std::string line(text, static_cast<std::size_t>(n));
        // Spaces over what a longer line before left.
        const std::size_t shown = line.size() - 1;
        if (shown < width_)
            line.append(width_ - shown, ' ');
        width_ = std::max(width_, shown);
        (void)write_all(STDERR_FILENO, line);
    }

    void clear() {
        if (width_ == 0)
            return;
        (void)write_all(STDERR_FILENO, "\r" + std::string(width_, ' ') + "\r");
        width_ = 0;
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point start_, next_{};
    const char *what_ = nullptr;  // the step shown last
    std::size_t width_ = 0;  // of the line shown, 0 when none is
};

int run(const Options &o) {
    const char *name = o.capture == "-" ? "standard input" : o.capture.c_str();
    std::string reason;
    Descriptor input;
    input.fd = pexor::capture::open_capture(o.capture, &reason);
    if (input.fd < 0) {
        pexor::capture::report(kProgram, o.capture, {0, reason});
        return 1;
    }
    const bool seekable = lseek(input.fd, 0, SEEK_CUR) >= 0;
    Descriptor spool;
    if (!seekable && (spool.fd = open_spool()) < 0) {
        fprintf(stderr, "%s: cannot keep standard input for a second pass: %s\n", kProgram, strerror(errno));
        return 1;
    }

    // First pass: check every line and count; only the tally is kept, and
    // with --zones the first events of the whole capture and how many more.
    Progress progress;
    pexor::render::Tally tally;
    std::optional<pexor::events::Engine> engine;
    if (o.zones)
        engine.emplace(*o.zones);
    std::vector<std::string> event_lines;
    uint64_t more_events = 0;
    auto list = [&event_lines, &more_events](std::span<const pexor::events::Event> happened) {
        for (const pexor::events::Event &event : happened) {
            if (event_lines.size() < pexor::render::kEventLines)
                event_lines.push_back(pexor::render::event_line(event));
            else
                more_events++;
        }
    };
    pexor::capture::Frame frame;
    std::size_t torn_end = 0;
    {
        pexor::capture::LineReader reader(input.fd, {o.ignore_torn_end});
        std::string line;
        while (reader.next(&frame)) {
            tally.add(frame);
            if (engine)
                list(engine->feed(frame));
            progress.frames("reading", tally.frames());
            if (spool.fd >= 0) {
                line.clear();
                pexor::capture::append_line(line, frame);
                if (!write_all(spool.fd, line)) {
                    progress.clear();
                    fprintf(stderr, "%s: cannot keep standard input for a second pass: %s\n", kProgram,
                            strerror(errno));
                    return 1;
                }
            }
        }
        progress.clear();
        if (reader.failed()) {
            pexor::capture::report(kProgram, o.capture, reader.error());
            return 1;
        }
        torn_end = reader.torn_end();
        if (engine)
            list(engine->finish());
    }
    if (torn_end != 0)
        fprintf(stderr, "%s: %s:%zu: the final line is torn (no newline); the sheet ends before it\n", kProgram,
                name, torn_end);

    pexor::render::SheetOptions options;
    options.title = o.capture == "-" ? "standard input" : base_name(o.capture);
    options.inline_in_html = o.html;
    options.first = o.first;
    options.last = o.last;
    options.every = o.every;
    if (engine) {
        options.zones = &engine->config();
        options.list_events = true;
        options.events = std::move(event_lines);
        options.more_events = more_events;
    }
    std::optional<pexor::render::Sheet> sheet(std::in_place, options, tally);
    if (sheet->panels() == 0 && tally.frames() != 0) {
        fprintf(stderr, "%s: no frame in the range asked for; %s has %llu\n", kProgram, name,
                static_cast<unsigned long long>(tally.frames()));
        return 1;
    }
    if (sheet->panels() > sheet->max_panels()) {
        // A sheet taller than rsvg-convert draws would fail at the README's
        // next step: fewer panels, said on the way, or, where --every was
        // asked for, a refusal that names the step that fits.
        const unsigned long long asked = sheet->panels(), most = sheet->max_panels();
        const uint64_t span = std::min(o.last, tally.frames()) - o.first;
        const unsigned long long fits = span / most + 1;
        if (o.every_given) {
            fprintf(stderr,
                    "%s: --every %llu gives %llu panels, more than one sheet holds (%llu: rsvg-convert draws "
                    "at most %.0f px); give --every %llu or more, or fewer --frames\n",
                    kProgram, static_cast<unsigned long long>(o.every), asked, most, Layout::kMaxPixels, fits);
            return 1;
        }
        options.every = fits;
        sheet.emplace(options, tally);
        fprintf(stderr,
                "%s: %llu panels are more than one sheet holds (%llu: rsvg-convert draws at most %.0f px); a "
                "panel every %llu frames instead, %llu in all (--every and --frames choose others)\n",
                kProgram, asked, most, Layout::kMaxPixels, fits, static_cast<unsigned long long>(sheet->panels()));
    }

    Output output(o.output);
    if (!output.open()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, o.output.c_str(), strerror(errno));
        return 1;
    }
    // Second pass: the same frames again, panels written as they come.
    // The first pass read with pread: the input's own offset is where it
    // began; the spool's is at its end.
    const int second = spool.fd >= 0 ? spool.fd : input.fd;
    if (spool.fd >= 0 && lseek(second, 0, SEEK_SET) < 0) {
        fprintf(stderr, "%s: cannot read %s again: %s\n", kProgram, name, strerror(errno));
        return 1;
    }
    std::string out;
    if (o.html) {
        // The SVG is valid HTML5 content as it is.
        out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
              pexor::render::escaped(options.title) + "</title>\n</head>\n<body>\n";
    }
    sheet->begin(out);
    bool written = true;
    uint64_t frames = 0;
    pexor::capture::LineReader reader(second, {o.ignore_torn_end});
    while (written && frames < tally.frames() && reader.next(&frame)) {
        sheet->add(out, frame);
        frames++;
        progress.frames("drawing", frames, tally.frames());
        if (out.size() >= 256 * 1024) {
            written = output.write(out);
            out.clear();
        }
    }
    const int error = errno;
    progress.clear();
    errno = error;
    if (!written) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, o.output.c_str(), strerror(errno));
        return 1;
    }
    if (frames != tally.frames()) {
        if (reader.failed())
            pexor::capture::report(kProgram, o.capture, reader.error());
        else
            fprintf(stderr, "%s: %s changed while it was read: it now ends after %llu frames\n", kProgram, name,
                    static_cast<unsigned long long>(frames));
        return 1;
    }
    sheet->end(out);
    if (o.html)
        out += "</body>\n</html>\n";
    if (!output.write(out) || !output.commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, o.output.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

// What is left of the sheet goes with the signal.
int guarded_run(const Options &o) {
    // The handler is in place before run creates a file, so there is no moment with a temporary
    // file and no cleanup.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            continue;  // as the caller wants it
        action.sa_handler = remove_temporary_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
    }
    return run(o);
}

}  // namespace

int main(int argc, char **argv) {
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, parse_argv, guarded_run);
}
