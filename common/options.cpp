/*
 * Turns a table of option rows into usage text, getopt tables and values in the caller's fields.
 * parse_command_line() builds the getopt tables, and read_options() hands back each option found,
 * which is matched to its row again. If no row names a file, the value goes straight to the row's
 * parser; otherwise values are collected as Given entries, and apply_with_file() puts the file's
 * entries ahead of them. Parsers write through pointers, so the fields must live as long as the
 * parsers are used.
 */
#include "options.hpp"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "capture/capture.hpp"
#include "signals.hpp"

namespace pexor::common {

namespace {

// A file of options is held to a capture's rules: a regular file, each line
// and the whole bounded, so that a device or a runaway file is refused
// instead of read for ever; a few dozen short lines is what it holds.
constexpr std::size_t kMaxFileLine = 4096;
constexpr std::size_t kMaxFileBytes = 256 * 1024;

// The values of the rows without a letter, in getopt's val.
constexpr int kFirstRow = 256;
// The longest option column; a longer one puts its help on the next line.
constexpr std::size_t kMaxColumn = 28;

// True when a stop signal is blocked and waiting. The pending set is intersected with the stop
// set, so other pending signals do not count; if the pending set cannot be read, the answer is no.
bool stop_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    const sigset_t stops = stop_signal_set();
    sigset_t both;
    return sigandset(&both, &pending, &stops) == 0 && sigisemptyset(&both) == 0;
}

// /dev/null, the usual way of saying "no file".
bool is_dev_null(const std::string &path) {
    struct stat st {};
    // Told by its device number, not its name, so a symbolic link to it counts too.
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Carriage returns go as well, so a file with CRLF line ends reads like any other. Text of nothing
// but these characters gives an empty string.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// A row with letter c, name "channel" and value "N" gives "  -c, --channel N"; were the value
// optional, the end would be "[=N]".
std::string column_of(const Option &o) {
    std::string left = "  ";
    if (o.listed_as)
        return left + o.listed_as;
    if (o.letter) {
        left += '-';
        left += o.letter;
        if (o.name)
            left += ", ";
    }
    if (o.name)
        left += std::string("--") + o.name;
    if (o.value)
        left += o.optional_value ? std::string("[=") + o.value + "]" : std::string(" ") + o.value;
    return left;
}

// A value given, and where: "--NAME" or "FILE: NAME".
struct Given {
    // Points into the table itself. apply_with_file() finds an option's values by comparing this
    // address, so the rows must not move while entries exist.
    const Option *option;
    // Empty only for an optional value that was left out, and the parser then gets null. A file's
    // "name =" gives an empty string instead.
    std::optional<std::string> value;
    std::string where;
};

// Returns false so that apply() can pass it on. In the default shape a bad "x" gives "PROGRAM:
// invalid argument for --NAME: 'x'"; from a file, "FILE: NAME: " comes after the program's name.
bool refuse_value(const CommandLine &line, const Given &g) {
    const Option &o = *g.option;
    const std::string name = o.name ? std::string("--") + o.name : std::string("-") + o.letter;
    std::string message = std::string(line.program) + ": ";
    if (line.where_first || g.where != name)
        message += g.where + ": ";
    message += o.refused ? o.refused : line.where_first ? "invalid value" : "invalid argument for " + name + ":";
    message += " " + quoted(g.value ? g.value->c_str() : "");
    if (o.expected)
        message += std::string(" (") + o.expected + ")";
    fprintf(stderr, "%s\n", message.c_str());
    return false;
}

// A parser that says why has already printed its message, so a second one is left out.
bool apply(const CommandLine &line, const Given &g) {
    if (g.option->take(g.value ? g.value->c_str() : nullptr))
        return true;
    return g.option->says_why ? false : refuse_value(line, g);
}

// The lines of a file of options, "name = value" each, blank lines and
// lines starting with # ignored, as the values they give.
Parsed read_file(const CommandLine &line, const std::string &path, std::vector<Given> *given) {
    auto cannot = [&](const std::string &reason) {
        fprintf(stderr, "%s: cannot read the configuration file %s: %s\n", line.program, path.c_str(), reason.c_str());
        return Parsed::kBadUsage;
    };
    // Gives no values and no error. This has to come before the open, since a device is not a
    // regular file and would be refused.
    if (is_dev_null(path))
        return Parsed::kRun;
    std::string reason;
    // A file named "-", not standard input: options come from files.
    const int fd = pexor::capture::open_capture(path == "-" ? "./-" : path, &reason);
    if (fd < 0)
        return cannot(reason);
    std::string text;
    bool stopped = false;
    // The returned text lives in `reason`, which must stay unchanged until cannot() has printed
    // it.
    const char *problem = read_bounded(fd, kMaxFileBytes, &text, &reason, &stopped);
    close(fd);
    if (stopped)
        return Parsed::kStopped;
    if (problem)
        return cannot(problem);
    std::size_t number = 0;
    // A last line without a newline ends at the end of the text, and `start` then lies past it,
    // which ends the loop. A final newline does not add an empty line.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = std::min(text.find('\n', start), text.size());
        const std::string_view raw(text.data() + start, newline - start);
        start = newline + 1;
        number++;
        const std::string where = path + ":" + std::to_string(number);
        auto refuse = [&](const std::string &why) {
            fprintf(stderr, "%s: %s: %s\n", line.program, where.c_str(), why.c_str());
            return Parsed::kBadUsage;
        };
        // The length and NUL checks come before the comment test, so lines starting with # must
        // pass them too. The length includes the surrounding white space.
        if (raw.size() > kMaxFileLine)
            return refuse("longer than " + std::to_string(kMaxFileLine) + " bytes");
        if (raw.find('\0') != std::string_view::npos)
            return refuse("a NUL byte");  // it would cut the value where a C library reads it
        const std::string content = trim(raw);
        if (content.empty() || content[0] == '#')
            continue;
        // The first equals sign splits the line, so "a = b=c" gives the name "a" and the value
        // "b=c".
        const auto equals = content.find('=');
        if (equals == std::string::npos)
            return refuse("expected NAME = VALUE");
        const std::string name = trim(std::string_view(content).substr(0, equals));
        const auto row = std::find_if(line.options.begin(), line.options.end(),
                                      [&](const Option &o) { return o.name && name == o.name; });
        // Tested before the unknown-option case so that the row's own line is shown; the wording
        // for files goes before the general one.
        if (row != line.options.end() && (row->forbidden_in_file || row->forbidden))
            return refuse(row->forbidden_in_file ? row->forbidden_in_file : row->forbidden);
        // A row with nothing to read its value (the file's own name among
        // them) is not an option a file can give.
        if (row == line.options.end() || row->names_file || !row->take)
            return refuse("unknown option " + quoted(name.c_str()));
        given->push_back({&*row, trim(std::string_view(content).substr(equals + 1)), path + ": " + name});
    }
    return Parsed::kRun;
}

// The values once all are known: the file's first, so that the command
// line's replace them, and of each option only the last.
// A file named on the command line is read even when its name is empty
// (and refused then), so "named" is kept apart from the path.
Parsed apply_with_file(const CommandLine &line, std::optional<std::string> named, const std::vector<Given> &command_line) {
    std::vector<Given> all;
    // The default file is looked for only when none was named, and passed over when it is absent.
    // A named file goes to read_file() without that test.
    if (!named && line.default_file && access(line.default_file, F_OK) == 0)
        named = line.default_file;
    if (named) {
        if (const Parsed read = read_file(line, *named, &all); read != Parsed::kRun)
            return read;
    }
    all.insert(all.end(), command_line.begin(), command_line.end());
    // Searching from the back finds the last entry. With 5 in the file and 7, then 9 on the
    // command line, only 9 reaches the parser; the values it replaces are never checked.
    for (const Option &o : line.options) {
        const auto last = std::find_if(all.rbegin(), all.rend(), [&](const Given &g) { return g.option == &o; });
        if (last != all.rend() && !apply(line, *last))
            return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

}  // namespace

void print_usage(const CommandLine &line, FILE *to) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Option &o : line.options)
        if (!o.help.empty())
            rows.emplace_back(column_of(o), o.help);
    const std::pair<std::string, std::string> help{"  -h, --help", "show this help and exit"},
        version{"  --version", "show the version and exit"};
    rows.push_back(line.version_first ? version : help);
    rows.push_back(line.version_first ? help : version);
    // A fixed column is taken as it is. With 0 the width grows to the widest column that fits,
    // plus two spaces; "  -h, --help" has 12 characters, so it is at least 14.
    std::size_t width = line.column;
    for (const auto &[left, help] : rows)
        if (line.column == 0 && left.size() + 2 <= kMaxColumn)
            width = std::max(width, left.size() + 2);
    std::string text = std::string("Usage: ") + line.program + " " + line.synopsis + "\n";
    for (const auto &[left, help] : rows) {
        std::string lines = left;
        // At least two spaces must part a column from its help. At width 14 a column of 12
        // characters stays on the line, while one of 13 moves its help to the next.
        if (left.size() + 2 > width)
            lines += "\n" + std::string(width, ' ');
        else
            lines += std::string(width - left.size(), ' ');
        for (char c : help)
            lines += c == '\n' ? "\n" + std::string(width, ' ') : std::string(1, c);
        text += lines + "\n";
    }
    if (line.epilogue)
        text += std::string("\n") + line.epilogue;
    fputs(text.c_str(), to);
}

Parsed parse_command_line(const CommandLine &line, int argc, char **argv) {
    std::string shortopts = "h";
    std::vector<option> longopts;
    for (std::size_t i = 0; i < line.options.size(); i++) {
        const Option &o = line.options[i];
        const int has_arg = !o.value ? no_argument : o.optional_value ? optional_argument : required_argument;
        // In getopt's notation a letter c is added as "c" for a flag, "c:" for a required value
        // and "c::" for an optional one.
        if (o.letter)
            shortopts += std::string(1, o.letter) + (has_arg == no_argument ? "" : has_arg == optional_argument ? "::" : ":");
        // With a letter, both forms return that letter. Without one, the row's index is added to
        // 256, so the row at index 3 returns 259, which no letter can equal.
        if (o.name)
            longopts.push_back({o.name, has_arg, nullptr, o.letter ? o.letter : kFirstRow + static_cast<int>(i)});
    }
    longopts.push_back({"help", no_argument, nullptr, 'h'});
    longopts.push_back({"version", no_argument, nullptr, kVersionOption});
    // getopt_long() stops at this all-zero entry, so it must stay last.
    longopts.push_back({nullptr, 0, nullptr, 0});

    const bool with_file = std::any_of(line.options.begin(), line.options.end(), [](const Option &o) { return o.names_file; });
    std::vector<Given> given;
    std::optional<std::string> file;
    auto usage = [&line](FILE *to) { print_usage(line, to); };
    const Parsed parsed = read_options(argc, argv, shortopts.c_str(), longopts.data(), usage, [&](int c) {
        // The lambda takes the row by reference, so its address minus the start of the table is
        // the index used when the long options were built.
        const auto row = std::find_if(line.options.begin(), line.options.end(), [&](const Option &o) {
            return o.letter ? c == o.letter : c == kFirstRow + static_cast<int>(&o - line.options.data());
        });
        const Option &o = *row;
        if (o.forbidden) {
            fprintf(stderr, "%s: %s\n", line.program, o.forbidden);
            return false;
        }
        if (o.names_file) {
            // When the option is repeated, the last file named is the one read.
            file = optarg;
            return true;
        }
        Given g{&o, o.value ? (optarg ? std::optional<std::string>(optarg) : std::nullopt) : "yes",
                o.name ? std::string("--") + o.name : std::string("-") + o.letter};
        // The file may be named after other options, so no value is applied until the whole
        // command line has been read.
        if (with_file) {
            given.push_back(std::move(g));
            return true;
        }
        return apply(line, g);
    });
    if (parsed != Parsed::kRun)
        return parsed;
    // Comes before apply_with_file(), so a stray operand ends the program without the file being
    // opened.
    if (!line.takes_operands && no_operands(argc, argv, line.program) != Parsed::kRun)
        return Parsed::kBadUsage;
    return with_file ? apply_with_file(line, std::move(file), given) : Parsed::kRun;
}

// A returned message points into *problem and holds only while that string is unchanged. After a
// failure *bytes may hold what was read so far.
const char *read_bounded(int fd, std::size_t limit, std::string *bytes, std::string *problem, bool *stopped) {
    char buffer[4096];
    for (;;) {
        // A blocked signal does not interrupt read(), so the pending set is looked at before each
        // chunk.
        if (stop_pending()) {
            *stopped = true;
            return (*problem = "stopped").c_str();
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return (*problem = strerror(errno)).c_str();
        if (n == 0)
            return nullptr;
        // Tested before the append, so *bytes never grows past the limit through this call. Input
        // of exactly `limit` bytes is accepted.
        if (bytes->size() + static_cast<std::size_t>(n) > limit)
            return (*problem = "longer than " + std::to_string(limit) + " bytes").c_str();
        bytes->append(buffer, static_cast<std::size_t>(n));
    }
}

// Case matters, so "Yes" is refused, as are null and empty text, and a refusal leaves the field as
// it was.
Parser flag(bool *field) {
    return [field](const char *text) {
        const std::string v = text ? text : "";
        if (v == "yes" || v == "true" || v == "1")
            return *field = true, true;
        if (v == "no" || v == "false" || v == "0")
            return *field = false, true;
        return false;
    };
}

Parser bounded(long long min, long long max, long long *field) {
    return [min, max, field](const char *text) {
        // strtoll() would skip white space and take a plus sign, so the first character is checked
        // here: " 5" and "+5" are refused, and "-5" too unless min is negative.
        if (!text || !((text[0] == '-' && min < 0) || (text[0] >= '0' && text[0] <= '9')))
            return false;
        // strtoll() sets errno on overflow but does not clear it on success, so an older error
        // would refuse a good number.
        errno = 0;
        char *end = nullptr;
        const long long v = strtoll(text, &end, 10);
        if (errno != 0 || *end != '\0' || v < min || v > max)
            return false;
        *field = v;
        return true;
    };
}

Parser channel(int32_t *field) {
    return [field](const char *text) {
        if (!text)
            return false;
        errno = 0;
        char *end = nullptr;
        const long long v = strtoll(text, &end, 10);
        // Empty text stops at its own terminator, so only `end == text` catches it. The range is
        // checked while the value is still a long long: 2147483648 is refused, not wrapped.
        if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
            return false;
        *field = static_cast<int32_t>(v);
        return true;
    };
}

// Null is read as empty text, which is accepted unless `check` refuses it. The field changes only
// after the check.
Parser text_value(std::string *field, std::function<bool(const std::string &)> check) {
    return [field, check = std::move(check)](const char *value) {
        const std::string v = value ? value : "";
        if (check && !check(v))
            return false;
        *field = v;
        return true;
    };
}

Parser choice(std::string *field, std::initializer_list<const char *> choices) {
    // Copied into strings that the parser keeps, because the initializer list's array does not
    // outlive the call that builds the parser.
    std::vector<std::string> allowed(choices.begin(), choices.end());
    return [field, allowed = std::move(allowed)](const char *value) {
        const std::string v = value ? value : "";
        if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
            return false;
        *field = v;
        return true;
    };
}

}  // namespace pexor::common
