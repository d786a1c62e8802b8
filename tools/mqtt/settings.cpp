#include "settings.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "capture/capture.hpp"
#include "command_line.hpp"
#include "topics.hpp"

namespace pexor::mqtt {

void usage(FILE *to) {
    fprintf(to,
            "Usage: %s [OPTION]...\n"
            "Subscribe to the detection service and publish every frame to an MQTT broker.\n"
            "\n"
            "  -c, --channel CHANNEL     input channel to subscribe to (default 0)\n"
            "  -e, --empty-hits          also publish frames without detections\n"
            "  --broker URL              mqtt://HOST[:PORT] (default mqtt://localhost:1883),\n"
            "                            or mqtts://HOST[:PORT] for TLS (default port 8883)\n"
            "  --device NAME             the device's topic level (default: the host name)\n"
            "  --prefix PREFIX           the first topic levels (default pexor)\n"
            "  --qos 0|1                 quality of service of the frames (default 0)\n"
            "  --queue N                 frames held while the broker is away (default 1000)\n"
            "  --keepalive S             seconds between keep-alive pings (default 30)\n"
            "  --client-id ID            MQTT client id (default pexor-DEVICE-CHANNEL)\n"
            "  --ca-file FILE            CA certificates for mqtts:// (default: the system's)\n"
            "  --cert FILE, --key FILE   client certificate and key for mqtts://\n"
            "  --username NAME           user name at the broker; the password comes from\n"
            "  --password-file FILE      FILE (only its owner may read it) or from the\n"
            "                            environment variable PEXOR_MQTT_PASSWORD\n"
            "  --discovery PREFIX        publish discovery configs under PREFIX\n"
            "  --expire-after S          seconds a count stays valid in them without a\n"
            "                            message (default 180); sent again every S/3\n"
            "  --config FILE             read options from FILE (default %s\n"
            "                            when it exists); the command line wins\n"
            "  --version                 show the version and exit\n"
            "  -h, --help                show this help and exit\n"
            "\n"
            "Exit status: 0 SIGINT, SIGTERM or SIGHUP; 1 the program could not set itself\n"
            "up; 2 bad usage, configuration or password file; 3 the broker refused the\n"
            "connection.\n",
            kProgram, kDefaultConfig);
}

namespace {

// The configuration file is held to a capture's rules: a regular file, each
// line and the whole bounded, so that a device or a runaway file is refused
// instead of read for ever; a few dozen short lines is what it holds.
constexpr std::size_t kMaxConfigLine = 4096;
constexpr std::size_t kMaxConfigBytes = 256 * 1024;
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

// Set when a stop signal came while a file was read: the program then ends
// as a stop ends it.
bool stopped = false;

// The stop signals are blocked from the start of main, so a read is not
// interrupted by them: it looks whether one is waiting before each chunk.
bool stop_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

// All of `fd`, at most `limit` bytes. Null, or what went wrong.
const char *read_bounded(int fd, std::size_t limit, std::string *bytes, std::string *problem) {
    char buffer[4096];
    for (;;) {
        if (stop_pending()) {
            stopped = true;
            return (*problem = "stopped").c_str();
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return (*problem = strerror(errno)).c_str();
        if (n == 0)
            return nullptr;
        if (bytes->size() + static_cast<std::size_t>(n) > limit)
            return (*problem = "longer than " + std::to_string(limit) + " bytes").c_str();
        bytes->append(buffer, static_cast<std::size_t>(n));
    }
}

// /dev/null, the usual way of saying "no file".
bool is_dev_null(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// The options that take a value and may appear in a configuration file.
const char *const kValued[] = {"channel",  "broker",  "device",   "prefix",   "qos",           "queue",
                               "keepalive", "client-id", "ca-file", "cert", "key", "username",
                               "password-file", "discovery", "expire-after"};

bool is_valued(const std::string &name) {
    for (const char *v : kValued)
        if (name == v)
            return true;
    return false;
}

bool parse_int(const std::string &text, long long min, long long max, long long *value) {
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_bool(const std::string &text, bool *value) {
    if (text == "yes" || text == "true" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

// `where` is "--NAME" for the command line, "FILE:LINE: NAME" for the file.
bool apply(const std::string &name, const std::string &value, const std::string &where, Settings *s) {
    auto bad = [&](const char *expected) {
        fprintf(stderr, "%s: %s: invalid value %s (%s)\n", kProgram, where.c_str(),
                pexor::common::quoted(value.c_str()).c_str(), expected);
        return false;
    };
    long long n = 0;
    if (name == "channel") {
        if (!parse_int(value, INT32_MIN, INT32_MAX, &n))
            return bad("an int32");
        s->channel = static_cast<int32_t>(n);
    } else if (name == "empty-hits") {
        if (!parse_bool(value, &s->empty_hits))
            return bad("yes or no");
    } else if (name == "broker") {
        if (!parse_broker(value, &s->broker))
            return bad("mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    } else if (name == "device") {
        if (!valid_level(value))
            return bad("one topic level: not empty, no '/', '+', '#' or control characters");
        s->device = value;
    } else if (name == "prefix") {
        if (!valid_prefix(value))
            return bad("topic levels: not empty, no empty level, no '+', '#' or control characters");
        s->prefix = value;
    } else if (name == "qos") {
        if (!parse_int(value, 0, 1, &n))
            return bad("0 or 1");
        s->qos = static_cast<int>(n);
    } else if (name == "queue") {
        if (!parse_int(value, 1, 10000000, &n))
            return bad("1 to 10000000 frames");
        s->queue = static_cast<std::size_t>(n);
    } else if (name == "keepalive") {
        if (!parse_int(value, 5, 65535, &n))
            return bad("5 to 65535 seconds");
        s->keepalive = static_cast<int>(n);
    } else if (name == "client-id") {
        if (value.empty() || value.size() > 65535)
            return bad("not empty");
        s->client_id = value;
    } else if (name == "ca-file") {
        s->ca_file = value;
    } else if (name == "cert") {
        s->cert = value;
    } else if (name == "key") {
        s->key = value;
    } else if (name == "username") {
        if (value.empty())
            return bad("not empty");
        s->username = value;
    } else if (name == "password-file") {
        if (!read_password_file(value, &s->password))
            return false;
        s->have_password = true;
    } else if (name == "discovery") {
        if (!valid_prefix(value))
            return bad("topic levels: not empty, no empty level, no '+', '#' or control characters");
        s->discovery = value;
    } else if (name == "expire-after") {
        if (!parse_int(value, 3, 86400, &n))
            return bad("3 to 86400 seconds");
        s->expire_after = static_cast<int>(n);
    }
    return true;
}

std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return escape_level(name);
}

}  // namespace

bool parse_broker(const std::string &url, Broker *broker) {
    Broker b;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        b.port = 8883;
        rest = url.substr(8);
    } else {
        return false;
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        b.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        const auto colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    if (b.host.empty() || b.host.find_first_of("/@?# ") != std::string::npos)
        return false;
    if (!port.empty()) {
        long long n = 0;
        if (port[0] == '-' || !parse_int(port, 1, 65535, &n))
            return false;
        b.port = static_cast<int>(n);
    }
    b.url = url;
    *broker = b;
    return true;
}

bool read_password_file(const std::string &path, std::string *password) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        struct stat link {};
        if (errno == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            // The owner and mode checked must be those of the file named: a
            // link could hand another private file's first line (root's,
            // when the program runs as root) to the broker.
            fprintf(stderr,
                    "%s: refusing the password file %s: a symbolic link, which is not followed, so that no link "
                    "can pass another private file to the broker; name the file itself\n",
                    kProgram, path.c_str());
            return false;
        }
        fprintf(stderr, "%s: cannot read the password file %s: %s\n", kProgram, path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    const char *problem = nullptr;
    if (fstat(fd, &st) != 0)
        problem = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if ((st.st_mode & 077) != 0)
        problem = "others may read or write it (chmod 600 it)";
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        problem = "owned by another user";
    std::string bytes, reason;
    if (!problem)
        problem = read_bounded(fd, kMaxPasswordBytes, &bytes, &reason);
    close(fd);
    if (stopped)
        return false;
    if (problem) {
        fprintf(stderr, "%s: refusing the password file %s: %s\n", kProgram, path.c_str(), problem);
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    const auto newline = bytes.find('\n');
    if (newline != std::string::npos) {
        explicit_bzero(bytes.data() + newline, bytes.size() - newline);
        bytes.resize(newline);
    }
    if (bytes.find('\0') != std::string::npos) {
        // It would cut the password where libmosquitto reads it.
        fprintf(stderr, "%s: refusing the password file %s: line 1 holds a NUL byte\n", kProgram, path.c_str());
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    if (bytes.empty()) {
        fprintf(stderr, "%s: refusing the password file %s: its first line is empty\n", kProgram, path.c_str());
        return false;
    }
    *password = std::move(bytes);
    return true;
}

Read read_config(const std::string &path, std::vector<Assignment> *assignments) {
    auto cannot = [&](const std::string &reason) {
        fprintf(stderr, "%s: cannot read the configuration file %s: %s\n", kProgram, path.c_str(), reason.c_str());
        return Read::kBadUsage;
    };
    if (is_dev_null(path))
        return Read::kRun;
    std::string reason;
    // A file named "-", not standard input: settings come from files.
    const int fd = pexor::capture::open_capture(path == "-" ? "./-" : path, &reason);
    if (fd < 0)
        return cannot(reason);
    std::string text;
    const char *problem = read_bounded(fd, kMaxConfigBytes, &text, &reason);
    close(fd);
    if (stopped)
        return Read::kStopped;
    if (problem)
        return cannot(problem);
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, newline - start);
        start = newline + 1;
        number++;
        const std::string where = path + ":" + std::to_string(number);
        if (line.size() > kMaxConfigLine) {
            fprintf(stderr, "%s: %s: longer than %zu bytes\n", kProgram, where.c_str(), kMaxConfigLine);
            return Read::kBadUsage;
        }
        if (line.find('\0') != std::string_view::npos) {
            // It would cut the value where a C library reads it.
            fprintf(stderr, "%s: %s: a NUL byte\n", kProgram, where.c_str());
            return Read::kBadUsage;
        }
        const std::string text_of_line = trim(std::string(line));
        if (text_of_line.empty() || text_of_line[0] == '#')
            continue;
        const auto equals = text_of_line.find('=');
        const std::string name = trim(text_of_line.substr(0, equals));
        if (equals == std::string::npos) {
            fprintf(stderr, "%s: %s: expected NAME = VALUE\n", kProgram, where.c_str());
            return Read::kBadUsage;
        }
        if (name == "password") {
            fprintf(stderr, "%s: %s: no password in the configuration file; use password-file\n", kProgram,
                    where.c_str());
            return Read::kBadUsage;
        }
        if (!is_valued(name) && name != "empty-hits") {
            fprintf(stderr, "%s: %s: unknown option %s\n", kProgram, where.c_str(),
                    pexor::common::quoted(name.c_str()).c_str());
            return Read::kBadUsage;
        }
        assignments->emplace_back(name, trim(text_of_line.substr(equals + 1)));
    }
    return Read::kRun;
}

Read read_settings(int argc, char **argv, Settings *s) {
    enum { kFirstLong = 256, kPassword = 254, kConfig = 253 };
    static const option long_options[] = {
        {"channel", required_argument, nullptr, 'c'},
        {"empty-hits", no_argument, nullptr, 'e'},
        {"broker", required_argument, nullptr, kFirstLong + 1},
        {"device", required_argument, nullptr, kFirstLong + 2},
        {"prefix", required_argument, nullptr, kFirstLong + 3},
        {"qos", required_argument, nullptr, kFirstLong + 4},
        {"queue", required_argument, nullptr, kFirstLong + 5},
        {"keepalive", required_argument, nullptr, kFirstLong + 6},
        {"client-id", required_argument, nullptr, kFirstLong + 7},
        {"ca-file", required_argument, nullptr, kFirstLong + 8},
        {"cert", required_argument, nullptr, kFirstLong + 9},
        {"key", required_argument, nullptr, kFirstLong + 10},
        {"username", required_argument, nullptr, kFirstLong + 11},
        {"password-file", required_argument, nullptr, kFirstLong + 12},
        {"discovery", required_argument, nullptr, kFirstLong + 13},
        {"expire-after", required_argument, nullptr, kFirstLong + 14},
        {"config", required_argument, nullptr, kConfig},
        {"password", required_argument, nullptr, kPassword},
        {"version", no_argument, nullptr, pexor::common::kVersionOption},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<Assignment> given;
    std::optional<std::string> config;
    const auto parsed = pexor::common::read_options(argc, argv, "c:eh", long_options, usage, [&](int c) {
        if (c == kPassword) {
            fprintf(stderr, "%s: no password on the command line (others see it); use --password-file or "
                            "PEXOR_MQTT_PASSWORD\n",
                    kProgram);
            return false;
        }
        if (c == kConfig) {
            config = optarg;
            return true;
        }
        for (const option *o = long_options; o->name; o++) {
            if (o->val == c) {
                given.emplace_back(o->name, o->has_arg ? optarg : "yes");
                break;
            }
        }
        return true;
    });
    if (parsed == pexor::common::Parsed::kHelp)
        return Read::kHelp;
    if (parsed == pexor::common::Parsed::kBadUsage ||
        pexor::common::no_operands(argc, argv, kProgram) != pexor::common::Parsed::kRun)
        return Read::kBadUsage;

    std::vector<Assignment> from_file;
    const std::string config_path = config.value_or(kDefaultConfig);
    if (config || access(kDefaultConfig, F_OK) == 0) {
        if (const Read read = read_config(config_path, &from_file); read != Read::kRun)
            return read;
    }
    // The file first, so that the command line's values replace its own.
    std::map<std::string, std::pair<std::string, std::string>> chosen;  // name -> (value, where)
    for (const auto &[name, value] : from_file)
        chosen[name] = {value, config_path + ": " + name};
    for (const auto &[name, value] : given)
        chosen[name] = {value, "--" + name};
    if (!parse_broker("mqtt://localhost:1883", &s->broker))
        return Read::kBadUsage;
    for (const auto &[name, chosen_value] : chosen)
        if (!apply(name, chosen_value.first, chosen_value.second, s))
            return stopped ? Read::kStopped : Read::kBadUsage;

    if (s->device.empty())
        s->device = host_name();
    if (s->client_id.empty())
        s->client_id = "pexor-" + s->device + "-" + std::to_string(s->channel);
    if (!s->broker.tls && (!s->ca_file.empty() || !s->cert.empty() || !s->key.empty())) {
        fprintf(stderr, "%s: --ca-file, --cert and --key need an mqtts:// broker\n", kProgram);
        return Read::kBadUsage;
    }
    if (s->cert.empty() != s->key.empty()) {
        fprintf(stderr, "%s: --cert and --key go together\n", kProgram);
        return Read::kBadUsage;
    }
    if (!s->have_password) {
        if (const char *env = getenv("PEXOR_MQTT_PASSWORD"); env && *env) {
            s->password = env;
            s->have_password = true;
        }
    }
    if (s->have_password && s->username.empty()) {
        fprintf(stderr, "%s: a password needs --username\n", kProgram);
        return Read::kBadUsage;
    }
    return Read::kRun;
}

}  // namespace pexor::mqtt
