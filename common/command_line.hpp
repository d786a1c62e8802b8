// The command-line conventions the project's programs share: -h (and --help)
// prints the usage to standard output and ends with 0, as --version does
// with the project's version; an unknown option, a missing argument or a bad
// value ends with 2 after saying so on standard error. Inline, but part of
// pexor_common: its version comes from that target, and the option table
// (options.hpp, options.cpp) is built on it. For the tools and pexor-sim
// alike (it throws and uses std::string: not for pexor-client).
#pragma once

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "text.hpp"

namespace pexor::common {

// What the command line asks for: to run, or to end at once (kStopped: a
// stop signal came while it was read, which ends the program as a stop does).
enum class Parsed { kRun, kHelp, kBadUsage, kStopped };

// The value of --version in a program's long options:
//   {"version", no_argument, nullptr, kVersionOption}
constexpr int kVersionOption = 0x7e00;

// The text of a value the command line refused, for its message: a prefix
// short enough for one line, so that a 10,000-digit number is not echoed,
// with control characters and backslashes escaped (\xNN, \\), so that the
// value cannot move the terminal's cursor or forge a line of its own.
inline std::string quoted(const char *value) {
    const text::Echo echo = text::echo(value ? value : "");
    static const char kHex[] = "0123456789abcdef";
    std::string shown = "'";
    for (const char ch : echo.shown) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xf];
        } else {
            shown += ch;
        }
    }
    if (echo.cut_short)
        return shown + "...' (" + std::to_string(std::string_view(value).size()) + " bytes)";
    return shown + "'";
}

// The exit status of a command line that does not run.
constexpr int exit_status(Parsed parsed) { return parsed == Parsed::kBadUsage ? 2 : 0; }

// Reads the options with getopt_long (`longopts` may be null). 'h' is
// the help; getopt's '?' (unknown option, missing argument) prints the usage
// to standard error. Every other option goes to `take(c)`, its argument in
// optarg, which returns false once it has reported a bad value.
template <class Usage, class Take>
Parsed read_options(int argc, char **argv, const char *shortopts, const option *longopts, Usage &&usage, Take &&take) {
    int c;
    while ((c = getopt_long(argc, argv, shortopts, longopts, nullptr)) != -1) {
        if (c == 'h') {
            usage(stdout);
            return Parsed::kHelp;
        }
        if (c == kVersionOption) {
            printf("%s %s\n", program_invocation_short_name, PEXOR_PROJECT_VERSION);
            return Parsed::kHelp;
        }
        if (c == '?') {
            usage(stderr);
            return Parsed::kBadUsage;
        }
        if (!take(c))
            return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

// For programs that take no operands: reports the first one left after the
// options.
inline Parsed no_operands(int argc, char **argv, const char *program) {
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", program, argv[optind]);
        return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

// main() of a program whose command line `parse` reads and `run` carries
// out (the status it returns is the program's). An exception (memory that
// ran out) ends it with one line and status 1, never with an abort.
// `run` may take the options by reference, to wipe what it consumes (a
// password).
template <class Options, class Run>
int parse_and_run(int argc, char **argv, Parsed (*parse)(int, char **, Options *), Run &&run) {
    try {
        Options options;
        const Parsed parsed = parse(argc, argv, &options);
        return parsed == Parsed::kRun ? run(options) : exit_status(parsed);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: out of memory\n", program_invocation_short_name);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    }
    return 1;
}

// A decimal number from 0 to `max`: digits only (no sign, no white space).
// What does not fit is refused, never wrapped.
template <class Number>
bool parse_number(const char *text, Number max, Number *value) {
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(max))
        return false;
    *value = static_cast<Number>(v);
    return true;
}

// A decimal count of 1 or more that fits `Count`, read as parse_number reads.
template <class Count>
bool parse_count(const char *text, Count *value) {
    Count v = 0;
    if (!parse_number(text, std::numeric_limits<Count>::max(), &v) || v == 0)
        return false;
    *value = v;
    return true;
}

}  // namespace pexor::common
