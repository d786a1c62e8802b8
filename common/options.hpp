// The option table of the project's programs: a row per option, from which
// the usage text, the getopt_long tables and the reading of a file of
// options all come, so that adding an option is adding a row. A value is
// read by its row's parser whether it came from the command line or from a
// file, and a refused one gets the same message shape everywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "command_line.hpp"

namespace pexor::common {

// Reads a value into the field it sets; false refuses it. A flag's parser
// is given "yes" from the command line, and "yes" or "no" (or true/false,
// 1/0) from a file. An option with an optional value is given null when it
// comes without one.
using Parser = std::function<bool(const char *value)>;

struct Option {
    const char *name = nullptr;  // the long option, without dashes; null: a short one only
    char letter = 0;             // the short option; 0: none
    const char *value = nullptr; // the value's name in the usage; null: a flag
    std::string help{};          // the usage's lines for it ('\n' between); empty: not listed
    // Its column in the usage, when one line there lists it with another
    // row (which has no help of its own); null: from the name and value.
    const char *listed_as = nullptr;
    Parser take{};
    // After a refused value, in parentheses: what would have done.
    const char *expected = nullptr;
    // The words before a refused value; null: the table's own.
    const char *refused = nullptr;
    bool optional_value = false;  // --name[=VALUE]
    bool says_why = false;        // the parser reports a refusal itself
    // Refused outright wherever it is given, with this line (on the command
    // line, in a file).
    const char *forbidden = nullptr, *forbidden_in_file = nullptr;
    // The option names a file of options, read before the command line's values.
    bool names_file = false;
};

struct CommandLine {
    const char *program;
    // After "Usage: PROGRAM ": the synopsis and the description, each line
    // ending in '\n'.
    const char *synopsis;
    std::vector<Option> options{};
    // Free text after the list of options (exit status, signals); may be null.
    const char *epilogue = nullptr;
    // Operands are the program's to read (from optind); otherwise any is refused.
    bool takes_operands = false;
    // "PROGRAM: --NAME: invalid value 'V' (EXPECTED)" rather than
    // "PROGRAM: invalid argument for --NAME: 'V' (EXPECTED)".
    bool where_first = false;
    // The column of the help lines; 0: past the widest option (at most 28).
    std::size_t column = 0;
    // --version listed before -h, --help.
    bool version_first = false;
    // The file of options read when the command line names none, if it exists.
    const char *default_file = nullptr;
};

// The usage text: the synopsis, the rows (then -h, --help and --version, or
// the other way round), the epilogue.
void print_usage(const CommandLine &line, FILE *to);

// Reads the command line by the table: -h and --help print the usage to
// standard output, --version the version; an unknown option or a missing
// value prints the usage to standard error; a refused value is one line on
// standard error. Each value is taken as it comes, in order. A table with a
// row that names a file of options takes the values once all are read
// instead: the file's (then the default file's, when it exists), then the
// command line's, the last given of each option only, in the table's order.
Parsed parse_command_line(const CommandLine &line, int argc, char **argv);

// --- files ---

// All of `fd`, at most `limit` bytes. Null, or what went wrong; "stopped"
// (and *stopped set) when a stop signal is pending, which a program that
// blocks them from the start sees while it reads.
const char *read_bounded(int fd, std::size_t limit, std::string *bytes, std::string *problem, bool *stopped);

// --- parsers ---

// A flag: true, or "yes"/"no" from a file.
Parser flag(bool *field);
// A decimal number from `min` to `max`, a leading '-' allowed where min < 0.
Parser bounded(long long min, long long max, long long *field);
template <class Number>
Parser bounded(long long min, long long max, Number *field) {
    return [min, max, field](const char *text) {
        long long v = 0;
        if (!bounded(min, max, &v)(text))
            return false;
        *field = static_cast<Number>(v);
        return true;
    };
}
// Digits only, 0 to `max` (parse_number).
template <class Number>
Parser digits(Number max, Number *field) {
    return [max, field](const char *text) { return text && parse_number(text, max, field); };
}
// Digits only, 1 or more (parse_count).
template <class Count>
Parser count(Count *field) {
    return [field](const char *text) { return text && parse_count(text, field); };
}
// Any int32, as -c CHANNEL reads it.
Parser channel(int32_t *field);
// Any text (a name, a file's path), or one that `check` accepts.
Parser text_value(std::string *field, std::function<bool(const std::string &)> check = nullptr);
// One of `choices`.
Parser choice(std::string *field, std::initializer_list<const char *> choices);

}  // namespace pexor::common
