/*
 * Routes text written to C stdio's stdout and stderr to descriptor 2 or into a string of the
 * calling thread. After redirect_library_lines() both streams end in lines_write(), which looks at
 * the thread's held_lines pointer; HeldLines sets that pointer for a scope and passes its text on
 * at the end. The other functions tidy held text for use in messages.
 */
#include "held_lines.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lines.hpp"

namespace pexor::python {
namespace {

thread_local std::string *held_lines = nullptr;

ssize_t lines_write(void *, const char *data, size_t size) {
    if (held_lines)
        held_lines->append(data, size);
    else
        write_fd2(data, size);
    return static_cast<ssize_t>(size);
}

}  // namespace

void write_fd2(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // standard error is gone: as with stdio, the text is dropped
        // write() may take less than asked: 60 of 100 bytes leaves 40 to send from offset 60.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void redirect_library_lines() {
    cookie_io_functions_t io{};
    io.write = lines_write;
    FILE *lines = fopencookie(nullptr, "w", io);
    if (!lines)
        return;
    setvbuf(lines, nullptr, _IONBF, 0);
    // Text still buffered in the old streams goes out before they are replaced, or it would come
    // after newer lines.
    fflush(stdout);
    fflush(stderr);
    stdout = lines;
    stderr = lines;
}

void hold_thread_lines(std::string *text) { held_lines = text; }

HeldLines::HeldLines() : outer_(held_lines) { held_lines = &text_; }

HeldLines::~HeldLines() {
    // The pointer is restored first because release() does nothing while this object is the one
    // still holding.
    held_lines = outer_;
    release();
}

void HeldLines::release() {
    if (held_lines == &text_)
        return;
    if (outer_)
        outer_->append(text_);
    else
        write_fd2(text_.data(), text_.size());
    text_.clear();
}

void drop_line(std::string &text, std::string_view line) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view one(text.data() + start, end - start);
        // Compared without the newline but kept with it: dropping "b" from "a\nb\nc" leaves
        // "a\nc".
        if (one.substr(0, one.size() - (one.back() == '\n' ? 1 : 0)) != line)
            kept.append(one);
        start = end;
    }
    text = std::move(kept);
}

std::string trimmed(const std::string &text) {
    std::string out = text;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

const std::string &interrupted_line() {
    static const std::string line = [] {
        char text[128];
        snprintf(text, sizeof text, pexor::lines::kInterrupted, pexor::lines::kSocketReader);
        return pexor::lines::kInfoPrefix + std::string(text);
    }();
    return line;
}

}  // namespace pexor::python
