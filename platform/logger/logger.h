/*
 * Stand-in for the device's logging library (liblogger.so.0). Same symbols
 * and soname as the device's, so programs built against it run unchanged
 * against the real one there.
 *
 * Behaviour of this stand-in:
 *  - every report is one line on standard error:
 *        "LOG <level> <file>:<line> <function>: <message>"
 *    (no newline is added when the message already ends with one);
 *  - logger_open() sets logger_level to its debug level, then lets the
 *    environment variables LOGGER_LEVEL and LOGGER_BACKTRACE (integers)
 *    override logger_level and logger_backtrace, so tests can choose them;
 *  - logger_backtrace_stderr() writes the line "LOG backtrace" to standard
 *    error.
 */
#ifndef LOGGER_H
#define LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* printf-style report function: level, source file, function, line, format. */
typedef int (*logger_report_fn)(int level, const char *file, const char *function, int line,
                                const char *format, ...);

/* The report function in use; callers call through it. */
extern logger_report_fn logger_reporter;
/* Reports whose level is above this are skipped by callers. Default 0. */
extern int logger_level;
/* When 1 or more, callers call logger_backtrace_stderr() after error reports. Default 0. */
extern int logger_backtrace;

/*
 * Open the logger. ident: the program's identity, shown by nothing here.
 * option: reserved flags (0). debug_level: becomes logger_level.
 * to_stderr: 1 to write to standard error (the stand-in always does).
 * Returns 0.
 */
int logger_open(const char *ident, int option, int debug_level, int to_stderr);
void logger_close(void);
/* The text to show for a source path: its last component. */
const char *logger_strip(const char *path);
/* Write a backtrace marker to standard error. */
void logger_backtrace_stderr(void);

#ifdef __cplusplus
}
#endif

#endif /* LOGGER_H */
