// pexor-events: what happened in the frames (objects that come and go,
// zones and their occupancy, lines crossed) as JSON lines, from a
// subscription to one input channel or offline from a capture. One engine
// (events/) computes them both ways, so that a capture and its replay give
// the same lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include <pexor_subscriber.h>

#include "capture/capture.hpp"
#include "capture/record.hpp"
#include "events.hpp"
#include "line_output.hpp"
#include "listener_wake.hpp"
#include "options.hpp"
#include "signals.hpp"
#include "standard_descriptors.hpp"
#include "stop_receiver.hpp"
#include "subscription_runner.hpp"

namespace {

using pexor::common::LineOutput;
using pexor::common::Parsed;
namespace events = pexor::events;

constexpr const char *kProgram = "pexor-events";

enum Exit : int {
    kExitOk = 0,             // the stream or the capture ended, -n was reached, a stop, or the reader went away
    kExitNoSubscriber = 1,   // create failed; also: signal handling could not be set up
    kExitUsage = 2,          // also: the zones file cannot be read or is wrong
    kExitNotConnected = 3,   // the service refused the subscription, or the call failed
    kExitOutput = 4,         // the output could not be opened or written
    kExitStreamBroke = 5,    // a read failed or a frame could not be decoded
    kExitCapture = 6,        // the capture cannot be read or is damaged
};

struct Options {
    int32_t channel = 0;
    bool channel_given = false;
    uint64_t max_frames = 0;  // 0: no limit
    std::string output;       // empty: standard output
    std::string zones;        // empty: objects only, the default rules
    bool ignore_torn_end = false;
    std::optional<std::string> capture;  // none: subscribe
};

Parsed parse_argv(int argc, char **argv, Options *o) {
    using namespace pexor::common;
    CommandLine line{
        .program = kProgram,
        .synopsis = "[OPTION]... [CAPTURE]\n"
                    "Write what happens in the detection service's frames as JSON lines: objects that\n"
                    "come and go, the zones they are in, the lines they cross. Without CAPTURE it\n"
                    "subscribes (with frames without detections, which keep time moving); with\n"
                    "CAPTURE (as pexor-dump writes it; - reads standard input) it reads the capture.\n",
        .options =
            {
                {.letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
                 .take = [o](const char *value) { return o->channel_given = true, channel(&o->channel)(value); },
                 .refused = "invalid channel"},
                {.letter = 'n', .value = "N", .help = "end after N frames", .take = count(&o->max_frames),
                 .expected = "1 to 18446744073709551615", .refused = "invalid frame count"},
                {.letter = 'o', .value = "FILE", .help = "write the events to FILE instead of standard output",
                 .take = text_value(&o->output)},
                {.name = "zones", .value = "FILE",
                 .help = "the zones, lines and object rules (pexor-zones(5));\nwithout it: objects only, default rules",
                 .take = text_value(&o->zones)},
                {.name = "ignore-torn-end",
                 .help = "with CAPTURE: end before a torn final line (one without its\n"
                         "newline that does not read) instead of refusing it",
                 .take = flag(&o->ignore_torn_end)},
            },
        .epilogue = "At the end of the stream or the capture every live object ends (stream-ended).\n"
                    "SIGINT, SIGTERM or SIGHUP end the subscription at the service (or the reading of\n"
                    "the capture), write those ends and exit; a second one exits at once.\n"
                    "\n"
                    "Exit status: 0 the stream or the capture ended, -n was reached, SIGINT, SIGTERM\n"
                    "or SIGHUP, or the reader went away; 1 no subscriber could be created; 2 bad\n"
                    "usage, the zones file cannot be read or is wrong, or the output is the capture;\n"
                    "3 the subscription failed; 4 the output could not be opened or written; 5 the\n"
                    "stream broke off; 6 the capture cannot be read or is damaged.\n",
        .takes_operands = true,
        .column = 19};
    const Parsed parsed = parse_command_line(line, argc, argv);
    if (parsed != Parsed::kRun)
        return parsed;
    if (argc - optind > 1) {
        print_usage(line, stderr);
        return Parsed::kBadUsage;
    }
    if (argc - optind == 1) {
        o->capture = argv[optind];
        if (o->channel_given) {
            fprintf(stderr, "%s: -c is for a subscription; a capture has no channels\n", kProgram);
            return Parsed::kBadUsage;
        }
    }
    return Parsed::kRun;
}

// --- signals ---
// The stops are the stop receiver's (common/stop_receiver.hpp). A
// subscription's runner acts on the first itself; opening the output (a
// FIFO waits for its reader) and reading a capture (a pipe waits for its
// writer) are woken as a listen is, on the main thread, which does both.

std::atomic<bool> stop_requested{false};
pexor::common::ListenerWake main_wake;

// --- the events, written as they come ---

class EventWriter {
public:
    EventWriter(events::Config config, LineOutput &out) : engine_(std::move(config)), out_(out) {}

    // The frame's events, written in one go; false when writing is to end.
    bool feed(const pexor::capture::Frame &frame) { return write(engine_.feed(frame)); }
    // The stream-ended events.
    bool finish() { return write(engine_.finish()); }

    bool reader_gone() const { return status_ == LineOutput::Status::kReaderGone; }
    bool failed() const { return status_ == LineOutput::Status::kFailed; }

    // The line for a failed write.
    void report_failure() const {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, out_.name().c_str(), strerror(out_.error()));
    }

private:
    bool write(std::span<const events::Event> happened) {
        if (happened.empty())
            return true;
        text_.clear();
        for (const events::Event &event : happened)
            events::append_json(text_, event);
        status_ = out_.write_all(text_);
        return status_ == LineOutput::Status::kOk;
    }

    events::Engine engine_;
    LineOutput &out_;
    std::string text_;
    LineOutput::Status status_ = LineOutput::Status::kOk;
};

// The stream-ended events once the input is over, unless the output is
// gone or broken already; the status so far, or the output's.
int finish(EventWriter &writer, int status) {
    if (writer.reader_gone())
        return kExitOk;
    if (!writer.failed())
        writer.finish();
    if (writer.failed()) {
        writer.report_failure();
        return kExitOutput;
    }
    return status;
}

// --- a subscription ---

int subscribe(const Options &o, EventWriter &writer, pexor::common::SubscriptionRunner &runner,
              const uint64_t &frames) {
    using pexor::common::Outcome;
    const pexor::common::Result result = runner.run_once();
    if (pexor::common::report_open_failure(kProgram, result, o.channel))
        return result.outcome == Outcome::kCreateFailed ? kExitNoSubscriber : kExitNotConnected;
    const int status = finish(writer, result.outcome == Outcome::kBrokeOff ? kExitStreamBroke : kExitOk);
    if (status == kExitStreamBroke)
        fprintf(stderr, "%s: the stream broke off after %llu frames\n", kProgram,
                static_cast<unsigned long long>(frames));
    return status;
}

// --- a capture ---

int read_capture(const Options &o, int fd, EventWriter &writer) {
    pexor::capture::LineReader reader(fd, {.ignore_torn_end = o.ignore_torn_end, .stop = &stop_requested});
    pexor::capture::Frame frame;
    uint64_t frames = 0;
    main_wake.listen([&] {
        while (!stop_requested.load() && reader.next(&frame)) {
            if (!writer.feed(frame))
                return;
            if (++frames == o.max_frames)
                return;
        }
    });
    const int status = finish(writer, reader.failed() ? kExitCapture : kExitOk);
    if (status == kExitOutput || writer.reader_gone())
        return status;
    if (reader.failed()) {
        pexor::capture::report(kProgram, *o.capture, reader.error());
    } else if (reader.torn_end() != 0) {
        fprintf(stderr, "%s: %s:%zu: the final line is torn (no newline); the events end before it\n", kProgram,
                *o.capture == "-" ? "standard input" : o.capture->c_str(), reader.torn_end());
    }
    return status;
}

// Writing to the capture being read would truncate it (-o) or feed the
// program its own lines (standard output appending to it): refused before
// the output is opened. Only a regular file can be both.
bool apart_from_output(const Options &o, int input) {
    struct stat in {}, out {};
    if (fstat(input, &in) != 0 || !S_ISREG(in.st_mode))
        return true;
    if ((o.output.empty() ? fstat(STDOUT_FILENO, &out) : ::stat(o.output.c_str(), &out)) != 0)
        return true;  // an output not there yet is not the capture
    if (in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return true;
    fprintf(stderr, "%s: %s and %s are the same file\n", kProgram,
            *o.capture == "-" ? "standard input" : o.capture->c_str(),
            o.output.empty() ? "standard output" : o.output.c_str());
    return false;
}

int signals_errno = 0;  // why the stops could not be blocked at the start of main, if they could not

int run(const Options &o) {
    events::Config config;
    if (!o.zones.empty()) {
        events::ConfigError error;
        if (!events::read_config(o.zones, &config, &error)) {
            fprintf(stderr, "%s: %s\n", kProgram, events::describe(error).c_str());
            return kExitUsage;
        }
    }
    int input = -1;
    if (o.capture) {
        std::string reason;
        input = pexor::capture::open_capture(*o.capture, &reason);
        if (input < 0) {
            pexor::capture::report(kProgram, *o.capture, {0, reason});
            return kExitCapture;
        }
    }
    // The descriptor of a named capture is closed with the program.
    if (o.capture && !apart_from_output(o, input))
        return kExitUsage;

    LineOutput out;
    EventWriter writer(std::move(config), out);
    uint64_t frames = 0;
    pexor::capture::Frame frame;
    // Time stands still without the empty frames: they are always asked for.
    pexor::common::SubscriptionRunner runner(
        o.channel, true,
        {.frame = [&](pexor::common::Record &record, pexor_subscriber *subscriber) {
             pexor::capture::frame_of_record(*record, subscriber, &frame);
             if (!writer.feed(frame))
                 return false;
             return ++frames != o.max_frames;
         }});
    pexor::common::StopReceiver stops;
    auto on_stop = [&runner] {
        stop_requested.store(true);
        main_wake.wake();  // after the flag is set
        runner.stop();
    };
    const char *again = o.capture ? "pexor-events: stopped again: exiting at once"
                                  : "pexor-events: stopped again: exiting at once, without unsubscribing";
    // A size limit is an output error to report, like a full disk.
    if (signals_errno != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
        !main_wake.create(pexor::common::wake_signal()) || !stops.start({again, kExitOk, on_stop, nullptr})) {
        fprintf(stderr, "%s: cannot set up signal handling: %s\n", kProgram,
                strerror(signals_errno != 0 ? signals_errno : errno));
        return kExitNoSubscriber;
    }
    // Opened before standard output is moved: -o /dev/stdout is the
    // standard output we were given.
    if (!o.output.empty()) {
        const LineOutput::Status status = out.open_file(o.output, main_wake, stop_requested);
        if (status == LineOutput::Status::kStopped)
            return kExitOk;
        if (status != LineOutput::Status::kOk) {
            fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, out.name().c_str(), strerror(errno));
            return kExitOutput;
        }
    }
    const int original_stdout = pexor::common::take_stdout();
    if (!o.output.empty() && original_stdout >= 0)
        close(original_stdout);
    if (o.output.empty() && !out.use_stdout(original_stdout)) {
        fprintf(stderr, "%s: cannot open standard output: %s\n", kProgram, strerror(errno));
        return kExitOutput;
    }
    return o.capture ? read_capture(o, input, writer) : subscribe(o, writer, runner, frames);
}

}  // namespace

int main(int argc, char **argv) {
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, parse_argv, run);
}
