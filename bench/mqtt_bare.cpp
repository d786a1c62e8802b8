// The least MQTT work a bridge can do for a capture's lines: one
// libmosquitto client on one thread, set up as pexor-mqtt sets its own up
// (MQTT 5, TCP_NODELAY, 100 messages in flight), publishing each line
// of a file (without its newline) to one topic at QoS 0 or 1, and for QoS 1
// reading the acknowledgements. The reference for pexor-mqtt's MQTT part
// (bench/mqtt_cost.py); under callgrind only the publishing is counted.
//
//   pexor-bench-mqtt-bare HOST PORT TOPIC QOS FILE
//
// Prints the number of lines published.
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef PEXOR_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

constexpr int kWindow = 100;

struct State {
    bool connected = false;
    int in_flight = 0;
    long published = 0;
};

void on_connect(mosquitto *, void *state, int rc) {
    if (rc == 0)
        static_cast<State *>(state)->connected = true;
}

void on_publish(mosquitto *, void *state, int) {
    auto *s = static_cast<State *>(state);
    s->in_flight--;
    s->published++;
}

[[noreturn]] void fail(const char *what, int rc) {
    fprintf(stderr, "pexor-bench-mqtt-bare: %s: %s\n", what, mosquitto_strerror(rc));
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT TOPIC QOS FILE\n", argv[0]);
        return 2;
    }
    const char *host = argv[1];
    const int port = std::atoi(argv[2]);
    const char *topic = argv[3];
    const int qos = std::atoi(argv[4]);
    std::vector<std::string> lines;
    {
        std::ifstream in(argv[5]);
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::move(line));
    }

    mosquitto_lib_init();
    State state;
    mosquitto *mosq = mosquitto_new(nullptr, true, &state);
    if (!mosq)
        fail("mosquitto_new", MOSQ_ERR_NOMEM);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq, kWindow);
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_publish_callback_set(mosq, on_publish);
    if (const int rc = mosquitto_connect(mosq, host, port, 60); rc != MOSQ_ERR_SUCCESS)
        fail("connect", rc);
    while (!state.connected)
        if (const int rc = mosquitto_loop(mosq, 1000, 1); rc != MOSQ_ERR_SUCCESS)
            fail("waiting for CONNACK", rc);

    CALLGRIND_TOGGLE_COLLECT;
    for (const std::string &line : lines) {
        while (qos > 0 && state.in_flight >= kWindow)
            if (const int rc = mosquitto_loop(mosq, 1000, 1); rc != MOSQ_ERR_SUCCESS)
                fail("loop", rc);
        state.in_flight++;
        if (const int rc = mosquitto_publish(mosq, nullptr, topic, static_cast<int>(line.size()), line.data(), qos,
                                             false);
            rc != MOSQ_ERR_SUCCESS)
            fail("publish", rc);
    }
    while (state.in_flight > 0 || mosquitto_want_write(mosq))
        if (const int rc = mosquitto_loop(mosq, 1000, 1); rc != MOSQ_ERR_SUCCESS)
            fail("loop", rc);
    CALLGRIND_TOGGLE_COLLECT;

    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    printf("%ld\n", state.published);
    return 0;
}
