// pexor-web's settings: the command line, the token file and the TLS files,
// checked before anything listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "events.hpp"

namespace pexor::web {

inline constexpr const char *kProgram = "pexor-web";

enum Exit : int {
    kExitOk = 0,     // SIGINT, SIGTERM or SIGHUP
    kExitSetup = 1,  // it could not set itself up (signals, threads, the address to listen on)
    kExitUsage = 2,  // bad command line, token file or TLS files
};

// Where it listens: a numeric IPv4 or IPv6 address and a port (0: any free one).
struct Listen {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string host;  // as a URL writes it ("127.0.0.1", "[::1]")
    bool loopback = false;
};

struct Settings {
    int32_t channel = 0;
    Listen listen;
    std::string zones_path;
    std::optional<pexor::events::Config> zones;  // read from zones_path
    std::string token;  // from --token-file; empty: none asked
    std::string tls_cert_path, tls_key_path;
    std::string tls_cert, tls_key;  // the files' bytes (PEM)
    unsigned max_clients = 16;
    unsigned max_connections = 128;
    unsigned max_per_address = 32;  // connections from one address at once
    // Without a token, the Host names a data request may come by, besides
    // addresses and localhost.
    std::vector<std::string> allowed_hosts;
    std::size_t queue = 32;
};

using pexor::common::Parsed;

// The command line, then the files it names and the checks that tie options
// together. Reports on standard error what is wrong.
Parsed parse_settings(int argc, char **argv, Settings *settings);

// "ADDRESS:PORT" with a numeric address ("[ADDRESS]:PORT" for IPv6).
bool parse_listen(const std::string &text, Listen *listen);

// The token: the first line of a regular file, bounded, not empty, without
// NUL bytes or control characters (it goes in a header). False after one
// line on standard error.
bool read_token_file(const std::string &path, std::string *token);

}  // namespace pexor::web
