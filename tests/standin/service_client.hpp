// A plain sd-bus client of the service stand-in, in-process or pexor-sim,
// on the private bus: the calls and reads the stand-in suites make.
#pragma once

#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_call.hpp"
#include "cases.hpp"
#include "files.hpp"
#include "io.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "private_bus.hpp"
#include "scene.hpp"
#include "subprocess.hpp"
#include "pexor.pb-c.h"
#include "pexor_service/service.hpp"

namespace pexor::test::service_client {

using namespace std::chrono_literals;
using pexor::standin::ClassEntry;
using pexor::standin::ReceivedCall;
using pexor::standin::Service;
using namespace pexor::test;
using pexor::test::PrintTo;

using pexor::bus::kInterface;
using pexor::bus::kName;
using pexor::bus::kPath;
namespace error = pexor::bus::error;
// Ten seconds in microseconds. It is set as the connection's default and also passed to each
// sd_bus_call, so a service that never replies ends as an error outcome instead of a hung test.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

using Options = std::vector<std::pair<std::string, int32_t>>;

using pexor::BusPtr;
using pexor::MessagePtr;

// A fresh client connection per operation, as the library makes them.
inline BusPtr connect_client() {
    // sd_bus_open_system reads DBUS_SYSTEM_BUS_ADDRESS on each open when it is set, so every new
    // connection follows the address in force at that moment.
    sd_bus *raw = nullptr;
    const int r = sd_bus_open_system(&raw);
    EXPECT_GE(r, 0) << strerror(-r);
    // After a failed open this is empty. EXPECT only records the failure, because a function that
    // returns a value cannot use ASSERT, so the null check below is still needed.
    BusPtr bus(raw);
    if (bus)
        sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
    return bus;
}

// The outcome of one call: the error name, or the reply.
struct Outcome {
    std::string error;  // empty on success
    // Null after a failed call. Strings and descriptors read from the message live only as long as
    // it does.
    MessagePtr reply;
};

// Borrows both pointers; the caller still releases them. The error name is copied into the outcome
// before sd_bus_error_free drops it, so that order must stay. A failure without a name, say r =
// -110, becomes "errno 110".
inline Outcome finish_call(sd_bus *bus, sd_bus_message *call) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const int r = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    Outcome outcome{r < 0 ? (error.name ? error.name : "errno " + std::to_string(-r)) : "", MessagePtr(reply)};
    sd_bus_error_free(&error);
    return outcome;
}

// Options are appended one by one in the order given, with nothing sorted or merged, so a record
// of the call can be compared word for word.
inline Outcome call_subscribe(const Options &options, int32_t channel) {
    BusPtr bus = connect_client();
    sd_bus_message *raw = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus.get(), &raw, kName, kPath, kInterface, "SubscribeSocket"), 0);
    // Takes over the reference; raw stays a plain alias for the calls below. Being declared after
    // the bus, the message is released first.
    MessagePtr call(raw);
    EXPECT_GE(sd_bus_message_open_container(raw, 'a', "{si}"), 0);
    for (const auto &[key, value] : options)
        EXPECT_GE(sd_bus_message_append(raw, "{si}", key.c_str(), value), 0);
    EXPECT_GE(sd_bus_message_close_container(raw), 0);
    EXPECT_GE(sd_bus_message_append(raw, "i", channel), 0);
    return finish_call(bus.get(), raw);
}

// A successful subscription: our duplicate of the stream and the session.
struct Subscription {
    // -1 means no stream. Nothing closes this automatically and copies share the same number, so
    // the caller closes it exactly once.
    int fd = -1;
    uint32_t session = 0;
};

// After a failed call the test is marked failed and fd stays -1, so callers check fd before they
// read.
inline Subscription subscribe(const Options &options, int32_t channel) {
    Outcome outcome = call_subscribe(options, channel);
    Subscription s;
    EXPECT_EQ(outcome.error, "");
    if (!outcome.reply)
        return s;
    int fd = -1;
    EXPECT_GE(sd_bus_message_read(outcome.reply.get(), "hu", &fd, &s.session), 0);
    s.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the received one goes with the reply
    return s;
}

// Only names the session to the service. The caller's descriptor stays open and must still be
// closed.
inline Outcome call_unsubscribe(uint32_t session) {
    BusPtr bus = connect_client();
    sd_bus_message *raw = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus.get(), &raw, kName, kPath, kInterface, "UnsubscribeSocket"), 0);
    MessagePtr call(raw);
    EXPECT_GE(sd_bus_message_append(raw, "u", session), 0);
    return finish_call(bus.get(), raw);
}

// Goes through the standard Properties interface, so the value comes wrapped in a variant, which
// the readers of the reply have to open. A refused read shows up in the outcome's error.
inline Outcome call_get(const char *property) {
    BusPtr bus = connect_client();
    sd_bus_message *raw = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus.get(), &raw, kName, kPath, "org.freedesktop.DBus.Properties", "Get"),
              0);
    MessagePtr call(raw);
    EXPECT_GE(sd_bus_message_append(raw, "ss", kInterface, property), 0);
    return finish_call(bus.get(), raw);
}

// Advances the message's read position, so it works once per reply. Order and repeated ids are
// kept.
inline std::vector<ClassEntry> read_classes(sd_bus_message *reply) {
    std::vector<ClassEntry> classes;
    EXPECT_GT(sd_bus_message_enter_container(reply, 'v', "a{us}"), 0);
    EXPECT_GT(sd_bus_message_enter_container(reply, 'a', "{us}"), 0);
    uint32_t id = 0;
    const char *name = nullptr;
    // The read returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_read(reply, "{us}", &id, &name) > 0)
        classes.push_back({id, name});
    return classes;
}

inline std::vector<ClassEntry> get_classes() {
    Outcome outcome = call_get("ObjectClasses");
    EXPECT_EQ(outcome.error, "");
    return outcome.reply ? read_classes(outcome.reply.get()) : std::vector<ClassEntry>{};
}

// Gives {0, 0} when the call fails, besides failing the test.
inline std::pair<uint32_t, uint32_t> get_version() {
    Outcome outcome = call_get("Version");
    EXPECT_EQ(outcome.error, "");
    uint32_t major = 0, minor = 0;
    if (outcome.reply) {
        EXPECT_GE(sd_bus_message_read(outcome.reply.get(), "v", "(uu)", &major, &minor), 0);
    }
    return {major, minor};
}

// Entries {7, "cat"} and {0, ""} become "7=cat;0=;", so one string comparison covers ids, names
// and order.
inline std::string describe(const std::vector<ClassEntry> &classes) {
    std::string text;
    for (const auto &c : classes)
        text += std::to_string(c.id) + "=" + c.name + ";";
    return text;
}

// Reads until EOF; fails the test (and stops) if nothing comes for `quiet`.
inline std::string read_to_eof(int fd, std::chrono::milliseconds quiet = 10s) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The limit applies to each wait and starts again after every piece, so a stream that
        // keeps sending is read for as long as it lasts.
        const int r = poll(&pfd, 1, static_cast<int>(quiet.count()));
        if (r <= 0) {
            ADD_FAILURE() << "no EOF within " << quiet.count() << " ms";
            return bytes;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads exactly `size` bytes, each piece within the timeout.
inline std::string read_exactly(int fd, std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size) {
        pollfd pfd{fd, POLLIN, 0};
        // Running out of time is no failure here: the result is just shorter, and callers compare
        // its size.
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            break;
        // Never asks for more than is missing, so later bytes stay in the stream for the next
        // read.
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Splits a stream into its frames' payloads; a torn frame fails the test.
inline std::vector<std::string> split_frames(const std::string &stream) {
    std::vector<std::string> payloads;
    std::size_t at = 0;
    while (at < stream.size()) {
        uint32_t prefix = 0;
        // A frame is a four-byte big-endian length and then that many bytes: 00 00 00 02 'a' 'b'
        // gives "ab" and moves at from 0 to 6.
        if (stream.size() - at < 4) {
            ADD_FAILURE() << "torn length prefix at byte " << at;
            break;
        }
        memcpy(&prefix, stream.data() + at, 4);
        const uint32_t length = be32toh(prefix);
        // The check above keeps this subtraction from going below zero, and comparing this way
        // round avoids an overflow of at + 4 + length with a huge length.
        if (stream.size() - at - 4 < length) {
            ADD_FAILURE() << "torn frame at byte " << at;
            break;
        }
        payloads.push_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    return payloads;
}

// Frees the scene together with its nested detections. The null allocator has to match the one
// given to unpack.
struct SceneDeleter {
    void operator()(PEXOR__Scene *s) const { pexor__scene__free_unpacked(s, nullptr); }
};
using ScenePtr = std::unique_ptr<PEXOR__Scene, SceneDeleter>;

// Null when the payload does not parse, so callers test the pointer before they use it.
inline ScenePtr decode(const std::string &payload) {
    return ScenePtr(
        pexor__scene__unpack(nullptr, payload.size(), reinterpret_cast<const uint8_t *>(payload.data())));
}

}  // namespace pexor::test::service_client
