// Fuzz target: the capture format's reader. The input is one line and, cut
// at its newlines, a whole capture.
//
// - A line is read alike by the reader's shortcut for the writer's own lines
//   and by the general JSON parser (the same line with a space after its
//   opening brace, which only the general parser takes): both take it or
//   both refuse it, with the same frame.
// - A frame that was read is written again and reads back to the same frame.
// - The line reader over the input in a file yields the lines that
//   parse_line takes, in order, with their numbers, and stops at the first
//   one it refuses, or at a torn end when asked to.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capture/capture.hpp"

namespace {

using pexor::capture::Frame;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_capture_line: %s\n", what);
    abort();
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    uint32_t x, y;
    memcpy(&x, &a, 4);
    memcpy(&y, &b, 4);
    return x == y;
}

bool same(const Frame &a, const Frame &b) {
    if (a.timestamp != b.timestamp || a.detections.size() != b.detections.size())
        return false;
    for (std::size_t i = 0; i < a.detections.size(); i++) {
        const auto &x = a.detections[i], &y = b.detections[i];
        if (x.id != y.id || x.det_class != y.det_class || x.name != y.name || x.score != y.score ||
            !same_float(x.left, y.left) || !same_float(x.top, y.top) || !same_float(x.right, y.right) ||
            !same_float(x.bottom, y.bottom))
            return false;
    }
    return true;
}

void check_line(std::string_view line) {
    Frame frame;
    std::string reason;
    const bool taken = pexor::capture::parse_line(line, &frame, &reason);
    if (!taken && reason.empty())
        fail("a refusal without a reason");
    if (!line.empty() && line[0] == '{') {
        const std::string spaced = "{ " + std::string(line.substr(1));
        Frame general;
        std::string general_reason;
        const bool general_taken = pexor::capture::parse_line(spaced, &general, &general_reason);
        if (taken != general_taken)
            fail("the shortcut and the general parser disagree");
        if (taken && !same(frame, general))
            fail("the shortcut and the general parser read different frames");
    }
    if (taken) {
        std::string written;
        pexor::capture::append_line(written, frame);
        written.pop_back();
        Frame again;
        if (!pexor::capture::parse_line(written, &again, &reason) || !same(frame, again))
            fail("a frame written again does not read back");
    }
}

void check_capture(std::string_view text, bool ignore_torn_end) {
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("memfd");
    lseek(fd, 0, SEEK_SET);
    pexor::capture::LineReader reader(fd, {ignore_torn_end});
    Frame frame;
    std::size_t number = 0;
    std::string_view rest = text;
    for (;;) {
        const bool got = reader.next(&frame);
        if (!got)
            break;
        number++;
        if (reader.line() != number)
            fail("a frame with the wrong line number");
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        Frame expected;
        std::string reason;
        if (!pexor::capture::parse_line(line, &expected, &reason) || !same(frame, expected))
            fail("the line reader yields what parse_line does not");
    }
    if (reader.failed() && reader.error().line != number + 1)
        fail("a fault on a line other than the next");
    if (reader.torn_end() != 0 && (reader.failed() || reader.torn_end() != number + 1 || !ignore_torn_end))
        fail("a torn end in the wrong place");
    if (!reader.failed() && reader.torn_end() == 0 && !rest.empty())
        fail("the reader ended before the input did");
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    check_line(text.substr(0, text.find('\n')));
    check_capture(text, size % 2 == 0);
    return 0;
}
