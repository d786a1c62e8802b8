// pexor-mqtt's settings: the command line, the configuration file it names
// (or /etc/pexor/mqtt.conf when that exists), the broker URL and the
// password, checked before anything connects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "events.hpp"

namespace pexor::mqtt {

inline constexpr const char *kProgram = "pexor-mqtt";
inline constexpr const char *kDefaultConfig = "/etc/pexor/mqtt.conf";

enum Exit : int {
    kExitOk = 0,       // SIGINT, SIGTERM or SIGHUP
    kExitSetup = 1,    // the program could not set itself up (signals, threads, the MQTT library)
    kExitUsage = 2,    // bad command line, configuration file or password file
    kExitRefused = 3,  // the broker refused the connection (credentials, authorisation, TLS, client id)
};

struct Broker {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string url;  // as given, for messages
};

struct Settings {
    int32_t channel = 0;
    bool empty_hits = false;
    Broker broker;
    std::string device;
    std::string prefix = "pexor";
    int qos = 0;
    std::size_t queue = 1000;
    int keepalive = 30;
    std::string client_id;
    std::string ca_file, cert, key;
    std::string username;
    std::string password;  // from the password file or PEXOR_MQTT_PASSWORD
    bool have_password = false;
    std::string discovery;  // empty: no discovery messages
    int expire_after = 180;  // seconds, for the discovery configs' sensors
    std::optional<pexor::events::Config> zones;  // --zones: events, occupancy and line counts
};

using pexor::common::Parsed;

// The command line, then the configuration file it names (or the default
// one when it exists), then the checks that tie options together. Reports
// on standard error what is wrong; kStopped when a stop signal (blocked,
// and so pending) came while a file was read.
Parsed parse_settings(int argc, char **argv, Settings *settings);

bool parse_broker(const std::string &url, Broker *broker);

// The password in `path`: its first line, without NUL bytes. The file must
// be a regular file, not reached through a symbolic link, that only its
// owner (this user or root) may read or write. False after one line on
// standard error.
bool read_password_file(const std::string &path, std::string *password);

}  // namespace pexor::mqtt
