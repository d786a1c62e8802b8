// Capture lines and pexor-dump runs that the capture, dump and replay
// suites share (they link pexor_common: the frames are read with the
// programs' own reader).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "io.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace pexor::test {

// A float as its bit pattern, so that -0 and each NaN compare as written.
inline uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// The frames of a capture's text as the programs read them (LineReader from
// a file in memory); false at the first fault, which `error` then holds.
inline bool frames_in(const std::string &text, std::vector<capture::Frame> *frames, capture::ParseError *error) {
    frames->clear();
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0 || !write_all(fd, text) || lseek(fd, 0, SEEK_SET) != 0) {
        *error = {0, "cannot hold the capture in memory"};
        if (fd >= 0)
            close(fd);
        return false;
    }
    capture::LineReader reader(fd, {});
    capture::Frame frame;
    while (reader.next(&frame))
        frames->push_back(frame);
    close(fd);
    if (reader.failed())
        *error = reader.error();
    return !reader.failed();
}

// pexor-dump ARGS... run to its end.
inline ProcessResult run_dump(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    args.insert(args.begin(), dump_path());
    Subprocess dump({args});
    return dump.wait(timeout);
}

// One frame as pexor-dump writes it; a detection's fields for a frame of
// the test's own.
inline const std::string kGoodLine =
    R"({"timestamp":1,"detections":[{"id":1,"class":1,"name":"person","score":70,"left":-0.08,"top":0.62,"right":0.08,"bottom":0.38}]})";

inline std::string with_detection(const std::string &fields) { return R"({"timestamp":2,"detections":[)" + fields + "]}"; }
inline const std::string kDet = R"("id":1,"class":0,"name":"person","score":70,"left":0,"top":0,"right":1)";

// Three frames with the values at the edges of their types, and the calls
// the service records of a dump that ends after them.
inline const std::string kCaptureLines = kGoodLine + "\n" +
                                         R"({"timestamp":2,"detections":[{"id":-1,"class":-1,"name":"None","score":0,"left":"NaN","top":-0,"right":"Infinity","bottom":"-Infinity"}]})"
                                         "\n" +
                                         R"({"timestamp":3,"detections":[{"id":7,"class":2,"name":"car","score":4294967295,"left":1e-45,"top":0.1,"right":3.4028235e+38,"bottom":-1}]})"
                                         "\n";

inline const std::string kEnded = "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n";

}  // namespace pexor::test
