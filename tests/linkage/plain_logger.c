/*
 * A liblogger.so.0 built the plainest way: one C file, the seven symbols
 * programs use, no export list and no symbol versions. pexor-client must
 * load and run against it without a word from the dynamic loader.
 *
 * Reports are written as "plain <level> <function>: <message>" (a newline
 * added unless the message ends with one), so a test sees which library the
 * client used.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

typedef int (*report_fn)(int level, const char *file, const char *function, int line, const char *format, ...);

static int plain_report(int level, const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

int logger_level = 0;
int logger_backtrace = 0;
report_fn logger_reporter = plain_report;

static int plain_report(int level, const char *file, const char *function, int line, const char *format, ...) {
    (void)file;
    (void)line;
    char message[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    const char *end = (n > 0 && message[strlen(message) - 1] == '\n') ? "" : "\n";
    return fprintf(stderr, "plain %d %s: %s%s", level, function ? function : "?", message, end);
}

int logger_open(const char *ident, int option, int debug_level, int to_stderr) {
    (void)ident;
    (void)option;
    (void)to_stderr;
    logger_level = debug_level;
    return 0;
}

void logger_close(void) {}

const char *logger_strip(const char *path) {
    const char *slash = path ? strrchr(path, '/') : NULL;
    return slash ? slash + 1 : (path ? path : "");
}

void logger_backtrace_stderr(void) { fputs("plain backtrace\n", stderr); }
