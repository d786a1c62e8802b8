/*
 * Formats each report into one line on stderr and holds the level, the backtrace switch and the
 * report function that callers go through. The report function itself drops nothing by level.
 * logger_open() stores its argument first, so that a value from the environment, read after it,
 * wins.
 */
#include "logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int report(int level, const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

int logger_level = 0;
int logger_backtrace = 0;
logger_report_fn logger_reporter = report;

/* One fprintf per part; stderr is unbuffered, so lines of one process stay whole. */
static int report(int level, const char *file, const char *function, int line, const char *format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    /* vsnprintf() cuts a message at 2047 bytes and returns the uncut length, so the length is
       measured in the buffer. */
    size_t len = strlen(message);
    const char *end = (len > 0 && message[len - 1] == '\n') ? "" : "\n";
    return fprintf(stderr, "LOG %d %s:%d %s: %s%s", level, file ? file : "?", line,
                   function ? function : "?", message, end);
}

static void override_from_env(const char *name, int *target) {
    const char *value = getenv(name);
    /* Unset or empty leaves the target as it was; text without a leading number gives 0. */
    if (value && *value)
        *target = (int)strtol(value, NULL, 10);
}

int logger_open(const char *ident, int option, int debug_level, int to_stderr) {
    (void)ident;
    (void)option;
    (void)to_stderr;
    logger_level = debug_level;
    override_from_env("LOGGER_LEVEL", &logger_level);
    override_from_env("LOGGER_BACKTRACE", &logger_backtrace);
    return 0;
}

void logger_close(void) {}

const char *logger_strip(const char *path) {
    if (!path)
        return "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void logger_backtrace_stderr(void) { fputs("LOG backtrace\n", stderr); }
