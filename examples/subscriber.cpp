// The minimal subscriber of subscriber.c, with the C++ face:
//
//   pexor-example-cxx [channel]
//
// The Subscriber disconnects and closes when it goes out of scope, and each
// frame is freed when its Detections pointer does. SIGINT works as in the C
// example: the handler only sets a flag (and keeps poking the wait with
// SIGALRM once a second, the simple form of pexor-client's 20 ms wake timer;
// subscriber.c says why), the frame handler or the main flow acts on it.
#include <pexor/subscriber.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int signo) {
    if (signo == SIGINT)
        stop_requested = 1;
    alarm(1);
}

bool install(int signo) {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must end a waiting read
    return sigaction(signo, &action, nullptr) == 0;
}

void print(const pexor_detections &frame, const pexor::Subscriber &subscriber) {
    std::printf("frame %llu: %u objects\n", static_cast<unsigned long long>(frame.timestamp),
                static_cast<unsigned>(frame.num_detections));
    for (const pexor_detection &d : pexor::entries(frame)) {
        const std::string_view name = subscriber.class_name(d.det_class);
        std::printf("  id %d %.*s score %u box %.3f %.3f %.3f %.3f\n", static_cast<int>(d.id),
                    static_cast<int>(name.size()), name.data(), static_cast<unsigned>(d.score), d.left, d.top,
                    d.right, d.bottom);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const auto channel = static_cast<int32_t>(argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0);
    if (!install(SIGINT) || !install(SIGALRM)) {
        std::perror("sigaction");
        return 1;
    }

    bool stream_ended = false;
    pexor::Subscriber subscriber;
    pexor::Result result = subscriber.create(
        channel,
        [](pexor::Detections frame, pexor::Subscriber &s) {
            print(*frame, s);
            if (stop_requested && s.connected()) {
                alarm(0);
                (void)s.disconnect();  // listening ends when this returns
            }
        },
        [&stream_ended] { stream_ended = true; });
    if (!result) {
        std::fprintf(stderr, "no subscriber: %d\n", result.code());
        return 1;
    }

    for (const pexor_det_class &c : subscriber.classes())
        std::printf("class %u: %s\n", static_cast<unsigned>(c.id), c.name);

    if (result = subscriber.connect(); !result) {
        std::fprintf(stderr, "not connected: %d\n", result.code());
        return 1;
    }
    std::printf("listening on channel %d\n", static_cast<int>(channel));
    std::fflush(stdout);

    (void)subscriber.listen();
    alarm(0);
    std::printf(stream_ended ? "stream ended\n" : "stopped\n");
    // Leaving scope disconnects, if still connected, and closes.
    return 0;
}
