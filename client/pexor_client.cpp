// pexor-client: subscribes to one input channel of the detection service,
// lists its object classes and reports every frame until the stream ends or
// the user interrupts the run.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.hpp"
#include "standard_descriptors.hpp"

pexor_subscriber *subscriber_handle = nullptr;

namespace {

int32_t debug_level = 0;
bool empty_hits = false;
bool store_to_file = false;
int32_t format = 0;
int32_t width = -1;
int32_t height = -1;
int32_t channel = 0;

constexpr const char *kOutputFile = "pexor_test_output";

void print_usage(const char *program) {
    fprintf(stderr,
            "Usage:\n"
            "  %s [options]...\n"
            "\n"
            "Options are:\n"
            "  -v [<level>]     Set application debug level\n"
            "  -e               Receive data even if no hits are found\n"
            "  -t               Store all detections to file\n"
            "                   format <pexor_test_output>\n"
            "  -o               Output format: normalized (default) | <width>x<height>\n"
            "  -c channel       Select input channel to subcribe to detections for\n"
            "  -h               Print this help\n"
            "\n",
            program);
}

void parse_output_format(const char *argument) {
    if (strcmp(argument, "normalized") == 0) {
        format = 0;
        return;
    }
    // Read into temporaries: a half-read size must not change width or height.
    int w = 0;
    int h = 0;
    if (sscanf(argument, "%dx%d", &w, &h) == 2) {
        width = w;
        height = h;
        format = 1;
    } else {
        format = -1;
    }
}

// False when the run ends here with the usage text.
bool parse_argv(int argc, char **argv) {
    int option;
    while ((option = getopt(argc, argv, "v::f:ehto:c:")) != -1) {
        switch (option) {
        case 'v':
            debug_level = optarg ? static_cast<int32_t>(strtol(optarg, nullptr, 10)) : 1;
            break;
        case 'e':
            empty_hits = true;
            break;
        case 't':
            store_to_file = true;
            break;
        case 'o':
            parse_output_format(optarg);
            break;
        case 'c':
            channel = static_cast<int32_t>(strtol(optarg, nullptr, 10));
            break;
        case 'f':
            break;
        default:  // -h, and after getopt's own diagnostic
            print_usage(argc > 0 && argv[0] ? argv[0] : "pexor-client");
            return false;
        }
    }
    return true;
}

void list_classes() {
    const pexor_det_classes *classes = pexor_subscriber_available_det_classes(subscriber_handle);
    if (!classes) {
        printf("Failed to get available classes");
        return;
    }
    puts("The following classes are available:");
    for (uint32_t i = 0; i < classes->num_classes; i++)
        printf("Class[%d] = %s\n", static_cast<int>(classes->classes[i].id), classes->classes[i].name);
}

// Services pending signals; true once a SIGINT has ended the run, so the
// main flow goes straight to shutdown instead of starting a subscription
// nobody wants any more.
bool interrupted() { return pexor_client::handle_pending_signals(); }

// Create and connect wait in a bus call for the service's reply, which a
// signal would cut short: held there, signals are serviced right after.
int create_subscriber(client_context &context) {
    pexor_client::SignalsHeld held;
    return pexor_subscriber_create(&subscriber_handle, &context, get_detections_callback,
                                   teardown_callback, channel);
}

int connect_subscriber() {
    pexor_client::SignalsHeld held;
    return pexor_subscriber_connect(subscriber_handle);
}

// Create to listen; returns when listening has ended or a step failed.
void subscribe_and_listen(client_context &context) {
    if (create_subscriber(context) != 0) {
        puts("Creation failed");
        return;
    }
    if (interrupted())
        return;

    if (pexor_subscriber_set_receive_empty_hits(subscriber_handle, empty_hits) == -1)
        puts("Failed to set receive empty hits");
    if (interrupted())
        return;

    if (connect_subscriber() != 0) {
        puts("Connect failed");
        return;
    }
    if (interrupted())
        return;

    list_classes();

    pexor_client::set_listening(true);
    const int result = interrupted() ? 0 : pexor_subscriber_event_listener(subscriber_handle);
    pexor_client::set_listening(false);
    if (result != 0)
        puts("Event listener failed");
}

bool open_output_file(client_context &context) {
    if (!store_to_file)
        return true;
    context.file = fopen(kOutputFile, "w");
    if (!context.file) {
        printf("File open failed %s.", strerror(errno));
        return false;
    }
    return true;
}

void shut_down() {
    pexor_client::handle_pending_signals();
    pexor_client::SignalsHeld held;  // the fallback disconnect must reach the service
    if (pexor_subscriber_close(&subscriber_handle) == 0)
        return;
    puts("Destroy failed");
    if (!subscriber_handle)
        return;
    // After a successful disconnect the handle is deliberately kept: the
    // run is over and no second close follows.
    if (pexor_subscriber_disconnect(subscriber_handle) == 0)
        return;
    puts("Disconnect failed");
    pexor_subscriber_close(&subscriber_handle);
}

}  // namespace

int pexor_client::run(int argc, char **argv) {
    if (!pexor_client::install_signal_handling())
        return 1;
    pexor::common::fill_closed_standard_descriptors();
    // Each line is visible as soon as it is written, also through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    if (!parse_argv(argc, argv)) {
        pexor_client::handle_pending_signals();
        return 0;
    }

    logger_open("Zantic Test APP", 0, debug_level, 1);

    client_context context{format, width, height, nullptr};
    if (!interrupted() && open_output_file(context) && !interrupted())
        subscribe_and_listen(context);
    shut_down();

    pexor_client::handle_pending_signals();
    logger_close();
    return 0;
}
