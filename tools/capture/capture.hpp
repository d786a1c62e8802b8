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
// This is the only reader and writer of the format in the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One line (without its newline) into `frame`. On failure returns false and
// sets `reason` to one line that says what is wrong, e.g.
// "detection 2: \"left\" is missing".
bool parse_line(std::string_view line, Frame *frame, std::string *reason);

struct ParseError {
    std::size_t line = 0;  // 1-based
    std::string reason;
};

// A whole capture: every line a frame. The final newline may be missing;
// an empty line elsewhere is an error. Stops at the first bad line.
bool parse_capture(std::string_view text, std::vector<Frame> *frames, ParseError *error);

// A file whole, as the programs read a capture or a framed stream
// (pexor-dump --framed). On failure errno says why.
bool read_file(const std::string &path, std::string *bytes);

// The capture file at `path`. On failure returns false after one line on
// standard error, behind "PROGRAM: ": "cannot read PATH: REASON" or
// "PATH:LINE: REASON".
bool read_capture_file(const char *program, const std::string &path, std::vector<Frame> *frames);

// The frame as the service sends it: a 4-byte big-endian length, then the
// Scene packed with the exported codec. An id or class of -1 is left out of
// the message, which the reader turns back into -1.
std::string framed_scene(const Frame &frame);

}  // namespace pexor::capture
