/*
 * Both loggers pass their arguments as a va_list to one shared writer, which emits prefix, text
 * and newline.
 */
#include "log.hpp"

#include <cstdarg>
#include <cstdio>

#include "lines.hpp"

namespace pexor {
namespace {

void write_line(FILE *stream, const char *prefix, const char *format, va_list args) {
    // One whole line even when several threads log at once.
    flockfile(stream);
    fputs(prefix, stream);
    // Uses up args, so a second pass would need a va_copy made beforehand.
    vfprintf(stream, format, args);
    fputc('\n', stream);
    funlockfile(stream);
}

}  // namespace

void log_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(stderr, lines::kErrorPrefix, format, args);
    va_end(args);
}

void log_info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Not flushed here, so with stdout buffered this line may appear after a later error line.
    write_line(stdout, lines::kInfoPrefix, format, args);
    va_end(args);
}

}  // namespace pexor
