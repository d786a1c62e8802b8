/*
 * Turns the command line into a Settings and refuses to go on with one that could not be served.
 * Options write straight into the Settings as they are parsed; --token-file even reads its file at
 * that point, while the certificate, key and zones files wait until the whole line is known. Each
 * refusal puts its reason on standard error and ends as kBadUsage. The flag stopped is shared by
 * the file reads and parse_settings, and turns a read cut short by a signal into kStopped instead
 * of a usage error.
 */
#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "options.hpp"

namespace pexor::web {

namespace {

// Applies to the whole file, so whatever follows the token's line counts as well.
constexpr std::size_t kMaxTokenBytes = 4096;
// A certificate chain or a key in PEM: far below this.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;

// Set when a stop signal came while a file was read: the program then ends
// as a stop ends it.
bool stopped = false;

// A regular file's bytes, at most `limit`. False after one line on standard
// error that names it as `what`.
bool read_small_file(const std::string &path, const char *what, std::size_t limit, std::string *bytes) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; with it the open
    // returns and the S_ISREG test below refuses the FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot read the %s %s: %s\n", kProgram, what, path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    const char *problem = nullptr;
    std::string reason;
    // The failure is put into words before close(), which may itself change errno.
    if (fstat(fd, &st) != 0)
        problem = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else
        problem = pexor::common::read_bounded(fd, limit, bytes, &reason, &stopped);
    close(fd);
    // Tested ahead of problem, so that a stop ends the program without a refusal being printed.
    if (stopped)
        return false;
    if (problem) {
        fprintf(stderr, "%s: refusing the %s %s: %s\n", kProgram, what, path.c_str(), problem);
        // What was read before the failure may be part of a key or token, so it is wiped before
        // the string is emptied; clear() alone would leave the bytes in memory.
        explicit_bzero(bytes->data(), bytes->size());
        bytes->clear();
        return false;
    }
    return true;
}

bool is_loopback(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
}

// The datum borrows the string's buffer: the string must outlive it and stay unchanged. The
// const_cast is there because gnutls_datum_t has no const pointer. The narrowing to unsigned loses
// nothing, as files read here are held to kMaxPemBytes.
gnutls_datum_t datum_of(const std::string &bytes) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())), static_cast<unsigned>(bytes.size())};
}

// The certificate and key read as the TLS library will read them, so that a
// fault is named at start rather than guessed at when listening fails.
bool check_tls(const Settings &s) {
    const gnutls_datum_t cert = datum_of(s.tls_cert), key = datum_of(s.tls_key);
    gnutls_x509_crt_t *list = nullptr;
    unsigned count = 0;
    int rc = gnutls_x509_crt_list_import2(&list, &count, &cert, GNUTLS_X509_FMT_PEM, 0);
    // The library allocates the array and each certificate in it. Just the result code matters
    // here, so both are released before it is looked at.
    for (unsigned i = 0; i < count; i++)
        gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
    if (rc < 0) {
        fprintf(stderr, "%s: refusing the certificate %s: no PEM certificate in it (%s)\n", kProgram,
                s.tls_cert_path.c_str(), gnutls_strerror(rc));
        return false;
    }
    // Looks for the word that PEM puts in the header of a passphrase-protected key. It comes
    // before the import, whose failure would be reported as a missing private key.
    if (s.tls_key.find("ENCRYPTED") != std::string::npos) {
        fprintf(stderr, "%s: refusing the key %s: it is encrypted; pexor-web takes a key without a passphrase\n",
                kProgram, s.tls_key_path.c_str());
        return false;
    }
    gnutls_x509_privkey_t private_key = nullptr;
    rc = gnutls_x509_privkey_init(&private_key);
    // rc carries the first failure through, so the one test after the release covers both the init
    // and the import.
    if (rc >= 0)
        rc = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(private_key);
    if (rc < 0) {
        fprintf(stderr, "%s: refusing the key %s: no PEM private key in it (%s)\n", kProgram,
                s.tls_key_path.c_str(), gnutls_strerror(rc));
        return false;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    rc = gnutls_certificate_allocate_credentials(&credentials);
    // Loading the two as a pair also compares them, which catches a valid certificate given with
    // some other valid key. Success may be a positive number, hence the tests for rc < 0.
    if (rc >= 0)
        rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    if (rc < 0) {
        fprintf(stderr, "%s: refusing the certificate %s with the key %s: %s\n", kProgram, s.tls_cert_path.c_str(),
                s.tls_key_path.c_str(), gnutls_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace

// Takes numeric addresses and looks up no names, so "localhost:80" and ":80" are both refused. The
// result is built in a local Listen, and *listen keeps its old value on failure.
bool parse_listen(const std::string &text, Listen *listen) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        // In "[::1]:8080" the bracket closes at index 4 and a colon must follow at 5; host becomes
        // "::1" and port "8080".
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int number = 0;
    // Port 0 is let through, and asks the system for any free port.
    if (port.empty() || !pexor::common::bounded(0, 65535, &number)(port.c_str()))
        return false;
    Listen l;
    // Two views of the same storage; the family that parses decides which one is filled in and
    // what length says.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&l.address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&l.address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(number));
        l.length = sizeof *v4;
        l.host = host;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(number));
        l.length = sizeof *v6;
        // The brackets go back on, so that a port can follow the host without its colon being
        // taken for part of the address.
        l.host = "[" + host + "]";
    } else {
        return false;
    }
    // Has to come after the branches above, because is_loopback() goes by the family they set.
    l.loopback = is_loopback(l.address);
    *listen = l;
    return true;
}

// Keeps the first line without its line ending: "abc\r\nnote" is cut at index 4 to "abc\r", then
// to "abc". *token is written on success alone.
bool read_token_file(const std::string &path, std::string *token) {
    std::string bytes;
    if (!read_small_file(path, "token file", kMaxTokenBytes, &bytes))
        return false;
    const auto newline = bytes.find('\n');
    if (newline != std::string::npos) {
        // Wiped before the cut, since resize() shortens the string but leaves the old bytes in its
        // buffer.
        explicit_bzero(bytes.data() + newline, bytes.size() - newline);
        bytes.resize(newline);
    }
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    const char *problem = nullptr;
    if (bytes.empty())
        problem = "its first line is empty";
    for (const char ch : bytes) {
        // As a signed char, a byte from 0x80 up would be negative and fail the test below; as
        // unsigned it passes.
        const auto c = static_cast<unsigned char>(ch);
        // What a header cannot carry as it is written.
        if (c < 0x21 || c == 0x7f) {
            problem = "its first line holds a space or a control character";
            break;
        }
    }
    if (problem) {
        fprintf(stderr, "%s: refusing the token file %s: %s\n", kProgram, path.c_str(), problem);
        explicit_bzero(bytes.data(), bytes.size());
        return false;
    }
    *token = std::move(bytes);
    return true;
}

Parsed parse_settings(int argc, char **argv, Settings *s) {
    using namespace pexor::common;
    (void)parse_listen("127.0.0.1:8080", &s->listen);
    std::string token_path;
    // An empty path would serve plain HTTP where HTTPS was asked for.
    const auto not_empty = [](const std::string &path) { return !path.empty(); };
    CommandLine line{
        .program = kProgram,
        .synopsis = "[OPTION]...\n"
                    "Subscribe to the detection service and serve the live scene to browsers\n"
                    "and the device's health to Prometheus, over HTTP.\n",
        .options = {
            {.name = "channel", .letter = 'c', .value = "CHANNEL", .help = "input channel to subscribe to (default 0)",
             .take = bounded(INT32_MIN, INT32_MAX, &s->channel), .expected = "an int32"},
            {.name = "listen", .value = "ADDRESS:PORT",
             .help = "numeric address and port to listen on (default\n"
                     "127.0.0.1:8080; [ADDRESS]:PORT for IPv6; port 0: any free one)",
             .take = [s](const char *text) { return text && parse_listen(text, &s->listen); },
             .expected = "ADDRESS:PORT, a numeric address and a port 0 to 65535"},
            {.name = "zones", .value = "FILE", .help = "zones and lines to count objects in",
             .take = text_value(&s->zones_path)},
            {.name = "token-file", .value = "FILE",
             .help = "every data request needs \"Authorization: Bearer TOKEN\",\n"
                     "TOKEN the first line of FILE",
             .take = [s, &token_path](const char *path) {
                 // The file is read while the command line is still being parsed, and
                 // read_token_file() prints its own reason, hence says_why.
                 token_path = path;
                 return read_token_file(path, &s->token);
             },
             .says_why = true},
            {.name = "tls-cert", .value = "FILE", .help = "serve HTTPS with this certificate (PEM) and key",
             .listed_as = "--tls-cert FILE, --tls-key FILE", .take = text_value(&s->tls_cert_path, not_empty),
             .expected = "a file's path"},
            {.name = "tls-key", .value = "FILE", .take = text_value(&s->tls_key_path, not_empty),
             .expected = "a file's path"},
            {.name = "max-clients", .value = "N", .help = "live streams at once (default 16); more get 503",
             .take = bounded(1, 10000, &s->max_clients), .expected = "1 to 10000"},
            {.name = "max-connections", .value = "N", .help = "connections at once (default 128)",
             .take = bounded(1, 10000, &s->max_connections), .expected = "1 to 10000"},
            {.name = "max-per-address", .value = "N", .help = "connections from one address at once (default 32)",
             .take = bounded(1, 10000, &s->max_per_address), .expected = "1 to 10000"},
            {.name = "allow-host", .value = "NAME",
             .help = "without a token, data requests are answered only for a Host\n"
                     "that is an address or localhost, or NAME (repeatable)",
             .take = [s](const char *name) {
                 // The characters refused rule out a port, a path and a bracketed address:
                 // "example.org:8080" fails on its colon.
                 if (!name || !*name || std::strpbrk(name, ":/[] "))
                     return false;
                 s->allowed_hosts.emplace_back(name);
                 return true;
             },
             .expected = "a host name without a port"},
            {.name = "queue", .value = "N",
             .help = "frames held for a live stream that reads slowly\n"
                     "(default 32); the oldest goes first",
             .take = bounded(1, 100000, &s->queue), .expected = "1 to 100000 frames"},
        },
        .epilogue = "Exit status: 0 SIGINT, SIGTERM or SIGHUP; 1 the program could not set itself\n"
                    "up (the address to listen on, threads); 2 bad usage, a bad token file, or\n"
                    "a certificate or key that does not read or that do not go together.\n",
        .where_first = true,
        .column = 28,
        .version_first = true};
    const Parsed parsed = parse_command_line(line, argc, argv);
    // A signal during the token file's read makes that option fail like a bad one; stopped tells
    // the two apart.
    if (parsed != Parsed::kRun)
        return stopped ? Parsed::kStopped : parsed;
    // True when exactly one of the two paths is given. Past this point, testing the certificate's
    // path answers for both.
    if (s->tls_cert_path.empty() != s->tls_key_path.empty()) {
        fprintf(stderr, "%s: --tls-cert and --tls-key go together\n", kProgram);
        return Parsed::kBadUsage;
    }
    // The order matters: check_tls() needs both files in memory, and || stops at the first
    // failure, so one reason is printed.
    if (!s->tls_cert_path.empty() &&
        (!read_small_file(s->tls_cert_path, "certificate", kMaxPemBytes, &s->tls_cert) ||
         !read_small_file(s->tls_key_path, "key", kMaxPemBytes, &s->tls_key) || !check_tls(*s)))
        return stopped ? Parsed::kStopped : Parsed::kBadUsage;
    if (!s->zones_path.empty()) {
        pexor::events::ConfigError error;
        // zones holds a value only when --zones was given; read_config() then fills it in place.
        s->zones.emplace();
        if (!pexor::events::read_config(s->zones_path, &*s->zones, &error)) {
            fprintf(stderr, "%s: %s\n", kProgram, pexor::events::describe(error).c_str());
            return Parsed::kBadUsage;
        }
    }
    // Done after parsing, so that the order of the options makes no difference. With 16 streams
    // and 8 connections, max_clients becomes 8, without a message.
    if (s->max_clients > s->max_connections) {
        // Each live stream is a connection: the page's own requests need room too.
        s->max_clients = s->max_connections;
    }
    return Parsed::kRun;
}

}  // namespace pexor::web
