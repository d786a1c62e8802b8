// The library's one writer for its lines on the standard streams.
#pragma once

namespace pexor {

// "[PEXOR Subscriber ERROR]: " + text + newline, on standard error.
void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "[PEXOR Subscriber INFO]: " + text + newline, on standard output.
void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pexor
