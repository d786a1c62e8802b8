// The library's lines. It writes "[PEXOR Subscriber INFO]: ..." to C
// stdio's stdout and its ERROR lines to stderr. A Python program's standard
// output is its own (print, pipes to other programs), so at import both C
// streams are pointed at one unbuffered stream on fd 2: every line arrives
// on standard error, in order, as it is written. While this module calls
// the library, the lines that call causes on the calling thread are also
// held back, to be read for the exception they may explain, and then
// written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "standard_descriptors.hpp"

namespace pexor::python {

void write_fd2(const char *data, std::size_t size);
void redirect_library_lines();

// From now on the library's lines on this thread are appended to `text`
// (none: written at once again). For a thread of the module's own.
void hold_thread_lines(std::string *text);

// Holds the library's lines of one call on this thread, and writes them
// when done.
class HeldLines {
public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;

    const std::string &text() const { return text_; }
    void release();

private:
    std::string *outer_;
    std::string text_;
};

// Forgets every whole line of `text` equal to `line` (without its newline).
void drop_line(std::string &text, std::string_view line);

// The held text without its trailing newline, for a message.
std::string trimmed(const std::string &text);

// The listener's line when a signal cuts its recv short, without its
// newline: the reader's own wake-up, no news to anyone.
const std::string &interrupted_line();

// A program started with a standard descriptor closed would otherwise get
// its next socket there (the bus connection, the stream), and the library's
// lines would be written into it. Checked before each call that opens
// sockets, not only at import: a file open at import may hold the number
// for a moment.
using pexor::common::fill_closed_standard_descriptors;

}  // namespace pexor::python
