// The library's bus operations against the same sd-bus calls written bare,
// against the in-process service stand-in on a private bus.
//
//   create:  pexor_subscriber_create + pexor_subscriber_close, against
//            allocating the handle and buffer, opening the bus, reading
//            ObjectClasses (10 classes) into a table, closing the bus and
//            releasing it all.
//   connect: pexor_subscriber_connect + pexor_subscriber_disconnect, against
//            a bare SubscribeSocket (keeping a duplicate of the descriptor)
//            and UnsubscribeSocket, each on its own connection, and close.
//
//   bus_bench [google-benchmark flags]     timings; BM_side_by_side gives
//       us per operation each way and their ratio in its counters
//   bus_bench --run <lib|bare> <create|connect> <operations>
//       that many operations once (after a warm-up), with callgrind
//       collection on for the client's own thread only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "collect.hpp"
#include "pexor_bus.hpp"
#include "pexor_service/service.hpp"
#include "pexor_subscriber.h"
#include "private_bus.hpp"  // tests/support
#include "subscriber_internal.hpp"

namespace {

using pexor::test::PrivateBusScope;
using pexor::standin::ClassEntry;
using pexor::standin::Service;
// The bare calls take the service's names and typed marshalling from its
// description.
using namespace pexor::bus;
constexpr int kWarmUp = 20;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bus_bench: %s\n", what);
    std::abort();
}

// The bus and the service outlive every benchmark of the process.
struct World {
    PrivateBusScope bus;
    Service service;
    std::size_t streams_taken = 0;

    World() {
        std::vector<ClassEntry> classes;
        const char *names[] = {"person", "bicycle", "car", "motorcycle", "bus",
                               "truck",  "dog",     "cat", "bag",        "face"};
        for (uint32_t i = 0; i < 10; i++)
            classes.push_back({i, names[i]});
        service.set_classes(classes);
        if (!service.start())
            die("the service stand-in did not start");
    }

    // The service keeps its end of every stream until it is taken; taking and
    // closing them keeps the process from running out of descriptors.
    void drop_streams() {
        while (streams_taken < service.stream_count()) {
            const int fd = service.take_stream(streams_taken++);
            if (fd >= 0)
                close(fd);
        }
    }
};

World &world() {
    static World w;
    return w;
}

// ---- bare sd-bus -------------------------------------------------------------

struct BareTable {
    uint32_t count = 0;
    pexor_det_class *classes = nullptr;
};

void bare_table_free(BareTable *table) {
    for (uint32_t i = 0; i < table->count; i++)
        std::free(table->classes[i].name);
    std::free(table->classes);
    std::free(table);
}

// What create needs: the handle, its receive buffer and the class table.
struct BareHandle {
    pexor_subscriber *handle;
    BareTable *table;
};

BareHandle bare_create() {
    BareHandle result{};
    result.handle = static_cast<pexor_subscriber *>(std::calloc(1, sizeof(pexor_subscriber)));
    result.handle->buffer = static_cast<uint8_t *>(std::calloc(8192, 1));
    result.handle->buffer_size = 8192;

    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_open_system(&bus) < 0)
        die("bare: open");
    if (sd_bus_get_property(bus, kName, kPath, kInterface, ObjectClasses::kName, &error, &reply,
                            ObjectClasses::kType) < 0)
        die("bare: get ObjectClasses");
    auto *table = static_cast<BareTable *>(std::calloc(1, sizeof(BareTable)));
    const int r = read_object_classes(reply, [table](uint32_t id, const char *name) {
        table->classes = static_cast<pexor_det_class *>(
            std::realloc(table->classes, (table->count + 1) * sizeof(pexor_det_class)));
        const size_t length = std::strlen(name);
        char *copy = static_cast<char *>(std::malloc(length + 1));
        std::memcpy(copy, name, length + 1);
        table->classes[table->count++] = pexor_det_class{id, copy};
        return true;
    });
    if (r < 0)
        die("bare: read ObjectClasses");
    if (table->count != 10)
        die("bare: expected 10 classes");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    result.table = table;
    return result;
}

void bare_close(BareHandle *h) {
    std::free(h->handle->buffer);
    bare_table_free(h->table);
    std::free(h->handle);
}

struct BareSession {
    int fd = -1;
    uint32_t id = 0;
};

BareSession bare_subscribe(int32_t channel, bool empty_hits) {
    BareSession session;
    sd_bus *bus = nullptr;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_open_system(&bus) < 0)
        die("bare: open");
    using Options = SubscribeSocket::options;
    const Options::Entry options[] = {{Options::kReceiveEmptyHits, empty_hits ? 1 : 0}};
    if (sd_bus_message_new_method_call(bus, &call, kName, kPath, kInterface, SubscribeSocket::kName) < 0 ||
        append_subscribe_socket(call, options, channel) < 0)
        die("bare: build SubscribeSocket");
    if (sd_bus_call(bus, call, 0, &error, &reply) < 0)
        die("bare: SubscribeSocket");
    int fd = -1;
    if (read_subscribe_socket_reply(reply, fd, session.id) < 0)
        die("bare: read SubscribeSocket reply");
    session.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return session;
}

void bare_unsubscribe(BareSession *session) {
    sd_bus *bus = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_open_system(&bus) < 0)
        die("bare: open");
    sd_bus_message *call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kName, kPath, kInterface, UnsubscribeSocket::kName) < 0 ||
        append_unsubscribe_socket(call, session->id) < 0 || sd_bus_call(bus, call, 0, &error, &reply) < 0)
        die("bare: UnsubscribeSocket");
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    close(session->fd);
    session->fd = -1;
}

// ---- the operations, both ways ------------------------------------------------

void lib_create_once() {
    pexor_subscriber *handle = nullptr;
    if (pexor_subscriber_create(&handle, nullptr, nullptr, nullptr, 0) != 0)
        die("pexor_subscriber_create failed");
    pexor_subscriber_close(&handle);
}

void bare_create_once() {
    BareHandle h = bare_create();
    bare_close(&h);
}

// The handle for the library's connect pair, created once.
pexor_subscriber *connect_handle() {
    static pexor_subscriber *handle = [] {
        pexor_subscriber *h = nullptr;
        if (pexor_subscriber_create(&h, nullptr, nullptr, nullptr, 0) != 0)
            die("pexor_subscriber_create failed");
        return h;
    }();
    return handle;
}

void lib_connect_once() {
    pexor_subscriber *handle = connect_handle();
    if (pexor_subscriber_connect(handle) != 0)
        die("pexor_subscriber_connect failed");
    if (pexor_subscriber_disconnect(handle) != 0)
        die("pexor_subscriber_disconnect failed");
}

void bare_connect_once() {
    BareSession session = bare_subscribe(0, false);
    bare_unsubscribe(&session);
}

using Operation = void (*)();

struct Case {
    const char *impl;
    const char *operation;
    Operation run;
    bool makes_streams;
};

constexpr Case kCases[] = {
    {"lib", "create", lib_create_once, false},
    {"bare", "create", bare_create_once, false},
    {"lib", "connect", lib_connect_once, true},
    {"bare", "connect", bare_connect_once, true},
};

// ---- timings -----------------------------------------------------------------

void timed(benchmark::State &state, const Case &c) {
    World &w = world();
    for (int i = 0; i < kWarmUp; i++)
        c.run();
    w.drop_streams();
    for (auto _ : state) {
        c.run();
        if (c.makes_streams) {
            state.PauseTiming();
            w.drop_streams();
            state.ResumeTiming();
        }
    }
}

// Each iteration runs the operation once each way (see SideBySide). CPU
// time is this thread's: the client's side only.
void side_by_side(benchmark::State &state, const Case &lib, const Case &bare) {
    World &w = world();
    for (int i = 0; i < kWarmUp; i++) {
        lib.run();
        bare.run();
    }
    w.drop_streams();
    pexor::bench::SideBySide timing;
    for (auto _ : state) {
        timing.round(lib.run, bare.run);
        if (lib.makes_streams)
            w.drop_streams();
    }
    timing.report(state, "lib", "bare", static_cast<double>(state.iterations()), "us", 1e3);
}

void register_all() {
    for (const Case &c : kCases) {
        const std::string name = std::string("BM_") + c.operation + "/" + c.impl;
        benchmark::RegisterBenchmark(name.c_str(), [&c](benchmark::State &s) { timed(s, c); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    // kCases holds each operation as a library and a bare pair.
    for (std::size_t i = 0; i + 1 < std::size(kCases); i += 2) {
        const Case &lib = kCases[i];
        const Case &bare = kCases[i + 1];
        const std::string name = std::string("BM_side_by_side/") + lib.operation;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&lib, &bare](benchmark::State &s) { side_by_side(s, lib, bare); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

// ---- one counted run -----------------------------------------------------------

int run_once(const char *impl, const char *operation, const char *count_text) {
    const long count = std::strtol(count_text, nullptr, 10);
    const Case *chosen = nullptr;
    for (const Case &c : kCases) {
        if (std::strcmp(c.impl, impl) == 0 && std::strcmp(c.operation, operation) == 0)
            chosen = &c;
    }
    if (!chosen || count <= 0)
        return 2;
    World &w = world();
    for (int i = 0; i < kWarmUp; i++)
        chosen->run();
    w.drop_streams();
    for (long i = 0; i < count; i++) {
        // Collection is per thread: the service's thread is never counted,
        // and neither is the dropping of the service's stream ends.
        PEXOR_TOGGLE_COLLECT();
        chosen->run();
        PEXOR_TOGGLE_COLLECT();
        if (chosen->makes_streams)
            w.drop_streams();
    }
    std::printf("%s %s operations=%ld warm_up=%d\n", impl, operation, count, kWarmUp);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--run") == 0) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s --run <lib|bare> <create|connect> <operations>\n", argv[0]);
            return 2;
        }
        return run_once(argv[2], argv[3], argv[4]);
    }
    register_all();
    return pexor::bench::run_benchmarks(argc, argv);
}
