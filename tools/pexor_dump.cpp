// pexor-dump: subscribes to one input channel and writes every frame as one
// JSON line (the capture format of common/capture), optionally also framed
// as the service sends it. Built on the library's public interface only.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <pexor_subscriber.h>

#include "capture/capture.hpp"
#include "capture/record.hpp"
#include "line_output.hpp"
#include "listener_wake.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "stop_receiver.hpp"
#include "subscription_runner.hpp"
#include "standard_descriptors.hpp"

namespace {

using pexor::common::Parsed;

constexpr const char *kProgram = "pexor-dump";

enum Exit : int {
    kExitOk = 0,             // the stream ended, -n was reached, SIGINT/SIGTERM/SIGHUP, or the reader went away
    kExitNoSubscriber = 1,   // create failed (no service on the bus, no class table, ...)
    kExitUsage = 2,          // also: two outputs that are the same file
    kExitNotConnected = 3,   // the service refused the subscription, or the call failed
    kExitOutput = 4,         // an output file could not be opened or written
    kExitStreamBroke = 5,    // a read failed or a frame could not be decoded
};

struct Options {
    int32_t channel = 0;
    bool empty_hits = false;
    uint64_t max_frames = 0;  // 0: no limit
    std::string output;       // empty: standard output
    std::string framed;       // empty: none
};

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    CommandLine line{.program = kProgram,
                     .synopsis = "[OPTION]...\n"
                     "Subscribe to the detection service and write each frame as one JSON line.\n",
                     .options = {
                         {.letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
                          .take = channel(&o->channel), .refused = "invalid channel"},
                         {.letter = 'e', .help = "also receive frames without detections", .take = flag(&o->empty_hits)},
                         {.letter = 'n', .value = "N", .help = "end after N frames", .take = count(&o->max_frames),
                          .expected = "1 to 18446744073709551615", .refused = "invalid frame count"},
                         {.letter = 'o', .value = "FILE", .help = "write the lines to FILE instead of standard output",
                          .take = text_value(&o->output)},
                         {.name = "framed", .value = "FILE",
                          .help = "also write each frame to FILE as the service sends it\n"
                                  "(length-prefixed), for pexor-sim --stream-file",
                          .take = text_value(&o->framed)},
                     },
                     .epilogue = "SIGINT, SIGTERM or SIGHUP end the subscription at the service and exit; a\n"
                     "second one exits at once, without waiting for the service.\n"
                     "\n"
                     "Exit status: 0 the stream ended, -n was reached, SIGINT, SIGTERM or SIGHUP, or\n"
                     "the reader went away; 1 no subscriber could be created; 2 bad usage (also two\n"
                     "outputs that are the same file); 3 the subscription failed; 4 an output could\n"
                     "not be opened or written; 5 the stream broke off.\n",
                     .column = 18};
    return parse_command_line(line, argc, argv);
}

// --- signals ---
// The stops are the stop receiver's (common/stop_receiver.hpp): the first
// lets the unsubscribe finish, a second one while the service keeps us
// waiting ends the program at once. The subscription runner acts on the
// first itself; opening an output (which may wait for a FIFO's reader) is
// woken as a listen is (listener_wake.hpp), on the main thread, which opens.

std::atomic<bool> stop_requested{false};
pexor::common::ListenerWake open_wake;

// --- outputs ---

using Output = pexor::common::LineOutput;

struct Run {
    explicit Run(const Options &o) : options(o) {}
    const Options &options;
    Output lines;
    Output framed;
    bool framed_wanted = false;
    uint64_t frames = 0;
    bool reader_gone = false;
    const Output *failed = nullptr;
    pexor::capture::Frame frame;  // for the framed output
    std::string text;
    // Names from the class table, which stays as it is until close: the
    // subscriber outlives every frame the writer writes.
    pexor::capture::RecordWriter writer{[this](int32_t det_class) { return class_name(det_class); }};
    pexor_subscriber *subscriber = nullptr;

    std::string_view class_name(int32_t det_class) const {
        return pexor_subscriber_det_class_string(subscriber, det_class);
    }
};

// Writes the frame to every output; false when listening is to end.
bool take_frame(Run &run, const pexor_detections &record, pexor_subscriber *subscriber) {
    run.subscriber = subscriber;
    run.text.clear();
    run.writer.append_line(run.text, record);
    if (run.framed_wanted)
        pexor::capture::frame_of_record(
            record, [&run](int32_t det_class) { return run.class_name(det_class); }, &run.frame);
    for (Output *out : {&run.lines, run.framed_wanted ? &run.framed : nullptr}) {
        if (!out)
            continue;
        const Output::Status status =
            out->write_all(out == &run.lines ? run.text : pexor::capture::framed_scene(run.frame));
        if (status == Output::Status::kReaderGone) {
            run.reader_gone = true;
            return false;
        }
        if (status == Output::Status::kFailed) {
            run.failed = out;
            return false;
        }
    }
    run.frames++;
    return run.options.max_frames == 0 || run.frames < run.options.max_frames;
}

bool same_file(const struct stat &a, const struct stat &b) {
    // Nothing is kept on a terminal or /dev/null: both may go there.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

bool say_same_file(const std::string &a, const std::string &b) {
    fprintf(stderr, "%s: %s and %s are the same file\n", kProgram, a.c_str(), b.c_str());
    return false;
}

// Two outputs that are one file would interleave into garbage: refused
// before either is opened (and so truncated), and again once the first is
// open, for names that differ but meet (F and ./F, F not there before).
bool outputs_apart(const Options &o, const Output *lines) {
    if (o.framed.empty())
        return true;
    const std::string lines_name = o.output.empty() ? "standard output" : o.output;
    struct stat framed {}, first {};
    if (::stat(o.framed.c_str(), &framed) != 0)
        return o.output.empty() || o.output != o.framed || say_same_file(lines_name, o.framed);
    const bool have_first = lines ? lines->stat(&first)
                                  : (o.output.empty() ? fstat(STDOUT_FILENO, &first) : ::stat(o.output.c_str(), &first)) == 0;
    if (have_first && same_file(first, framed))
        return say_same_file(lines_name, o.framed);
    return true;
}

int signals_errno = 0;  // why the stops could not be blocked at the start of main, if they could not

int dump(const Options &o) {
    Run run(o);
    pexor::common::SubscriptionRunner runner(
        o.channel, o.empty_hits,
        {.frame = [&run](pexor::common::Record &record, pexor_subscriber *subscriber) {
             return take_frame(run, *record, subscriber);
         }});
    pexor::common::StopReceiver stops;
    auto on_stop = [&runner] {
        stop_requested.store(true);
        open_wake.wake();  // after the flag is set
        runner.stop();
    };
    // A size limit is an output error to report, like a full disk.
    if (signals_errno != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
        !open_wake.create(pexor::common::wake_signal()) ||
        // Every frame taken so far is written: nothing is buffered.
        !stops.start({"pexor-dump: stopped again: exiting at once, without unsubscribing", kExitOk, on_stop, nullptr})) {
        fprintf(stderr, "%s: cannot set up signal handling: %s\n", kProgram,
                strerror(signals_errno != 0 ? signals_errno : errno));
        return kExitNoSubscriber;
    }
    if (!outputs_apart(o, nullptr))
        return kExitUsage;
    // Opened before standard output is moved: -o /dev/stdout is the
    // standard output we were given.
    auto open_failed = [](const Output &out, Output::Status status) {
        if (status == Output::Status::kStopped)
            return kExitOk;
        fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, out.name().c_str(), strerror(errno));
        return kExitOutput;
    };
    if (!o.output.empty()) {
        const Output::Status status = run.lines.open_file(o.output, open_wake, stop_requested);
        if (status != Output::Status::kOk)
            return open_failed(run.lines, status);
    }
    if (!o.framed.empty()) {
        run.framed_wanted = true;
        if (!outputs_apart(o, o.output.empty() ? nullptr : &run.lines))
            return kExitUsage;
        const Output::Status status = run.framed.open_file(o.framed, open_wake, stop_requested);
        if (status != Output::Status::kOk)
            return open_failed(run.framed, status);
    }
    const int original_stdout = pexor::common::take_stdout();
    if (!o.output.empty() && original_stdout >= 0)
        close(original_stdout);
    if (o.output.empty() && !run.lines.use_stdout(original_stdout)) {
        fprintf(stderr, "%s: cannot open standard output: %s\n", kProgram, strerror(errno));
        return kExitOutput;
    }

    using pexor::common::Outcome;
    const pexor::common::Result result = runner.run_once();
    if (pexor::common::report_open_failure(kProgram, result, o.channel))
        return result.outcome == Outcome::kCreateFailed ? kExitNoSubscriber : kExitNotConnected;
    if (run.failed) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, run.failed->name().c_str(),
                strerror(run.failed->error()));
        return kExitOutput;
    }
    if (result.outcome == Outcome::kBrokeOff) {
        fprintf(stderr, "%s: the stream broke off after %llu frames\n", kProgram,
                static_cast<unsigned long long>(run.frames));
        return kExitStreamBroke;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, parse_argv, dump);
}
