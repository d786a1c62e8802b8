// pexor-sim: the detection service stand-in as a program, for the demo and
// for tests that run the client as a subprocess. Each subscriber's stream is
// written by a writer thread of its own.
#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "options.hpp"
#include "pexor.pb-c.h"
#include "pexor_bus.hpp"
#include "pexor_service/service.hpp"
#include "sim_bus.hpp"
#include "standard_descriptors.hpp"
#include "stop_receiver.hpp"

using pexor::standin::ClassEntry;
using pexor::standin::ReceivedCall;
using pexor::standin::Service;
using pexor::common::Parsed;
using pexor::common::parse_number;

namespace {

constexpr const char *kProgram = "pexor-sim";

// A --replay capture: checked whole once at start-up, then read again line
// by line by each writer from the one descriptor (at its own offset), so
// that nothing held grows with the number of frames.
struct Replay {
    // Named in the messages of load_replay and stream_replay; the reading itself goes through fd.
    std::string path;
    // One descriptor for all the writers. Each builds its own LineReader on it, so a writer may
    // neither close it nor rely on a shared file position.
    int fd = -1;
    uint64_t frames = 0;  // the lines checked; a round serves no more
    bool ignore_torn_end = false;
    bool loop = false;
    // --pace: nanoseconds per unit of the captured timestamps; 0 = pace by --fps.
    uint64_t pace_ns = 0;
};

// Filled by parse_argv and passed on as const. Every Writer keeps a reference and reads it from
// its own thread without a lock, so nothing here may change once run() has begun, and the object
// must outlive the writers.
struct Options {
    std::vector<ClassEntry> classes{{0, "person"}, {1, "bicycle"}, {2, "car"},  {3, "motorcycle"},
                                    {4, "bus"},    {5, "truck"},   {6, "dog"},  {7, "cat"},
                                    {8, "bag"},    {9, "face"}};
    uint32_t major = 1, minor = 0;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::pair<std::string, unsigned long>> delays;  // member, milliseconds
    unsigned fps = 10;
    unsigned long frames = 0;
    unsigned detections = 3;
    unsigned long empty_every = 0;
    // Negative means no file was given: stream() chooses the file by testing for >= 0, and
    // parse_replay uses the same test to refuse --replay beside it.
    int stream_fd = -1;  // --stream-file, sent in pieces
    bool keep_open = false;
    std::string record_path;
    uint32_t first_session_id = 1;
    std::optional<Replay> replay;  // --replay, --loop, --pace
    bool private_bus = false;
    bool background = false;
};

// Replaces the map rather than adding to it: the defaults go first, so an empty list leaves no
// classes. "0=cat,7=a=b" gives id 0 "cat" and id 7 "a=b", because each item is split at its first
// '='. An item without '=' or with an unreadable id fails the whole list, by then already partly
// replaced.
bool parse_classes(const std::string &list, std::vector<ClassEntry> *classes) {
    classes->clear();
    if (list.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t eq = item.find('=');
        unsigned long id = 0;
        if (eq == std::string::npos || !parse_number<unsigned long>(item.substr(0, eq).c_str(), UINT32_MAX, &id))
            return false;
        classes->push_back({static_cast<uint32_t>(id), item.substr(eq + 1)});
        if (comma == std::string::npos)
            return true;
        // Continues behind the comma. A trailing comma therefore leaves one more, empty item,
        // which has no '=' and makes the list fail.
        start = comma + 1;
    }
}

// Two whole numbers around the first dot, not a decimal fraction: "2.15" is major 2, minor 15.
// Both must parse before either output is written, so a bad text leaves the previous version in
// place.
bool parse_version(const std::string &text, uint32_t *major, uint32_t *minor) {
    const std::size_t dot = text.find('.');
    unsigned long a = 0, b = 0;
    if (dot == std::string::npos || !parse_number<unsigned long>(text.substr(0, dot).c_str(), UINT32_MAX, &a) ||
        !parse_number<unsigned long>(text.substr(dot + 1).c_str(), UINT32_MAX, &b))
        return false;
    *major = static_cast<uint32_t>(a);
    *minor = static_cast<uint32_t>(b);
    return true;
}

// The names that Service::set_error and Service::set_reply_delay take. ObjectClasses and Version
// are properties, scripted by their own names and not as "Get", the member under which reading one
// is recorded.
bool scriptable_member(const std::string &member) {
    return member == "SubscribeSocket" || member == "UnsubscribeSocket" || member == "ObjectClasses" ||
           member == "Version";
}

bool parse_error(const std::string &text, std::pair<std::string, std::string> *error) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string member = text.substr(0, eq);
    if (!scriptable_member(member))
        return false;
    *error = {member, text.substr(eq + 1)};
    // An empty error name is refused because Service::set_error takes it as the order to go back
    // to normal answers, so "Version=" would quietly script nothing.
    return !error->second.empty();
}

// The member may already be stored when the number turns out bad. The caller appends the pair only
// on true, so a half-filled one is dropped.
bool parse_delay(const std::string &text, std::pair<std::string, unsigned long> *delay) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || !scriptable_member(text.substr(0, eq)))
        return false;
    delay->first = text.substr(0, eq);
    return parse_number<unsigned long>(text.substr(eq + 1).c_str(), UINT32_MAX, &delay->second);
}

// Every line is checked before the bus name is taken; only the count is kept.
bool load_replay(const std::string &path, Replay *replay) {
    std::string reason;
    replay->fd = pexor::capture::open_capture(path, &reason);
    if (replay->fd < 0) {
        pexor::capture::report(kProgram, path, {0, reason});
        return false;
    }
    replay->path = path;
    // The reader takes ignore_torn_end when it is built, so the caller has to set it in the Replay
    // before this call. stream_replay builds its readers with the same value, which makes each of
    // them end at the same line as this check.
    pexor::capture::LineReader reader(replay->fd, {replay->ignore_torn_end});
    pexor::capture::Frame frame;
    while (reader.next(&frame))
        replay->frames++;
    // next() returns false both at a proper end and at a damaged line; only failed() tells them
    // apart. Without this test a capture damaged in the middle would be served as a shorter one.
    if (reader.failed()) {
        pexor::capture::report(kProgram, path, reader.error());
        return false;
    }
    if (reader.torn_end() != 0)
        fprintf(stderr, "%s: %s:%zu: the final line is torn (no newline); the replay ends before it\n", kProgram,
                path.c_str(), reader.torn_end());
    return true;
}

// The value is what one timestamp tick is multiplied by in paced_gap: with "ms", two frames whose
// timestamps differ by 40 go out 40 * 1000000 ns, that is 40 ms, apart. A result of 0 would mean
// "not paced", so no unit may map to it.
bool parse_pace_unit(const std::string &unit, uint64_t *ns) {
    static const std::pair<const char *, uint64_t> units[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000 * 1000}, {"s", 1000 * 1000 * 1000}};
    for (const auto &[name, value] : units) {
        if (unit == name) {
            *ns = value;
            return true;
        }
    }
    return false;
}

// --stream-file: opened now, read by each writer as it sends.
bool open_stream_file(const std::string &path, Options *o) {
    std::string reason;
    // A path, never standard input: "-" names a file here.
    const int fd = pexor::capture::open_capture(path == "-" ? "./-" : path, &reason);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, path.c_str(), reason.c_str());
        return false;
    }
    // A repeated --stream-file replaces the earlier one. The old descriptor is closed only after
    // the new file has opened, so a failure leaves the Options as they were.
    if (o->stream_fd >= 0)
        close(o->stream_fd);
    o->stream_fd = fd;
    return true;
}

// The replay options once all are read (a bad one reported).
Parsed parse_replay(const std::string &path, bool loop, bool fps_given, uint64_t pace_ns, bool ignore_torn_end,
                    Options *o) {
    // Runs after the whole command line is read, since options come in any order: --loop may stand
    // before --replay, and --ignore-torn-end has to be known before the capture is checked.
    // Without a path it only makes sure that no option that depends on one was given.
    if (path.empty()) {
        if (loop || pace_ns != 0 || ignore_torn_end) {
            fprintf(stderr, "%s: --loop, --pace and --ignore-torn-end need --replay\n", kProgram);
            return Parsed::kBadUsage;
        }
        return Parsed::kRun;
    }
    if (o->stream_fd >= 0) {
        fprintf(stderr, "%s: --replay and --stream-file exclude each other\n", kProgram);
        return Parsed::kBadUsage;
    }
    if (fps_given && pace_ns != 0) {
        fprintf(stderr, "%s: --fps and --pace exclude each other\n", kProgram);
        return Parsed::kBadUsage;
    }
    Replay replay;
    replay.loop = loop;
    replay.pace_ns = pace_ns;
    replay.ignore_torn_end = ignore_torn_end;
    if (!load_replay(path, &replay))
        return Parsed::kBadUsage;
    o->replay = std::move(replay);
    return Parsed::kRun;
}

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    std::string replay_path;
    // fps_given records that --fps was used at all. Its value cannot tell, as "--fps 10" equals
    // the default, and parse_replay must refuse even that beside --pace.
    bool loop = false, fps_given = false, ignore_torn_end = false;
    uint64_t pace_ns = 0;
    // The handlers write through `o` and through references to the locals above. That holds
    // because parse_command_line runs them before this function returns; `line` must not be kept
    // longer.
    CommandLine line{
        .program = kProgram,
        .synopsis = "[OPTION]...\n"
                    "Stand-in for the detection service: owns " PEXOR_BUS_NAME " on the system bus\n"
                    "(DBUS_SYSTEM_BUS_ADDRESS) and streams synthetic scenes to each subscriber.\n"
                    "Prints \"ready\" on standard output once it owns the name; ends on SIGINT, SIGTERM\n"
                    "or SIGHUP.\n",
        .options = {
            {.name = "classes", .value = "LIST",
             .help = "class map as \"id=name,id=name,...\", sent in that order;\n"
                     "an empty LIST gives an empty map\n"
                     "(default 0=person,1=bicycle,2=car,3=motorcycle,4=bus,\n"
                     "5=truck,6=dog,7=cat,8=bag,9=face)",
             .take = [o](const char *list) { return parse_classes(list, &o->classes); }},
            {.name = "service-version", .value = "M.N", .help = "the version the service announces (default 1.0)",
             .take = [o](const char *text) { return parse_version(text, &o->major, &o->minor); }},
            {.name = "error", .value = "MEMBER=NAME",
             .help = "answer MEMBER (SubscribeSocket, UnsubscribeSocket,\n"
                     "ObjectClasses or Version) with the D-Bus error NAME; repeatable",
             .take = [o](const char *text) {
                 // Parsed into a local first, so that only a valid pair reaches the list. The
                 // comma expression makes the handler return true after push_back, which itself
                 // returns nothing.
                 std::pair<std::string, std::string> e;
                 return parse_error(text, &e) && (o->errors.push_back(e), true);
             }},
            {.name = "delay", .value = "MEMBER=MS",
             .help = "hold the reply to MEMBER (as for --error) back MS milliseconds;\n"
                     "other callers are answered meanwhile; repeatable",
             .take = [o](const char *text) {
                 std::pair<std::string, unsigned long> d;
                 return parse_delay(text, &d) && (o->delays.push_back(d), true);
             }},
            {.name = "fps", .value = "N",
             .help = "frames per second per subscriber; 0 = as fast as possible\n(default 10)",
             .take = [o, &fps_given](const char *n) { return fps_given = true, digits(1000000u, &o->fps)(n); }},
            {.name = "frames", .value = "N", .help = "close each stream after N frames; 0 = never (default 0)",
             .take = digits(ULONG_MAX, &o->frames)},
            {.name = "detections", .value = "N", .help = "objects per scene (default 3)",
             .take = digits(10000u, &o->detections)},
            {.name = "empty-every", .value = "K",
             .help = "every K-th scene has no objects; it is sent only to subscribers\n"
                     "that asked for empty hits and is not counted as a frame\n"
                     "otherwise (default 0 = never)",
             .take = digits(ULONG_MAX, &o->empty_every)},
            {.name = "stream-file", .value = "FILE",
             .help = "write FILE's bytes (already framed) to each subscriber instead\n"
                     "of synthetic scenes, then close the stream (--fps, --frames,\n"
                     "--detections and --empty-every then do not apply)",
             .take = [o](const char *path) { return open_stream_file(path, o); }, .says_why = true},
            {.name = "keep-open",
             .help = "keep a stream open after its last frame (or the file) until\n"
                     "UnsubscribeSocket, the subscriber closes its end, or exit",
             .take = flag(&o->keep_open)},
            {.name = "record", .value = "FILE",
             .help = "append one line per received call to FILE:\n"
                     "\"SubscribeSocket KEY=VALUE... channel=C\",\n"
                     "\"UnsubscribeSocket session=ID\", \"Get PROPERTY\", \"GetAll\"",
             .take = text_value(&o->record_path)},
            {.name = "session-id", .value = "N", .help = "first session id answered (default 1)",
             .take = digits(uint32_t{UINT32_MAX}, &o->first_session_id)},
            {.name = "replay", .value = "FILE",
             .help = "stream the frames of a pexor-dump capture to each subscriber,\n"
                     "in order, then close the stream (at --fps; frames without\n"
                     "detections only to subscribers that asked for empty hits;\n"
                     "--frames applies); a damaged FILE is refused with its line",
             .take = text_value(&replay_path)},
            {.name = "loop", .help = "with --replay: start again after the last frame", .take = flag(&loop)},
            {.name = "ignore-torn-end",
             .help = "with --replay: serve the frames before a torn final line (one\n"
                     "without its newline that does not read) instead of refusing",
             .take = flag(&ignore_torn_end)},
            {.name = "pace", .value = "UNIT",
             .help = "with --replay: keep the gaps between the captured timestamps,\n"
                     "read as UNIT: ns, us, ms or s (default us, the unit of this\n"
                     "stand-in's timestamps); a gap is at most an hour, and none\n"
                     "where timestamps go back",
             .take = [&pace_ns](const char *unit) { return parse_pace_unit(unit ? unit : "us", &pace_ns); },
             .optional_value = true},
            {.name = "private-bus",
             .help = "start a bus of its own (dbus-daemon) and serve there; once\n"
                     "ready, print instead of \"ready\" the shell commands that\n"
                     "export its address (DBUS_SYSTEM_BUS_ADDRESS) and the pid\n"
                     "(PEXOR_SIM_PID); the bus ends with pexor-sim",
             .take = flag(&o->private_bus)},
            {.name = "background",
             .help = "with --private-bus: go into the background once ready,\n"
                     "for eval \"$(pexor-sim --private-bus --background)\"",
             .take = flag(&o->background)},
        },
        .column = 23};
    const Parsed parsed = parse_command_line(line, argc, argv);
    if (parsed != Parsed::kRun)
        return parsed;
    // Checked only after parsing, so that the two options may come in either order.
    if (o->background && !o->private_bus) {
        fprintf(stderr, "%s: --background needs --private-bus\n", kProgram);
        return Parsed::kBadUsage;
    }
    return parse_replay(replay_path, loop, fps_given, pace_ns, ignore_torn_end, o);
}

// Microseconds since the epoch: 5 s and 250000000 ns give 5250000. This is the unit that --pace
// assumes by default, so a capture of these streams replays at its own speed without naming one.
uint64_t realtime_usec() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Builds the scenes of one subscriber: boxes that drift on smooth paths.
class SceneMaker {
public:
    SceneMaker(const Options &o) : o_(o) {}

    // The framed scene number `n`; empty when it is an empty scene.
    std::string frame(unsigned long n, bool *empty) {
        *empty = o_.empty_every != 0 && (n + 1) % o_.empty_every == 0;
        // With empty_every 3, scenes n = 2, 5, 8 and so on are empty, since (n + 1) is then a
        // multiple of 3. The count starts at one, so the first scene is empty only when K is 1.
        const unsigned count = *empty ? 0 : o_.detections;
        // Motion follows the scene number and not the clock, so the same n always gives the same
        // boxes. With --fps 0 each scene advances 0.1 s, as at 10 frames per second, which also
        // avoids dividing by zero.
        const double t = static_cast<double>(n) / (o_.fps ? o_.fps : 10);

        // resize keeps the vector's storage, so scenes after the first full one need no new
        // allocation here. Elements left over from an earlier scene hold old values, which is why
        // the loop sets each field.
        frame_.detections.resize(count);
        for (unsigned j = 0; j < count; j++) {
            pexor::capture::Detection &d = frame_.detections[j];
            // Shifts each object along its path, so that the boxes do not move as one.
            const double phase = 1.7 * j;
            // The centre stays within 0.6 and the half width is at most 0.08 + 0.04 * 3 = 0.20, so
            // x stays within -0.80 to 0.80. Likewise y stays within 0.5 + 0.12 + 0.03 * 4 = 0.74
            // of zero. Larger amplitudes or sizes widen these ranges.
            const double cx = 0.6 * std::sin(0.5 * t + phase);
            const double cy = 0.5 * std::cos(0.35 * t + phase);  // up is positive
            const double half_w = 0.08 + 0.04 * (j % 4);
            const double half_h = 0.12 + 0.03 * (j % 5);
            d.left = static_cast<float>(cx - half_w);
            d.right = static_cast<float>(cx + half_w);
            d.top = static_cast<float>(cy + half_h);
            d.bottom = static_cast<float>(cy - half_h);
            // Ids start at 1 and belong to the position in the scene, so an object keeps its id
            // from scene to scene, across empty ones too.
            d.id = static_cast<int32_t>(j + 1);
            // The record's int32; a class of id 4294967295 is sent as none,
            // which is what a subscriber reads of it either way.
            d.det_class = o_.classes.empty() ? -1 : static_cast<int32_t>(o_.classes[j % o_.classes.size()].id);
            // Between 45 and 95, never negative, so the cast to unsigned keeps the value.
            d.score = static_cast<uint32_t>(std::lround(70 + 25 * std::sin(0.9 * t + phase)));
        }
        // Timestamps strictly increase within a stream even if two scenes fall in one microsecond
        // or the clock is set back: after 1000, a clock reading of 990 gives 1001.
        last_timestamp_ = std::max(last_timestamp_ + 1, realtime_usec());
        frame_.timestamp = last_timestamp_;
        return pexor::capture::framed_scene(frame_);
    }

private:
    const Options &o_;
    pexor::capture::Frame frame_;  // its detections' storage reused
    uint64_t last_timestamp_ = 0;
};

// One stream and the thread that writes it. The constructor takes over the descriptor, and the
// thread closes it when the stream is over. Other threads use only session(), finished() and
// end(); the destructor ends the stream and joins, so it must not run on the writer's own thread.
class Writer {
public:
    Writer(const Options &o, int fd, uint32_t session, bool empty_hits)
        : o_(o), fd_(fd), session_(session), empty_hits_(empty_hits) {
        // Started in the body, when the other members are initialised, because run() uses them at
        // once.
        thread_ = std::thread([this] { run(); });
    }
    // end() has to come before join(): the thread may be blocked in send, waiting for its next
    // frame or holding the stream open, and join alone could then wait without end. After a stream
    // that finished by itself, end() finds fd_ at -1 and shuts nothing down.
    ~Writer() {
        end();
        thread_.join();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    uint32_t session() const { return session_; }
    bool finished() const { return finished_.load(); }

    // Ends the writer and closes its stream; a blocked send returns at once.
    void end() {
        // The lock does two things. It keeps run() from closing fd_ between the test and the
        // shutdown, when the number could already belong to another file. It also keeps the flag
        // from being set between wait_until's check and its sleep, where the wake-up would be
        // lost.
        std::lock_guard lock(mutex_);
        ending_ = true;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        wake_.notify_all();
    }

private:
    // Sends everything or returns false; send may take only part of the bytes, so it goes on from
    // what was taken. No bytes means true without a call, which lets stream_replay flush an empty
    // buffer.
    bool send_all(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return. With the default action of
            // SIGPIPE, one subscriber leaving would end the whole process and all other streams.
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;  // the subscriber went away, or end() shut the socket
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // False when ended while waiting.
    bool wait_until(std::chrono::steady_clock::time_point when) {
        std::unique_lock lock(mutex_);
        // The condition's wait_until returns the predicate's last value, true once ending_ is set,
        // hence the negation. For a time already past it does not sleep, so a writer that is
        // behind sends at once.
        return !wake_.wait_until(lock, when, [this] { return ending_.load(); });
    }

    // Gap before a replayed frame under --pace.
    std::chrono::nanoseconds paced_gap(uint64_t from, uint64_t to) const {
        constexpr uint64_t kLongest = 3600ull * 1000 * 1000 * 1000;
        if (to <= from)
            return std::chrono::nanoseconds(0);
        const uint64_t ticks = to - from;
        // The limit is tested by division because the product could overflow 64 bits. With
        // microseconds (pace_ns 1000) the test is ticks > 3600000000: a gap of 40000 ticks gives
        // 40000000 ns, or 40 ms, and anything over an hour becomes an hour.
        const uint64_t ns = ticks > kLongest / o_.replay->pace_ns ? kLongest : ticks * o_.replay->pace_ns;
        return std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }

    // Frames from the capture's lines as they are read. Unpaced (--fps 0
    // and no --pace) frames go out in pieces of about 64 KiB, one send
    // each, and nothing waits: no call per frame at all (the reader reads
    // in large pieces too).
    void stream_replay() {
        constexpr std::size_t kPiece = 64 * 1024;
        const Replay &replay = *o_.replay;
        const auto period = o_.fps ? std::chrono::nanoseconds(1000000000 / o_.fps) : std::chrono::nanoseconds(0);
        const bool paced = replay.pace_ns != 0 || period.count() != 0;
        // The schedule moves on by adding gaps to `next`, not to the current time, so time spent
        // sending does not add up to a drift. After a stall, the frames that are due follow
        // without a wait.
        auto next = std::chrono::steady_clock::now();
        unsigned long sent = 0;
        uint64_t previous = 0;
        pexor::capture::LineReader reader(replay.fd, {replay.ignore_torn_end});
        pexor::capture::Frame frame;
        std::string bytes, pending;
        const auto flush = [&] {
            const bool done = send_all(pending);
            pending.clear();
            return done;
        };
        for (;;) {
            // Compared at the end of the round to see whether it sent anything. A capture of only
            // empty frames sends nothing to a subscriber that did not ask for them.
            const unsigned long sent_before = sent;
            for (uint64_t line = 0; line < replay.frames; line++) {
                if (!reader.next(&frame)) {
                    // Changed since it was checked: this stream ends here.
                    if (reader.failed())
                        pexor::capture::report(kProgram, replay.path, reader.error());
                    flush();
                    return;
                }
                // Skipped before `previous` is set, so under --pace the next frame waits the whole
                // time since the last one sent: with frames at 0, 40 and 80 and the middle one
                // skipped, the gap is 80. Under --fps a skipped frame takes up no period.
                if (frame.detections.empty() && !empty_hits_)
                    continue;
                if (o_.frames != 0 && sent >= o_.frames) {
                    flush();
                    return;
                }
                if (sent > 0 && paced) {
                    // The first frame of a repeated round usually has an earlier timestamp than
                    // the last one sent; paced_gap then returns 0 and the round starts at once.
                    next += replay.pace_ns ? paced_gap(previous, frame.timestamp) : period;
                    if (!wait_until(next))
                        return;
                }
                pexor::capture::framed_scene_into(bytes, frame);
                pending += bytes;
                // A paced frame goes out as soon as it is due. So `pending` is empty whenever the
                // wait above is reached, and leaving from there drops no frame.
                if ((paced || pending.size() >= kPiece) && !flush())
                    return;
                sent++;
                previous = frame.timestamp;
                if (ending_.load(std::memory_order_relaxed))
                    return;
            }
            // A round that sent nothing would loop without end.
            if (!replay.loop || sent == sent_before || !reader.rewind()) {
                flush();
                return;
            }
        }
    }

    // --stream-file: the file's bytes in pieces, read at the writer's own
    // offset.
    void stream_file() {
        std::string piece(64 * 1024, '\0');
        for (off_t offset = 0;;) {
            // pread takes the offset as an argument and leaves the descriptor's own position
            // alone, so several writers can send the same file at once, each from its start.
            const ssize_t n = pread(o_.stream_fd, piece.data(), piece.size(), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    fprintf(stderr, "%s: cannot read the stream file: %s\n", kProgram, strerror(errno));
                return;
            }
            if (!send_all(std::string_view(piece.data(), static_cast<std::size_t>(n))))
                return;
            offset += n;
        }
    }

    void stream() {
        if (o_.stream_fd >= 0) {
            stream_file();
            return;
        }
        if (o_.replay) {
            stream_replay();
            return;
        }
        SceneMaker maker(o_);
        // Each scene is due at start + n * period, so delays do not add up. At 30 frames per
        // second the period is 33333 microseconds and scene 3 is due 99999 microseconds after the
        // start.
        const auto start = std::chrono::steady_clock::now();
        const auto period = o_.fps ? std::chrono::microseconds(1000000 / o_.fps) : std::chrono::microseconds(0);
        unsigned long sent = 0;
        for (unsigned long n = 0; o_.frames == 0 || sent < o_.frames; n++) {
            if (n > 0 && period.count() > 0 && !wait_until(start + n * period))
                return;
            bool empty = false;
            const std::string bytes = maker.frame(n, &empty);
            if (empty && !empty_hits_)
                continue;
            if (!send_all(bytes))
                return;
            sent++;
            if (ending_.load(std::memory_order_relaxed))
                return;
        }
    }

    // Until end() or the subscriber closes its end (or dies): end() shuts
    // the socket down, which wakes the poll as well.
    void hold_open() {
        for (;;) {
            // POLLRDHUP reports that the peer closed its end. Hang-up and error are reported
            // without being asked for, so the other ways a stream can end wake this call too.
            pollfd pfd{fd_, POLLRDHUP, 0};
            const int n = poll(&pfd, 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 0)
                return;
        }
    }

    void run() {
        // An exception that leaves a thread's function ends the whole process. Caught here, a
        // shortage of memory costs one stream and the others go on.
        try {
            stream();
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "%s: out of memory; a stream ends\n", kProgram);
        }
        if (o_.keep_open)
            hold_open();
        // Closing and setting -1 form one step under the lock, so end() sees either an open
        // descriptor or none. finished_ comes last: from then on, Writers may take this object
        // away and join it.
        std::unique_lock lock(mutex_);
        close(fd_);
        fd_ = -1;
        finished_.store(true);
    }

    const Options &o_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> ending_{false};  // set under mutex_, read without it between frames
    int fd_;  // closed by the writer thread only, under mutex_
    const uint32_t session_;
    const bool empty_hits_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// The running writers. add() and end_session() are called on the service's thread, reap() and
// end_all() on the main one, hence the mutex. A Writer is destroyed only after it has left the
// list, and destroying it joins its thread.
class Writers {
public:
    explicit Writers(const Options &o) : o_(o) {}

    void add(int fd, uint32_t session, bool empty_hits) {
        // Declared before the lock and so destroyed after it: the finished writers are joined once
        // the mutex is free again.
        std::list<std::unique_ptr<Writer>> done;
        std::lock_guard lock(mutex_);
        // Writers that ended on their own are reaped as new ones come.
        for (auto it = writers_.begin(); it != writers_.end();) {
            // Taken before the splice, which moves the node into the other list; stepping on from
            // `it` afterwards would walk through `done`.
            auto next = std::next(it);
            if ((*it)->finished())
                done.splice(done.end(), writers_, it);
            it = next;
        }
        writers_.push_back(std::make_unique<Writer>(o_, fd, session, empty_hits));
    }

    // Writers whose stream is over (the subscriber went away, or the stream
    // ended without --keep-open) are joined, their threads released.
    void reap() {
        std::list<std::unique_ptr<Writer>> done;
        std::lock_guard lock(mutex_);
        for (auto it = writers_.begin(); it != writers_.end();) {
            auto next = std::next(it);
            if ((*it)->finished())
                done.splice(done.end(), writers_, it);
            it = next;
        }
    }

    // Moves each writer of the session out of the list under the lock, then stops them without it,
    // so a slow join does not hold up reap(). An unknown session changes nothing.
    void end_session(uint32_t session) {
        std::list<std::unique_ptr<Writer>> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = writers_.begin(); it != writers_.end();) {
                auto next = std::next(it);
                if ((*it)->session() == session)
                    ended.splice(ended.end(), writers_, it);
                it = next;
            }
        }
        for (auto &w : ended)
            w->end();
    }

    void end_all() {
        std::list<std::unique_ptr<Writer>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(writers_);
        }
        // Tells every writer to end before the list's destruction joins them one by one, so they
        // wind down side by side and not each after the one before.
        for (auto &w : all)
            w->end();
    }

private:
    const Options &o_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Writer>> writers_;
};

// One line for --record, such as "SubscribeSocket RECEIVE_EMPTY_HITS=1 channel=0",
// "UnsubscribeSocket session=1" or "Get Version". A GetAll call names no property and is written
// as its bare member.
std::string record_line(const ReceivedCall &call) {
    std::string line = call.member;
    if (call.member == "SubscribeSocket") {
        for (const auto &[key, value] : call.options)
            line += " " + key + "=" + std::to_string(value);
        line += " channel=" + std::to_string(call.channel);
    } else if (call.member == "UnsubscribeSocket") {
        line += " session=" + std::to_string(call.session_id);
    } else if (!call.property.empty()) {
        line += " " + call.property;
    }
    return line + "\n";
}

// --background: the parent waits until the child serves, then leaves; the
// child stays, without the caller's standard output. True in the child;
// in the parent, false with the status to exit with.
bool go_to_background(int *ready_fd, int *parent_status) {
    int ready[2];
    // Close-on-exec matters here: a program started by the child must not inherit the writing end.
    // While such a copy stayed open, the parent's read would not see the end of the pipe after the
    // child had died.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: cannot go into the background: %s\n", kProgram, strerror(errno));
        *parent_status = 1;
        return false;
    }
    // Text still buffered would be copied by the fork and could be written by both processes.
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "%s: cannot go into the background: %s\n", kProgram, strerror(errno));
        *parent_status = 1;
        return false;
    }
    if (child == 0) {
        close(ready[0]);
        setsid();  // no terminal's hang-up or Ctrl-C
        *ready_fd = ready[1];
        return true;
    }
    // The parent has to give up its own writing end, or its read would never return 0 when the
    // child ends without a byte.
    close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    // One byte, sent by announce_ready, means the child is serving. End of file means that it
    // ended first; its exit status is then passed on, and a death by signal or a status of 0
    // becomes 1, so the caller never takes a failed start for a success.
    if (n == 1) {
        *parent_status = 0;
        return false;
    }
    // The child ended before it was ready, having said why.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    *parent_status = WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
    return false;
}

// False when the private bus's address could not be written: nobody could
// reach that bus, so serving it would only leave a process behind.
bool announce_ready(const Options &o, const pexor::sim::PrivateBus &bus, int background_fd) {
    if (o.private_bus) {
        // With --background this runs in the child, so getpid() names the process that stays and
        // not the parent that leaves.
        const std::string exports = pexor::sim::shell_exports(bus.address(), getpid());
        if (fputs(exports.c_str(), stdout) == EOF || fflush(stdout) != 0) {
            fprintf(stderr, "%s: cannot write the bus's address to standard output: %s\n", kProgram, strerror(errno));
            return false;  // the parent of --background sees the pipe close and takes our status
        }
    } else {
        fputs("ready\n", stdout);
        fflush(stdout);
    }
    if (background_fd >= 0) {
        // Nothing of the caller's is held: a $(...) or a pipe that reads
        // both streams ends with the command.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // The standard descriptors are replaced before the byte is written, because the byte lets
        // the parent exit and the caller go on. The address above has to be flushed before this,
        // as later output goes to /dev/null.
        if (null >= 0) {
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                dup2(null, fd);
            close(null);
        }
        const char byte = 'r';
        (void)!write(background_fd, &byte, 1);
        close(background_fd);
    }
    return true;
}

int signals_errno = 0;  // why the stops could not be blocked, if they could not

int run(const Options &o) {
    int background_fd = -1;
    if (o.background) {
        int parent_status = 0;
        if (!go_to_background(&background_fd, &parent_status))
            return parent_status;
    }
    // Blocked only now, before any thread: until here a stop ends pexor-sim
    // as it ends any command, the reading of its options and the caller's
    // wait for a background start included.
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;

    FILE *record = nullptr;
    if (!o.record_path.empty()) {
        // "a" keeps what earlier runs recorded, and "e" closes the file in programs started from
        // here, such as the private bus.
        record = fopen(o.record_path.c_str(), "ae");
        if (!record) {
            fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, o.record_path.c_str(), strerror(errno));
            return 1;
        }
    }

    // The stops are the stop receiver's, started after the fork of
    // --background: its thread would not be in the child. A second one
    // while the service winds down (its sessions' writers) ends at once.
    pexor::common::StopReceiver stops;
    // A failure to block the signals was kept until here so that both failures share one message.
    // Returning also closes the pipe of --background as the process exits, which is how the
    // waiting parent learns of it.
    if (signals_errno != 0 || !stops.start({.again_line = "pexor-sim: stopped again: exiting at once"})) {
        fprintf(stderr, "%s: cannot set up signal handling: %s\n", kProgram,
                strerror(signals_errno != 0 ? signals_errno : errno));
        if (record)
            fclose(record);
        return 1;
    }

    // Declared first: the bus ends after the service has let go of it.
    pexor::sim::PrivateBus bus;
    if (o.private_bus) {
        std::string why;
        if (!bus.start(pexor::sim::private_bus_config(), &why)) {
            fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
            if (record)
                fclose(record);
            return 1;
        }
        // Service connects to the bus that this variable names, so it has to be set before
        // service.start().
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    }

    // Declared outside the service's block because the hooks refer to it: the service, whose
    // thread calls them, is destroyed first.
    Writers writers(o);
    int status = 0;
    {
        Service service;
        service.set_classes(o.classes);
        service.set_version(o.major, o.minor);
        for (const auto &[member, name] : o.errors)
            service.set_error(member, name);
        for (const auto &[member, ms] : o.delays)
            service.set_reply_delay(member, std::chrono::milliseconds(ms));
        service.set_next_session_id(o.first_session_id);
        service.set_on_call([record](const ReceivedCall &call) {
            if (!record)
                return;
            fputs(record_line(call).c_str(), record);
            // Flushed after each line, and the hook runs before the call is answered, so a test
            // that has its reply can already find the call in the file.
            fflush(record);
        });
        service.set_on_subscribe([&](std::size_t index, bool empty_hits, int32_t) {
            // No waiting is needed, as the hook is called after the subscription succeeded and its
            // stream exists. The descriptor belongs to this program from here on, and the Writer
            // takes it over.
            const int fd = service.take_stream(index, std::chrono::milliseconds(0));
            const auto session = service.stream_session(index);
            if (fd >= 0)
                writers.add(fd, session.value_or(0), empty_hits);
        });
        service.set_on_unsubscribe([&](uint32_t session) { writers.end_session(session); });

        if (!service.start()) {
            status = 1;
        } else {
            if (!announce_ready(o, bus, background_fd))
                status = 1;
            // Wakes at once for a stop and otherwise about every 200 ms, to join finished writers
            // and to notice a lost bus connection. Finished threads are thus released even if no
            // new subscriber comes.
            while (status == 0) {
                pollfd stop{stops.fd(), POLLIN, 0};
                if (poll(&stop, 1, 200) > 0)
                    break;
                writers.reap();
                if (!service.running()) {
                    fprintf(stderr, "%s: the bus connection ended\n", kProgram);
                    status = 1;
                    break;
                }
            }
            service.stop();
        }
    }
    // Comes after the service is gone, so no hook can add another writer behind it. Streams that
    // are still sending or held open are ended and joined here, before run() returns and the
    // Options they refer to go away.
    writers.end_all();
    if (record)
        fclose(record);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Has to come before any file is opened. open hands out the lowest free number, so in a
    // program started with standard output closed, a later file could become descriptor 1, where
    // "ready" is written.
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, parse_argv, run);
}
