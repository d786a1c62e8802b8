// The capture format: one JSON object per frame, one line each, as
// pexor-dump writes it and pexor-sim --replay and the other tools read it.
//
//   {"timestamp":1797611438420980,"detections":[{"id":1,"class":0,"name":"person",
//    "score":70,"left":-0.08,"top":0.62,"right":0.08,"bottom":0.38}]}
//
// The timestamp is exact for every uint64; id and class are the record's
// int32 values (-1: the service sent none); each edge is the shortest
// decimal that reads back to the same float, -0 included, and NaN and the
// infinities are the strings "NaN", "Infinity" and "-Infinity". NaN payloads
// are not kept: every NaN reads back as the one quiet NaN.
//
// This is the only reader and writer of the format in the project: the
// writer in writer.cpp, the reader in reader.cpp, the framing for the
// stream in framer.cpp, one header for all three.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pexor_detections;  // the library's record (pexor_subscriber.h)

namespace pexor::capture {

struct Detection {
    int32_t id = -1;
    int32_t det_class = -1;
    std::string name;  // from the class table of the subscriber that captured it
    uint32_t score = 0;
    float left = 0, top = 0, right = 0, bottom = 0;
};

struct Frame {
    uint64_t timestamp = 0;
    std::vector<Detection> detections;
};

// Appends the frame's line, newline included.
void append_line(std::string &out, const Frame &frame);

// Lines straight from the records a subscriber hands over: the bytes
// append_line() writes for the same frame, each detection named
// name_of(det_class). The class table is fixed for a subscription, so each
// name is escaped once, kept by where its text lives: name_of must give
// text that stays put and unchanged as long as the writer is used (the
// library's names do until close), and so few distinct places that keeping
// them all is bounded (one per class of the table, and "None").
class RecordWriter {
public:
    using NameOf = std::function<std::string_view(int32_t det_class)>;

    explicit RecordWriter(NameOf name_of) : name_of_(std::move(name_of)) {}

    // Appends the record's line, newline included.
    void append_line(std::string &out, const pexor_detections &record);

private:
    const std::string &quoted_name(int32_t det_class);

    NameOf name_of_;
    std::unordered_map<const char *, std::string> quoted_;  // by the name's text
};

// One line (without its newline) into `frame`. On failure returns false and
// sets `reason` to one line that says what is wrong, e.g.
// "detection 2: \"left\" is missing". A NUL byte anywhere is refused: JSON
// text holds none, and a parser that stops at it would take the junk after
// it for a frame. Input echoed in a reason is cut to a short prefix.
bool parse_line(std::string_view line, Frame *frame, std::string *reason);

struct ParseError {
    std::size_t line = 0;  // 1-based
    std::string reason;
};

// The longest line the readers take, its newline not counted: sixteen times
// a frame of 300 detections with 32-byte names (about 60 KiB), so that a
// file that is not a capture (or has no newline at all) is refused at its
// first long line instead of being read whole.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// A capture read line by line from a descriptor it does not own: at most one
// line and one read buffer are held, whatever the length of the file.
//
//   LineReader reader(fd, {.ignore_torn_end = true});
//   Frame frame;
//   while (reader.next(&frame)) ...
//   if (reader.failed()) ... reader.error()
//
// A seekable descriptor is read with pread from the reader's own offset, so
// that several readers may share one descriptor and rewind() starts again.
// A final line without its newline that does not parse is a torn end (a
// writer that was killed, a full disk): an error unless ignore_torn_end,
// which ends the capture before it (torn_end() then gives its number).
class LineReader {
public:
    struct Options {
        bool ignore_torn_end = false;
        // A read cut short by a signal (EINTR) while this is set ends the
        // capture there instead of being retried: stopped() then says so.
        // For a reader on a pipe that a stop must end, the wake signal open
        // to its thread.
        const std::atomic<bool> *stop = nullptr;
    };

    explicit LineReader(int fd, Options options);
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next frame into `frame`; false at the end of the capture or at the
    // first fault (failed() says which).
    bool next(Frame *frame);

    bool failed() const { return failed_; }
    // The fault: line 0 when reading itself failed (the reason is then the
    // system's, e.g. "Is a directory").
    const ParseError &error() const { return error_; }
    // The number of the line that next() returned last.
    std::size_t line() const { return line_; }
    // The number of the torn final line left out; 0: none.
    std::size_t torn_end() const { return torn_end_; }
    // The capture ended at a stop (Options::stop), not at its end.
    bool stopped() const { return stopped_; }

    // Back to the first line; false (errno set) when the descriptor cannot
    // seek.
    bool rewind();

private:
    bool fill();
    bool fail(std::size_t line, std::string reason);

    int fd_;
    Options options_;
    bool positional_ = false;
    off_t offset_ = 0;
    std::string buffer_;
    std::size_t start_ = 0;  // of the unread part of buffer_
    std::size_t scan_ = 0;   // where the search for the next newline goes on
    bool eof_ = false;
    bool failed_ = false;
    ParseError error_;
    std::size_t line_ = 0;
    std::size_t torn_end_ = 0;
    bool stopped_ = false;
};

// Opens the capture at `path` for reading, "-" being standard input (not
// duplicated: do not close it). Any other path must name a regular file: a
// directory, a FIFO or a device is refused without waiting on it. On
// failure returns -1 and sets `reason` (e.g. "Is a directory").
int open_capture(const std::string &path, std::string *reason);

// The one line on standard error for a reader's fault, behind "PROGRAM: ":
// "cannot read PATH: REASON" or "PATH:LINE: REASON".
void report(const char *program, const std::string &path, const ParseError &error);

// The frame as the service sends it: a 4-byte big-endian length, then the
// Scene packed with the exported codec. An id or class of -1 is left out of
// the message, which the reader turns back into -1.
std::string framed_scene(const Frame &frame);
// The same into `bytes`, whose storage is reused.
void framed_scene_into(std::string &bytes, const Frame &frame);

}  // namespace pexor::capture
