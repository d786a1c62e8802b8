/*
 * Turns the command line and an optional configuration file into a filled Settings, with a message
 * on standard error when something does not fit. parse_settings builds a table of options whose
 * take callbacks write straight into the caller's Settings, lets parse_command_line run them, and
 * then fills the defaults that depend on other options and checks the combinations. parse_broker
 * and read_password_file do the work of two of these callbacks, and both write their result only
 * after their last check has passed. The flag stopped carries a stop signal from the password read
 * up to parse_settings, past a callback that can answer just true or false.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "options.hpp"
#include "topics.hpp"
#include "zones_option.hpp"

namespace pexor::mqtt {

namespace {

// Bounds the bytes taken from the file before the first line is cut out of them, so it is no limit
// on the password alone.
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

// Set when a stop signal came while the password file was read: the
// program then ends as a stop ends it.
bool stopped = false;

// Shared by --prefix and --discovery, which both check with valid_prefix: the wording has to
// follow what that function refuses.
constexpr const char *kLevels = "topic levels: not empty, no empty level, no '+', '#' or control characters";

// The default for --device. Nobody has checked the name against valid_level, so it is escaped:
// "cam/1" becomes "cam%2F1" and stays one level.
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and its last byte is not offered, so the name ends in a NUL even if
    // gethostname cuts it without writing one.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return escape_level(name);
}

}  // namespace

// Expects *s to hold its default values: an option that is not given leaves its field alone, and
// the checks below read an empty string as "not given". After a result other than kRun, *s may be
// partly filled.
Parsed parse_settings(int argc, char **argv, Settings *s) {
    using namespace pexor::common;
    // The default takes the same way as a given URL, so that host, port and url are set together.
    // A later --broker replaces all of them.
    if (!parse_broker("mqtt://localhost:1883", &s->broker))
        return Parsed::kBadUsage;
    const auto not_empty = [](const std::string &v) { return !v.empty(); };
    // The defaults named in the help texts are set elsewhere, in Settings and in parse_broker, and
    // have to be changed together with them. read_password_file prints its own message, hence
    // says_why on its entry in place of an expected text.
    CommandLine line{
        .program = kProgram,
        .synopsis = "[OPTION]...\n"
                    "Subscribe to the detection service and publish every frame to an MQTT broker.\n",
        .options = {
            {.name = "channel", .letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
             .take = bounded(INT32_MIN, INT32_MAX, &s->channel), .expected = "an int32"},
            {.name = "empty-hits", .letter = 'e', .help = "also publish frames without detections",
             .take = flag(&s->empty_hits), .expected = "yes or no"},
            {.name = "broker", .value = "URL",
             .help = "mqtt://HOST[:PORT] (default mqtt://localhost:1883),\n"
                     "or mqtts://HOST[:PORT] for TLS (default port 8883)",
             .take = [s](const char *url) { return parse_broker(url, &s->broker); },
             .expected = "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
            {.name = "device", .value = "NAME", .help = "the device's topic level (default: the host name)",
             .take = text_value(&s->device, valid_level),
             .expected = "one topic level: not empty, no '/', '+', '#' or control characters"},
            {.name = "prefix", .value = "PREFIX", .help = "the first topic levels (default pexor)",
             .take = text_value(&s->prefix, valid_prefix), .expected = kLevels},
            {.name = "qos", .value = "0|1", .help = "quality of service of the frames (default 0)",
             .take = bounded(0, 1, &s->qos), .expected = "0 or 1"},
            {.name = "queue", .value = "N", .help = "frames held while the broker is away (default 1000)",
             .take = bounded(1, 10000000, &s->queue), .expected = "1 to 10000000 frames"},
            {.name = "keepalive", .value = "S", .help = "seconds between keep-alive pings (default 30)",
             .take = bounded(5, 65535, &s->keepalive), .expected = "5 to 65535 seconds"},
            {.name = "client-id", .value = "ID", .help = "MQTT client id (default pexor-DEVICE-CHANNEL)",
             .take = text_value(&s->client_id, [](const std::string &v) { return !v.empty() && v.size() <= 65535; }),
             .expected = "not empty"},
            {.name = "ca-file", .value = "FILE", .help = "CA certificates for mqtts:// (default: the system's)",
             .take = text_value(&s->ca_file)},
            {.name = "cert", .value = "FILE", .help = "client certificate and key for mqtts://",
             .listed_as = "--cert FILE, --key FILE", .take = text_value(&s->cert)},
            {.name = "key", .value = "FILE", .take = text_value(&s->key)},
            {.name = "username", .value = "NAME", .help = "user name at the broker; the password comes from",
             .take = text_value(&s->username, not_empty), .expected = "not empty"},
            {.name = "password-file", .value = "FILE",
             .help = "FILE (only its owner may read it) or from the\n"
                     "environment variable PEXOR_MQTT_PASSWORD",
             .take = [s](const char *path) { return s->have_password = read_password_file(path, &s->password); },
             .says_why = true},
            {.name = "discovery", .value = "PREFIX", .help = "publish discovery configs under PREFIX",
             .take = text_value(&s->discovery, valid_prefix), .expected = kLevels},
            {.name = "expire-after", .value = "S",
             .help = "seconds a count stays valid in them without a\n"
                     "message (default 180); sent again every S/3",
             .take = bounded(3, 86400, &s->expire_after), .expected = "3 to 86400 seconds"},
            {.name = "zones", .value = "FILE",
             .help = "publish the events, zone occupancy and line\n"
                     "counts of the zones file FILE",
             .take = pexor::tools::zones_file(kProgram, &s->zones), .says_why = true},
            {.name = "config", .value = "FILE",
             .help = std::string("read options from FILE (default ") + kDefaultConfig +
                     "\nwhen it exists); the command line wins",
             .names_file = true},
            {.name = "password", .value = "PASSWORD",
             .forbidden = "no password on the command line (others see it); use --password-file or "
                          "PEXOR_MQTT_PASSWORD",
             .forbidden_in_file = "no password in the configuration file; use password-file"},
        },
        .epilogue = "Exit status: 0 SIGINT, SIGTERM or SIGHUP; 1 the program could not set itself\n"
                    "up; 2 bad usage, configuration or password file; 3 the broker refused the\n"
                    "connection.\n",
        .where_first = true,
        .column = 28,
        .version_first = true,
        .default_file = kDefaultConfig};
    // A stop during the password read reaches the parser as a plain false, like a bad value. The
    // flag tells the two apart, so that the program ends as stopped and not with a usage error.
    const Parsed parsed = parse_command_line(line, argc, argv);
    if (parsed != Parsed::kRun)
        return stopped ? Parsed::kStopped : parsed;

    // The device has to be settled before the client id, whose default contains it.
    if (s->device.empty())
        s->device = host_name();
    // Device "cam1" and channel 2 give "pexor-cam1-2". A broker keeps one connection per client
    // id, so programs that share device and channel need --client-id.
    if (s->client_id.empty())
        s->client_id = "pexor-" + s->device + "-" + std::to_string(s->channel);
    // Checked after parsing because --broker may come before or after these options; no single
    // callback could judge the combination.
    if (!s->broker.tls && (!s->ca_file.empty() || !s->cert.empty() || !s->key.empty())) {
        fprintf(stderr, "%s: --ca-file, --cert and --key need an mqtts:// broker\n", kProgram);
        return Parsed::kBadUsage;
    }
    // The two emptiness tests differ exactly when one of the files is given without the other;
    // both or neither pass.
    if (s->cert.empty() != s->key.empty()) {
        fprintf(stderr, "%s: --cert and --key go together\n", kProgram);
        return Parsed::kBadUsage;
    }
    // The environment is the fallback: a password file, wherever it was named, wins over it. A
    // variable that is set but empty counts as not set.
    if (!s->have_password) {
        if (const char *env = getenv("PEXOR_MQTT_PASSWORD"); env && *env) {
            s->password = env;
            s->have_password = true;
        }
    }
    // Applies to a password from the environment too, so a PEXOR_MQTT_PASSWORD without a user name
    // ends in kBadUsage. A user name without a password is accepted.
    if (s->have_password && s->username.empty()) {
        fprintf(stderr, "%s: a password needs --username\n", kProgram);
        return Parsed::kBadUsage;
    }
    return Parsed::kRun;
}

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
    // Stays empty when the URL names no port, and the scheme's default in b.port then stands.
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:1884"
    // gives host "::1" and port "1884". Without them "::1" would split at its first colon and fail
    // for its empty host.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        b.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        // Behind the bracket there may be nothing or a colon with a port: "[::1]x" and "[::1]:"
        // are both refused.
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        // Without a colon, substr gets npos as its length and the host is the whole rest.
        const auto colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    // A path as in "h/x" or a user name as in "u@h" shows up in the host and is refused here.
    // Behind a port, such text lands in port and meets the number check below.
    if (b.host.empty() || b.host.find_first_of("/@?# ") != std::string::npos)
        return false;
    if (!port.empty()) {
        if (!pexor::common::bounded(1, 65535, &b.port)(port.c_str()))
            return false;
    }
    b.url = url;
    *broker = b;
    return true;
}

// Checks the open file first, reads it next, and then cuts and tests the first line. *password is
// untouched unless the result is true. A stop signal during the read gives false without a message
// from here, with stopped set.
bool read_password_file(const std::string &path, std::string *password) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
    // then refuses it. O_NOFOLLOW concerns the last part of the path, so links among its
    // directories are still followed.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // ELOOP can also mean a chain of too many links among the directories, so lstat confirms
        // that the named file itself is the link before the message says so.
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
    // fstat asks about the open descriptor, so the checks hold for the very file that is read even
    // if the path is renamed meanwhile. The first problem found is the one reported. Modes 0600
    // and 0400 pass; 0640 leaves 040 under the mask and fails.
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
        problem = pexor::common::read_bounded(fd, kMaxPasswordBytes, &bytes, &reason, &stopped);
    close(fd);
    // Tested before problem, since a stop is no fault of the file and should not be reported as
    // one.
    if (stopped)
        return false;
    if (problem) {
        fprintf(stderr, "%s: refusing the password file %s: %s\n", kProgram, path.c_str(), problem);
        // explicit_bzero, because a plain memset on memory about to be freed may be optimised
        // away.
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    const auto newline = bytes.find('\n');
    if (newline != std::string::npos) {
        // Shrinking a string leaves the old bytes in its buffer, so they are cleared first. For
        // "secret\nnote" the newline is at 6, and the 5 bytes from there on are zeroed.
        explicit_bzero(bytes.data() + newline, bytes.size() - newline);
        bytes.resize(newline);
    }
    // Runs after the cut, so a NUL on a later line does not matter.
    if (bytes.find('\0') != std::string::npos) {
        // It would cut the password where libmosquitto reads it.
        fprintf(stderr, "%s: refusing the password file %s: line 1 holds a NUL byte\n", kProgram, path.c_str());
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    // Takes one carriage return off, for files with CRLF line ends: "secret\r\n" gives "secret".
    // Blanks stay and are part of the password.
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    // Comes after the carriage return is gone, so that a first line of just "\r" counts as empty
    // too.
    if (bytes.empty()) {
        fprintf(stderr, "%s: refusing the password file %s: its first line is empty\n", kProgram, path.c_str());
        return false;
    }
    *password = std::move(bytes);
    return true;
}

}  // namespace pexor::mqtt
